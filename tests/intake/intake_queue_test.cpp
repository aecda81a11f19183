/*
 * Runs an IntakeQueue over a real pipeline, history database and message queue, and checks what
 * comes out at the far end: which events are announced, in what order and with which times, and
 * what is logged, stored or refused. Each test builds its queue with make_queue, submits payloads
 * and waits for the queue to go idle before its final checks, since the work happens on other
 * threads. Gates stall a chosen step, either the e-mail callback or the examine hook, so that a
 * backlog exists for certain and not by luck of timing. A test that stalls a step must open its
 * gate before wait_idle can succeed.
 */
#include "intake/intake_queue.h"

#include "base/message_queue.h"
#include "history/history_database.h"
#include "notify/notification_settings.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_folder.h"
#include "tests/support/wait_until.h"

#include <QDateTime>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace olvane {
namespace {

using namespace std::chrono_literals;

// The number goes in twice: as the Usr part, which comes back as user_extension and tells a test
// which event it sees, and as the closing seq. Equal numbers give equal bytes and so a repeat;
// different numbers give different records.
QByteArray emergency(int n)
{
    return "Emergency call blocked! Dialled:911 Usr:" + QByteArray::number(n) +
           ":\"Caller\" seq=" + QByteArray::number(n);
}

// Holds every alert e-mail job until released, so the storing stage can be made to stall.
class Gate
{
public:
    // Counts the caller before blocking it. Once open() has run, later callers pass straight
    // through, because open_ is never reset.
    void wait()
    {
        std::unique_lock lock(mutex_);
        ++waiting_;
        // Blocked callers and wait_for_waiter share one condition variable, so notify_one could
        // wake the wrong one.
        changed_.notify_all();
        changed_.wait(lock, [&] { return open_; });
    }
    void open()
    {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    // True once somebody has reached the gate, even if they have left since, because waiting_ is
    // never lowered. After 5 s it gives up with false, so the test fails instead of hanging.
    bool wait_for_waiter()
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 5s, [&] { return waiting_ > 0; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
    int waiting_ = 0;
};

class IntakeQueueTest : public ::testing::Test
{
protected:
    // Also fills settings and pipeline, which the tests use directly. With auto_send on, an
    // event's e-mail job blocks at gate until the test opens it. Tests that pass false leave gate
    // shut during wait_idle, so they depend on no such job being run.
    std::shared_ptr<IntakeQueue> make_queue(std::size_t max_bytes, bool auto_send)
    {
        NotificationSettings values;
        values.auto_send = auto_send;
        settings = std::make_shared<SettingsHolder>(values);
        pipeline = std::make_shared<IntakePipeline>(
            database, messages, auto_send_in_effect(settings),
            [this](std::optional<qint64>, const EventRecord&, std::shared_ptr<LateRowStatus>) { gate.wait(); },
            IntakePipeline::Clock{}, std::chrono::seconds(60));
        return IntakeQueue::create(pipeline, max_bytes);
    }

    void TearDown() override
    {
        // Opened before the stop, so that a test that ended early leaves no stage blocked in the
        // e-mail callback while the queue shuts down.
        gate.open();
        if (queue)
            queue->stop();
    }

    // Declared before the database, so the folder exists when the file is opened and is destroyed
    // only after the fixture's own reference to the database is gone.
    testing::TempFolder folder;
    testing::LogCapture log;
    std::shared_ptr<HistoryDatabase> database =
        std::make_shared<HistoryDatabase>(folder.file(QStringLiteral("history.db")));
    std::shared_ptr<MessageQueue> messages = std::make_shared<MessageQueue>();
    std::shared_ptr<SettingsHolder> settings;
    std::shared_ptr<IntakePipeline> pipeline;
    std::shared_ptr<IntakeQueue> queue;
    // Being the last member, it is destroyed first, although the pipeline's callback still refers
    // to it. That is why TearDown stops the queue before any member goes.
    Gate gate;
};

TEST_F(IntakeQueueTest, KeepsTheOrderOfRecordsMessagesAndDuplicates)
{
    queue = make_queue(IntakeQueue::DEFAULT_MAX_BYTES, false);
    const QString ip = QStringLiteral("10.0.0.9");
    ASSERT_TRUE(queue->submit(emergency(1), ip, QStringLiteral("UDP")));
    ASSERT_TRUE(queue->submit(emergency(1), ip, QStringLiteral("UDP")));
    ASSERT_TRUE(queue->submit("<13>routine line", ip, QStringLiteral("UDP")));
    ASSERT_TRUE(queue->submit(emergency(2), ip, QStringLiteral("UDP")));
    ASSERT_TRUE(queue->wait_idle(5000));

    std::vector<QString> order;
    // std::get throws on any other alternative, so this also checks that nothing but events was
    // posted.
    for (const UiMessage& message : messages->take_all())
        order.push_back(std::get<EventMessage>(message).event.user_extension);
    EXPECT_EQ(order, (std::vector<QString>{QStringLiteral("1"), QStringLiteral("2")}));

    QStringList records;
    // Skips the first three fields of each log line and keeps the message text. The routine
    // payload logs nothing, so four payloads give three records.
    for (const QString& line : log.text().split(QLatin1Char('\n'), Qt::SkipEmptyParts))
        records << line.section(QStringLiteral(" | "), 3);
    ASSERT_EQ(records.size(), 3);
    EXPECT_TRUE(records[0].startsWith(QStringLiteral("Emergency event id=1 ")));
    EXPECT_EQ(records[1], QStringLiteral("Duplicate emergency record suppressed from 10.0.0.9/UDP"));
    EXPECT_TRUE(records[2].startsWith(QStringLiteral("Emergency event id=2 ")));
}

TEST_F(IntakeQueueTest, ManyChunksDecodedSideBySideAreAnnouncedInArrivalOrder)
{
    queue = make_queue(IntakeQueue::DEFAULT_MAX_BYTES, false);
    const QString ip = QStringLiteral("10.0.0.9");
    std::vector<QString> expected;
    int duplicates = 0;
    int last = 0;
    for (int i = 1; i <= 5000; ++i) {
        // Of 5000 payloads, 714 are multiples of 7 and become events. Of the 100 multiples of 50,
        // 14 are also multiples of 7, which leaves 86 repeats. For example, i=50 sends number 49
        // again, right after the original.
        if (i % 7 == 0) {
            last = i;
            expected.push_back(QString::number(i));
            ASSERT_TRUE(queue->submit(emergency(i), ip, QStringLiteral("UDP")));
        } else if (i % 50 == 0 && last > 0) {
            ++duplicates;
            ASSERT_TRUE(queue->submit(emergency(last), ip, QStringLiteral("UDP")));
        } else {
            ASSERT_TRUE(queue->submit("<13>routine line " + QByteArray::number(i), ip, QStringLiteral("UDP")));
        }
    }
    ASSERT_TRUE(queue->wait_idle(30000));

    std::vector<QString> order;
    for (const UiMessage& message : messages->take_all())
        order.push_back(std::get<EventMessage>(message).event.user_extension);
    EXPECT_EQ(order, expected);
    EXPECT_EQ(
        log.count(QStringLiteral("INFO"), QStringLiteral("Duplicate emergency record suppressed from 10.0.0.9/UDP")),
        duplicates);
    // Neither events nor suppressed repeats count as discarded: 5000 - 714 - 86 = 4200 routine
    // lines.
    EXPECT_EQ(pipeline->discarded_messages(), 5000 - static_cast<long long>(expected.size()) - duplicates);
}

TEST_F(IntakeQueueTest, FullQueueRefusesDatagramsCountsAndLogsThemThenRecovers)
{
    // A stalled store stage backs up both stages of a small queue.
    queue = make_queue(4096, true);
    const QString ip = QStringLiteral("10.0.0.9");
    ASSERT_TRUE(queue->submit(emergency(0), ip, QStringLiteral("UDP")));
    // Flooding may start only once the first event is stuck; otherwise the stages could drain the
    // queue as fast as it fills and nothing would be refused.
    ASSERT_TRUE(gate.wait_for_waiter());

    int accepted = 0;
    // The 200 texts are 56 to 60 bytes each, 11784 bytes together, nearly three times the limit of
    // 4096. All numbers differ, so none is dropped as a repeat and the stored count can be
    // compared exactly.
    for (int n = 1; n <= 200; ++n)
        accepted += queue->submit(emergency(n), ip, QStringLiteral("UDP")) ? 1 : 0;
    EXPECT_GT(queue->refused_payloads(), 0);
    EXPECT_EQ(queue->refused_payloads(), 200 - accepted);
    const QStringList warnings = log.messages(QStringLiteral("WARNING"));
    ASSERT_FALSE(warnings.isEmpty());
    EXPECT_TRUE(warnings.last().startsWith(QStringLiteral("Intake queue full: payload from 10.0.0.9/UDP refused")));

    // Everything that was taken is stored once the stall ends.
    gate.open();
    ASSERT_TRUE(queue->wait_idle(10000));
    // The extra one is emergency(0), submitted before the counting loop.
    EXPECT_EQ(database->count(), accepted + 1);
}

TEST_F(IntakeQueueTest, RecordsExaminedAheadOfASlowOneWaitInBoundedBytes)
{
    // 128 KiB holds about a dozen examined records of 4 KB; without a byte bound the classifiers would run
    // hundreds of batches ahead of the one held, each keeping its texts.
    queue = make_queue(128 * 1024, false);
    Gate first_record;
    // Atomic because the hook raises it on the queue's threads while the test reads it.
    std::atomic<int> examined{0};
    // Installed before the first submit so that record 0 is caught. The equals sign in the suffix
    // matters: "seq=10" ends in "0" but not in "seq=0", so only the first record is held.
    pipeline->set_examine_hook([&](QByteArrayView data) {
        ++examined;
        if (QByteArrayView(data).endsWith("seq=0"))
            first_record.wait();
    });
    const QString ip = QStringLiteral("10.0.0.9");
    // The filler is 8 * 500 = 4000 bytes and stands in front, so the text still ends with its seq
    // number, which the hook looks for.
    const auto padded = [](int n) { return QByteArray("filler, ").repeated(500) + emergency(n); };
    queue->submit_waiting(padded(0), ip, QStringLiteral("TCP"), pipeline->arrival_now());
    ASSERT_TRUE(first_record.wait_for_waiter());
    constexpr int LATER = 400;
    // submit_waiting blocks while there is no room, so the sender needs its own thread; on the
    // test's thread it would never reach first_record.open().
    std::thread sender([&] {
        for (int n = 1; n <= LATER; ++n)
            queue->submit_waiting(padded(n), ip, QStringLiteral("TCP"), pipeline->arrival_now());
    });
    // Once the classifiers stop taking and the lane is full, the sender waits and the count stays.
    int settled = -1;
    // Two equal readings 300 ms apart are taken to mean that examining has stopped.
    ASSERT_TRUE(testing::wait_until(
        [&] {
            const int before = examined.load();
            std::this_thread::sleep_for(300ms);
            settled = examined.load();
            return settled == before;
        },
        30s));
    EXPECT_LT(settled, 40) << "examined while the first record was held";

    first_record.open();
    sender.join();
    ASSERT_TRUE(queue->wait_idle(30000));
    std::vector<QString> order;
    for (const UiMessage& message : messages->take_all())
        order.push_back(std::get<EventMessage>(message).event.user_extension);
    // Records 0 to 400 make 401 events, and the loop below checks that holding record 0 did not
    // let later ones overtake it.
    ASSERT_EQ(order.size(), static_cast<std::size_t>(LATER + 1)) << "nothing that was taken is lost";
    for (int n = 0; n <= LATER; ++n)
        EXPECT_EQ(order[n], QString::number(n));
}

TEST_F(IntakeQueueTest, ABacklogChangesNeitherTheTimesShownNorWhatCountsAsARepeat)
{
    // The first event's e-mail job stalls the announcing stage while the repeats queue up behind it.
    queue = make_queue(IntakeQueue::DEFAULT_MAX_BYTES, true);
    const QString ip = QStringLiteral("10.0.0.9");
    const QDateTime first(QDate(2024, 6, 1), QTime(23, 59, 50));
    // Both clock values move by the same number of seconds, so at(10) is midnight and at(25) comes
    // 5 s after at(20). The arrival is passed in, not read at processing time; otherwise the
    // backlog, worked off in one burst, would look like repeats.
    const auto at = [&](int seconds) { return Arrival{first.addSecs(seconds).toMSecsSinceEpoch(), 500.0 + seconds}; };
    ASSERT_TRUE(queue->submit(emergency(7), ip, QStringLiteral("UDP"), at(0)));
    ASSERT_TRUE(gate.wait_for_waiter());
    // Sent 10 s apart: three real calls, however late they are looked at; the fourth is a repeat.
    ASSERT_TRUE(queue->submit(emergency(7), ip, QStringLiteral("UDP"), at(10)));
    ASSERT_TRUE(queue->submit(emergency(7), ip, QStringLiteral("UDP"), at(20)));
    ASSERT_TRUE(queue->submit(emergency(7), ip, QStringLiteral("UDP"), at(25)));
    gate.open();
    ASSERT_TRUE(queue->wait_idle(10000));

    std::vector<QString> shown;
    // Messages of other kinds may be present here and are skipped.
    for (const UiMessage& message : messages->take_all())
        if (const auto* event = std::get_if<EventMessage>(&message))
            shown.push_back(event->event.received_at);
    EXPECT_EQ(shown,
              (std::vector<QString>{QStringLiteral("2024-06-01 11:59:50 PM"), QStringLiteral("2024-06-02 12:00:00 AM"),
                                    QStringLiteral("2024-06-02 12:00:10 AM")}));
    EXPECT_EQ(database->count(), 3);
    EXPECT_EQ(log.messages(QStringLiteral("INFO")),
              QStringList{QStringLiteral("Duplicate emergency record suppressed from 10.0.0.9/UDP")});
}

TEST_F(IntakeQueueTest, ASmallEmergencyIsAnnouncedWhileLargePayloadsAreStillBeingExamined)
{
    queue = make_queue(IntakeQueue::DEFAULT_MAX_BYTES, false);
    // Every large payload takes as long as the test wants.
    Gate large_payloads;
    // Only payloads above SMALL_PAYLOAD_BYTES block, so the emergency sent later can be examined
    // while the large ones are held.
    pipeline->set_examine_hook([&](QByteArrayView data) {
        if (static_cast<std::size_t>(data.size()) > IntakeQueue::SMALL_PAYLOAD_BYTES)
            large_payloads.wait();
    });
    const QString ip = QStringLiteral("10.0.0.9");
    QByteArray tokens;
    while (tokens.size() < 65000)
        tokens += "<13>routine line of a large payload\n";
    // The loop stops at or just past 65000 bytes; cutting back gives an exact size, usually in the
    // middle of a line.
    tokens.truncate(65000);
    for (int k = 0; k < 40; ++k)
        ASSERT_TRUE(queue->submit(tokens, ip, QStringLiteral("UDP")));
    // Sixteen copies make one payload of 1,040,000 bytes.
    queue->submit_waiting(tokens.repeated(16), ip, QStringLiteral("TCP"), pipeline->arrival_now());
    ASSERT_TRUE(large_payloads.wait_for_waiter());
    ASSERT_TRUE(queue->submit(emergency(911), ip, QStringLiteral("UDP")));

    // take_all empties the queue at each poll, so the answer must be given as soon as an event
    // turns up.
    ASSERT_TRUE(testing::wait_until(
        [&] {
            for (const UiMessage& message : messages->take_all())
                if (std::holds_alternative<EventMessage>(message))
                    return true;
            return false;
        },
        10s));
    EXPECT_EQ(log.messages(QStringLiteral("WARNING")).size(), 1);
    EXPECT_FALSE(queue->wait_idle(0)) << "the large payloads were still waiting";
    large_payloads.open();
    ASSERT_TRUE(queue->wait_idle(60000));
    // Counted per payload, not per line: 40 datagrams and one TCP payload.
    EXPECT_EQ(pipeline->discarded_messages(), 41);
}

} // namespace
} // namespace olvane
