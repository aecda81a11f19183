#include "intake/intake_queue.h"

#include "base/message_queue.h"
#include "history/history_database.h"
#include "notify/notification_settings.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_folder.h"
#include "tests/support/wait_until.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

namespace olvane {
namespace {

using namespace std::chrono_literals;

QByteArray emergency(int n)
{
    return "Emergency call blocked! Dialled:911 Usr:" + QByteArray::number(n) +
           ":\"Caller\" seq=" + QByteArray::number(n);
}

// Holds every alert e-mail job until released, so the storing stage can be made to stall.
class Gate
{
public:
    void wait()
    {
        std::unique_lock lock(mutex_);
        ++waiting_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return open_; });
    }
    void open()
    {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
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
    std::shared_ptr<IntakeQueue> make_queue(std::size_t max_bytes, bool auto_send)
    {
        NotificationSettings values;
        values.auto_send = auto_send;
        settings = std::make_shared<SettingsHolder>(values);
        pipeline = std::make_shared<IntakePipeline>(database, messages, settings,
                                                    [this](std::optional<qint64>, const EventRecord&) { gate.wait(); });
        return IntakeQueue::create(pipeline, max_bytes);
    }

    void TearDown() override
    {
        gate.open();
        if (queue)
            queue->stop();
    }

    testing::TempFolder folder;
    testing::LogCapture log;
    std::shared_ptr<HistoryDatabase> database =
        std::make_shared<HistoryDatabase>(folder.file(QStringLiteral("history.db")));
    std::shared_ptr<MessageQueue> messages = std::make_shared<MessageQueue>();
    std::shared_ptr<SettingsHolder> settings;
    std::shared_ptr<IntakePipeline> pipeline;
    std::shared_ptr<IntakeQueue> queue;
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
    for (const UiMessage& message : messages->take_all())
        order.push_back(std::get<EventMessage>(message).event.user_extension);
    EXPECT_EQ(order, (std::vector<QString>{QStringLiteral("1"), QStringLiteral("2")}));

    QStringList records;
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
    EXPECT_EQ(pipeline->discarded_messages(), 5000 - static_cast<long long>(expected.size()) - duplicates);
}

TEST_F(IntakeQueueTest, FullQueueRefusesDatagramsCountsAndLogsThemThenRecovers)
{
    // A stalled store stage backs up both stages of a small queue.
    queue = make_queue(4096, true);
    const QString ip = QStringLiteral("10.0.0.9");
    ASSERT_TRUE(queue->submit(emergency(0), ip, QStringLiteral("UDP")));
    ASSERT_TRUE(gate.wait_for_waiter());

    int accepted = 0;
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
    EXPECT_EQ(database->count(), accepted + 1);
}

} // namespace
} // namespace olvane
