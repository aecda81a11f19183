#include "intake/intake_pipeline.h"

#include "base/message_queue.h"
#include "history/history_database.h"
#include "intake/full_test.h"
#include "notify/notification_settings.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_folder.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace olvane {
namespace {

const QByteArray TEST_RECORD(FULL_TEST_RECORD);

struct StartedJob
{
    std::optional<qint64> id;
    EventRecord event;
    std::size_t messages_queued_before;
};

class IntakePipelineTest : public ::testing::Test
{
protected:
    void SetUp() override { make_pipeline(false); }

    void make_pipeline(bool auto_send)
    {
        NotificationSettings settings;
        settings.auto_send = auto_send;
        holder = std::make_shared<SettingsHolder>(settings);
        pipeline = std::make_shared<IntakePipeline>(
            database, messages, holder,
            [this](std::optional<qint64> id, const EventRecord& event) {
                // The event's own message must already be queued when its job starts.
                jobs.push_back({id, event, pending_messages()});
            },
            [this] { return now; });
    }

    // Every message posted so far, the ones already taken included.
    std::size_t pending_messages()
    {
        for (auto& message : messages->take_all())
            taken.push_back(std::move(message));
        return taken.size();
    }

    std::vector<EventMessage> events()
    {
        for (auto& message : messages->take_all())
            taken.push_back(std::move(message));
        std::vector<EventMessage> found;
        for (const UiMessage& message : taken)
            if (const auto* event = std::get_if<EventMessage>(&message))
                found.push_back(*event);
        return found;
    }

    testing::TempFolder folder;
    testing::LogCapture log;
    std::shared_ptr<HistoryDatabase> database =
        std::make_shared<HistoryDatabase>(folder.file(QStringLiteral("history.db")));
    std::shared_ptr<MessageQueue> messages = std::make_shared<MessageQueue>();
    std::shared_ptr<SettingsHolder> holder;
    std::shared_ptr<IntakePipeline> pipeline;
    std::vector<StartedJob> jobs;
    std::vector<UiMessage> taken;
    double now = 1000.0;
};

TEST_F(IntakePipelineTest, AcceptedEventIsStoredLoggedAndPostedWithoutEmail)
{
    pipeline->handle_message(TEST_RECORD, QStringLiteral("127.0.0.1"), QStringLiteral("UDP"));

    const auto rows = database->fetch_all();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].text(QStringLiteral("source_ip")), QStringLiteral("127.0.0.1 (UDP)"));
    EXPECT_EQ(rows[0].text(QStringLiteral("email_status")), QStringLiteral("Not enabled"));
    EXPECT_EQ(rows[0].text(QStringLiteral("dialed")), QStringLiteral("*711"));
    EXPECT_EQ(rows[0].text(QStringLiteral("raw_message")), QString::fromUtf8(TEST_RECORD));

    const auto posted = events();
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].id, rows[0].id());
    EXPECT_EQ(posted[0].event.source_ip, QStringLiteral("127.0.0.1 (UDP)"));
    EXPECT_TRUE(jobs.empty());
    EXPECT_EQ(log.messages(QStringLiteral("WARNING")),
              QStringList{QStringLiteral("Emergency event id=%1 source=127.0.0.1 protocol=UDP dialed=*711 "
                                         "extension=238 result=Blocked / Failed")
                              .arg(rows[0].id())});
}

TEST_F(IntakePipelineTest, AutomaticEmailMarksPendingAndStartsTheJobAfterTheEventMessage)
{
    make_pipeline(true);
    pipeline->handle_message(TEST_RECORD, QStringLiteral("10.1.2.3"), QStringLiteral("TCP"));

    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].messages_queued_before, 1u);
    EXPECT_EQ(jobs[0].event.email_status, QStringLiteral("Pending"));
    EXPECT_EQ(jobs[0].event.source_ip, QStringLiteral("10.1.2.3 (TCP)"));
    EXPECT_EQ(jobs[0].id, database->fetch_all().at(0).id());
}

