// The alert and test jobs on their own threads while the GUI thread replaces the settings: what the
// thread sanitizer build runs, with no server process (a fork would upset it).
#include "notify/email_jobs.h"

#include "base/message_queue.h"
#include "history/history_database.h"
#include "notify/escalation.h"
#include "notify/notification_settings.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_folder.h"
#include "tests/support/wait_until.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace olvane {
namespace {

using namespace std::chrono_literals;

// Eight alert jobs and one test job read the settings, write to the database and post messages
// while this thread keeps replacing the settings. The counts at the end show that no job was lost
// or reported twice.
TEST(EmailJobThreads, JobsRecordAndReportWhileSettingsAreReplaced)
{
    // Declared first so that it is destroyed after this test's own handle on the database inside
    // it.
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
        // The row has to exist before its job starts, because the job records the outcome under
        // this id.
        ids.push_back(database->insert(event));
        jobs->start_alert_job(ids.back(), event);
    }
    // Has no history row, so it adds a result but no refresh: 9 results against 8 refreshes.
    jobs->start_test_job();
    // Replaced as a whole while the jobs read it; every snapshot stays incomplete, so every send fails fast.
    for (int i = 0; i < 200; ++i) {
        NotificationSettings next;
        next.customer_name = QStringLiteral("Site %1").arg(i);
        settings->replace(next);
    }

    // Kept outside the lambda because messages taken in one poll are not there for the next; the
    // totals build up over the polls.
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
    // Nothing waits for the refreshes or the stored statuses separately, so a job has to store its
    // status and queue its refresh before it posts its result.
    EXPECT_EQ(refreshes, JOBS);
    for (qint64 id : ids)
        EXPECT_TRUE(database->fetch_one(id)
                        ->text(QStringLiteral("email_status"))
                        .startsWith(QStringLiteral("Failed: Complete these settings: ")));
}

// A mail server that takes each connection and holds it for a while without a word, then hangs up;
// it counts how many it held at once.
class SilentMailServer
{
public:
    explicit SilentMailServer(std::chrono::milliseconds hold) : hold_(hold)
    {
        // The address leaves the port at zero, so the kernel picks a free one and getsockname
        // reads it back. Listening begins before the thread starts, so a client can connect as
        // soon as the constructor returns.
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address);
        ::listen(listener_, 64);
        socklen_t length = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
    }
    ~SilentMailServer()
    {
        // The thread must have ended before the listener is closed, or it could poll a descriptor
        // number that has since been given to something else.
        thread_.request_stop();
        thread_.join();
        ::close(listener_);
    }
    // The thread holds a pointer to this object and the destructor closes the listener, so a copy
    // would close it twice.
    SilentMailServer(const SilentMailServer&) = delete;
    SilentMailServer& operator=(const SilentMailServer&) = delete;

    quint16 port() const { return port_; }
    int accepted() const { return accepted_; }
    int most_at_once() const { return most_; }

private:
    // One thread both accepts and hangs up. The 20 ms poll limit bounds how long an idle server
    // takes to notice a stop request or a hold that has run out.
    void serve(std::stop_token stop)
    {
        using Clock = std::chrono::steady_clock;
        // Local to the serving thread and so needs no lock; the test thread sees only the atomic
        // counters.
        std::vector<std::pair<int, Clock::time_point>> held;
        while (!stop.stop_requested()) {
            pollfd entry{listener_, POLLIN, 0};
            if (::poll(&entry, 1, 20) == 1) {
                // Takes one connection per pass; others wait in the backlog and make the next poll
                // return at once.
                const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0) {
                    held.emplace_back(fd, Clock::now() + hold_);
                    ++accepted_;
                    // Load, compare and store are separate steps, which is enough because this
                    // thread is the only writer.
                    most_ = std::max(most_.load(), static_cast<int>(held.size()));
                }
            }
            const auto now = Clock::now();
            for (auto it = held.begin(); it != held.end();) {
                if (it->second <= now) {
                    ::close(it->first);
                    // Closed and erased before the next accept, so a job that gets its slot
                    // through this hang-up is not counted beside the connection it follows.
                    // Otherwise the peak could exceed the cap although the jobs kept to it.
                    it = held.erase(it);
                } else {
                    ++it;
                }
            }
        }
        for (const auto& entry : held)
            ::close(entry.first);
    }

    std::chrono::milliseconds hold_;
    int listener_ = -1;
    quint16 port_ = 0;
    std::atomic<int> accepted_{0};
    std::atomic<int> most_{0};
    std::jthread thread_;
};

// Plain SMTP to the silent server, with everything a send needs.
NotificationSettings sending_to(const SilentMailServer& server)
{
    // With these filled in, a send is not refused as incomplete but reaches the server, and fails
    // because the server hangs up without a greeting.
    NotificationSettings complete;
    complete.smtp_server = QStringLiteral("127.0.0.1");
    complete.smtp_port = server.port();
    complete.security = QStringLiteral("None");
    complete.sender_email = QStringLiteral("alerts@olvane.test");
    complete.password = QStringLiteral("pass");
    complete.recipients = QStringLiteral("ops@site.test");
    return complete;
}

