// The alert and test jobs on their own threads while the GUI thread replaces the settings: what the
// thread sanitizer build runs, with no server process (a fork would upset it).
#include "notify/email_jobs.h"

#include "base/message_queue.h"
#include "history/history_database.h"
#include "notify/notification_settings.h"
#include "tests/support/temp_folder.h"
#include "tests/support/wait_until.h"

#include <gtest/gtest.h>

namespace olvane {
namespace {

using namespace std::chrono_literals;

TEST(EmailJobThreads, JobsRecordAndReportWhileSettingsAreReplaced)
{
    testing::TempFolder folder;
    auto database = std::make_shared<HistoryDatabase>(folder.file(QStringLiteral("history.db")));
    auto messages = std::make_shared<MessageQueue>();
    auto settings = std::make_shared<SettingsHolder>();
    auto jobs = EmailJobs::create(database, messages, settings);

    constexpr int JOBS = 8;
    std::vector<qint64> ids;
    for (int i = 0; i < JOBS; ++i) {
        EventRecord event;
        event.received_at = QStringLiteral("2025-03-04 02:05:09 PM");
        event.dialed = QStringLiteral("911");
        event.result = QStringLiteral("Emergency Call");
        event.user_extension = QString::number(200 + i);
        event.email_status = QStringLiteral("Pending");
        event.raw_message = QStringLiteral("Emergency call from %1").arg(200 + i);
        ids.push_back(database->insert(event));
        jobs->start_alert_job(ids.back(), event);
    }
    jobs->start_test_job();
    // Replaced as a whole while the jobs read it; every snapshot stays incomplete, so every send fails fast.
    for (int i = 0; i < 200; ++i) {
        NotificationSettings next;
        next.customer_name = QStringLiteral("Site %1").arg(i);
        settings->replace(next);
    }

    int results = 0;
    int refreshes = 0;
    ASSERT_TRUE(testing::wait_until(
        [&] {
            for (const UiMessage& message : messages->take_all()) {
                results += std::holds_alternative<EmailResultMessage>(message) ? 1 : 0;
                refreshes += std::holds_alternative<HistoryRefreshMessage>(message) ? 1 : 0;
            }
            return results == JOBS + 1;
        },
        10s));
    EXPECT_EQ(refreshes, JOBS);
    for (qint64 id : ids)
        EXPECT_TRUE(database->fetch_one(id)
                        ->text(QStringLiteral("email_status"))
                        .startsWith(QStringLiteral("Failed: Complete these settings: ")));
}

} // namespace
} // namespace olvane