TEST_F(IntakePipelineTest, RoutineTrafficIsCountedSilentlyAndBlankPayloadsChangeNothing)
{
    pipeline->handle_message("<134>Dec 20 10:00:00 ipo kernel: link up on eth0", QStringLiteral("10.0.0.1"),
                             QStringLiteral("UDP"));
    pipeline->handle_message(QByteArray(), QStringLiteral("10.0.0.1"), QStringLiteral("UDP"));
    pipeline->handle_message(QByteArray(" \t\r\n\0\0", 6), QStringLiteral("10.0.0.1"), QStringLiteral("UDP"));

    EXPECT_EQ(pipeline->discarded_messages(), 1);
    EXPECT_TRUE(events().empty());
    EXPECT_TRUE(database->fetch_all().empty());
    EXPECT_TRUE(log.text().isEmpty());
}

TEST_F(IntakePipelineTest, RepeatsInsideTheWindowAreSuppressedWithoutRenewingIt)
{
    // Sent every 5 s: accepted at 0, suppressed at 5, accepted at 10, suppressed
    // at 15.
    const std::vector<std::pair<double, bool>> timeline = {{0, true},   {5, false},  {10, true},
                                                           {15, false}, {18, false}, {18.001, true}};
    std::size_t expected_events = 0;
    for (const auto& [offset, accepted] : timeline) {
        now = 1000.0 + offset;
        pipeline->handle_message(TEST_RECORD, QStringLiteral("127.0.0.1"), QStringLiteral("UDP"));
        expected_events += accepted ? 1 : 0;
        EXPECT_EQ(events().size(), expected_events) << "at " << offset << " s";
    }
    EXPECT_EQ(log.messages(QStringLiteral("INFO"))
                  .count(QStringLiteral("Duplicate emergency record suppressed from 127.0.0.1/UDP")),
              3);
}

TEST_F(IntakePipelineTest, FingerprintIsAddressAndCollapsedText)
{
    const QByteArray spaced = "  Emergency   call   from   extension 201  ";
    const QByteArray plain = "Emergency call from extension 201";
    pipeline->handle_message(plain, QStringLiteral("10.0.0.1"), QStringLiteral("UDP"));
    pipeline->handle_message(spaced, QStringLiteral("10.0.0.1"), QStringLiteral("TCP"));
    EXPECT_EQ(events().size(), 1u) << "blanks and outer white space do not make a new record";
    EXPECT_EQ(log.messages(QStringLiteral("INFO")),
              QStringList{QStringLiteral("Duplicate emergency record suppressed from 10.0.0.1/TCP")});

    pipeline->handle_message(plain, QStringLiteral("10.0.0.2"), QStringLiteral("UDP"));
    EXPECT_EQ(events().size(), 2u) << "another sender is another event";
}

TEST_F(IntakePipelineTest, ConcurrentCopiesOfOneRecordBecomeOneEvent)
{
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back(
            [this] { pipeline->handle_message(TEST_RECORD, QStringLiteral("127.0.0.1"), QStringLiteral("UDP")); });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(database->fetch_all().size(), 1u);
    EXPECT_EQ(events().size(), 1u);
}

TEST_F(IntakePipelineTest, EventThatCannotBeStoredStillReachesTheOperatorAndTheEmailJob)
{
    make_pipeline(true);
    // The history file turns into a folder: every later connection fails.
    const QString path = database->path();
    ASSERT_TRUE(QFile::remove(path));
    ASSERT_TRUE(QDir().mkpath(path));

    pipeline->handle_message(TEST_RECORD, QStringLiteral("127.0.0.1"), QStringLiteral("UDP"));

    const auto posted = events();
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_FALSE(posted[0].id.has_value());
    EXPECT_EQ(posted[0].event.dialed, QStringLiteral("*711"));
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_FALSE(jobs[0].id.has_value());
    EXPECT_EQ(log.messages(QStringLiteral("ERROR")), QStringList{QStringLiteral("Emergency event could not be saved")});
    EXPECT_TRUE(log.text().contains(QStringLiteral("dialed=*711 extension=238")));

    // The intake goes on: a second, different record is handled the same way.
    pipeline->handle_message("911 call from extension 300", QStringLiteral("127.0.0.1"), QStringLiteral("UDP"));
    EXPECT_EQ(events().size(), 2u);
}

} // namespace
} // namespace olvane