// A 911 call from the extension whose alert e-mail is still to be sent.
EventRecord pending_call(int extension)
{
    EventRecord event;
    event.dialed = QStringLiteral("911");
    event.user_extension = QString::number(extension);
    event.email_status = QStringLiteral("Pending");
    event.raw_message = QStringLiteral("Emergency call from %1").arg(extension);
    return event;
}

TEST(EmailJobThreads, AtMostTheCapOfAlertJobsSendAtOnceAndTheRestWaitTheirTurn)
{
    testing::TempFolder folder;
    auto database = std::make_shared<HistoryDatabase>(folder.file(QStringLiteral("history.db")));
    auto messages = std::make_shared<MessageQueue>();
    // The hold is long enough for jobs running side by side to overlap, so a job that ignored the
    // cap would show in the peak.
    SilentMailServer server(300ms);
    NotificationSettings complete = sending_to(server);
    auto settings = std::make_shared<SettingsHolder>(complete);
    auto jobs = EmailJobs::create(database, messages, settings);

    // Three times the cap makes two thirds of the jobs wait. If the cap were 4, 12 jobs would pass
    // in about three rounds of 300 ms, far inside the 30 s limit.
    constexpr int JOBS = 3 * EmailJobs::MAX_ALERT_JOBS;
    std::vector<qint64> ids;
    for (int i = 0; i < JOBS; ++i) {
        const EventRecord event = pending_call(200 + i);
        ids.push_back(database->insert(event));
        jobs->start_alert_job(ids.back(), event);
    }
    // Every job gets its own session and its own failure, however long it waited.
    const auto failed = [&] {
        return std::count_if(ids.begin(), ids.end(), [&](qint64 id) {
            return database->fetch_one(id)->text(QStringLiteral("email_status")).startsWith(QStringLiteral("Failed: "));
        });
    };
    ASSERT_TRUE(testing::wait_until([&] { return failed() == JOBS; }, 30s)) << failed() << " failed";
    // Exactly one session each: no waiting job is dropped, and a failed alert is not tried again.
    EXPECT_EQ(server.accepted(), JOBS);
    EXPECT_LE(server.most_at_once(), EmailJobs::MAX_ALERT_JOBS);
    // Asks for an overlap of two and not for the full cap, since scheduling may keep the peak
    // lower. A peak of one would mean the jobs had been serialised.
    EXPECT_GE(server.most_at_once(), 2) << "the jobs still send side by side";
}

// A hundred unacknowledged alerts must not open a hundred sessions: escalations wait for the same slots.
TEST(EmailJobThreads, EscalationsShareTheCapOfTheAlertJobsRetriesIncluded)
{
    // Captures from before the first job starts, because the log is where this test sees an
    // escalation fail; the status in the row tells only about alerts.
    testing::LogCapture log;
    testing::TempFolder folder;
    auto database = std::make_shared<HistoryDatabase>(folder.file(QStringLiteral("history.db")));
    auto messages = std::make_shared<MessageQueue>();
    SilentMailServer server(300ms);
    NotificationSettings complete = sending_to(server);
    complete.alerting.escalation_email = true;
    complete.alerting.escalation_recipients = QStringLiteral("boss@site.test");
    auto settings = std::make_shared<SettingsHolder>(complete);
    auto jobs = EmailJobs::create(database, messages, settings);
    SmtpOptions quick_retry;
    // Shortens the pause before the second attempt so that the test stays quick; the retry itself
    // still takes place.
    quick_retry.escalation_retry_delay_ms = 100;

    // As many alerts as there are slots start first, so the escalations have to compete for slots
    // with them.
    constexpr int ALERTS = EmailJobs::MAX_ALERT_JOBS;
    constexpr int ESCALATIONS = 2 * EmailJobs::MAX_ALERT_JOBS;
    std::vector<qint64> ids;
    for (int i = 0; i < ALERTS + ESCALATIONS; ++i) {
        const EventRecord event = pending_call(200 + i);
        ids.push_back(database->insert(event));
        // The alerts take the first ids, and done relies on that order when it looks at only the
        // first ALERTS rows.
        if (i < ALERTS)
            jobs->start_alert_job(ids.back(), event);
        else
            start_escalation_job(ids.back(), event, settings->current(), 5, quick_retry);
    }
    const auto done = [&] {
        const auto failed_alerts = std::count_if(ids.begin(), ids.begin() + ALERTS, [&](qint64 id) {
            return database->fetch_one(id)->text(QStringLiteral("email_status")).startsWith(QStringLiteral("Failed: "));
        });
        // Exactly one ERROR line is expected for each escalation, after its last attempt, not one
        // for each attempt.
        return failed_alerts == ALERTS &&
               log.count_containing(QStringLiteral("ERROR"), QStringLiteral("Escalation email failed id=")) ==
                   ESCALATIONS;
    };
    ASSERT_TRUE(testing::wait_until(done, 30s)) << log.text().toStdString();
    // If the cap were 4, that would be 4 alerts and 8 escalations tried twice, 20 sessions in all.
    EXPECT_EQ(server.accepted(), ALERTS + 2 * ESCALATIONS) << "each escalation tried twice";
    // Covers the second attempts too: a retry that connected without holding a slot could push the
    // peak over the cap.
    EXPECT_LE(server.most_at_once(), EmailJobs::MAX_ALERT_JOBS);
}

} // namespace
} // namespace olvane
