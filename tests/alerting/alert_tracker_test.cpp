/*
 * Exercises the alerting policy for unacknowledged calls: the repeating bell, its silence, the
 * stored acknowledgement records and the escalation e-mail. A fixture wires the tracker to a
 * settings holder, a history file in a temporary folder and hooks for the clock and bell, so a
 * test opens calls, changes options, moves the clock and ticks, then looks at counts, log lines,
 * history rows or received mail. Bell timing is simulated and checked at once, while recording and
 * sending run on other threads and are awaited in real time through the log or the test server.
 * Absence is therefore checked after something that shows the background work is done.
 */
#include "alerting/alert_tracker.h"

#include "history/alert_acknowledgements.h"
#include "history/history_database.h"
#include "notify/escalation.h"
#include "notify/notification_settings.h"
#include "platform/os_user_name.h"
#include "tests/support/history_faults.h"
#include "tests/support/log_capture.h"
#include "tests/support/mail_settings.h"
#include "tests/support/smtp_fault_server.h"
#include "tests/support/smtp_server.h"
#include "tests/support/temp_folder.h"
#include "tests/support/wait_until.h"

#include <QCoreApplication>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>

namespace olvane {
namespace {

using namespace std::chrono_literals;

// A real history file, a clock the test moves and a bell it counts; the test stands in for the windows.
class AlertTrackerTest : public ::testing::Test
{
protected:
    AlertTrackerTest()
        : database(std::make_shared<HistoryDatabase>(folder.file(QStringLiteral("history.db")))),
          settings(std::make_shared<SettingsHolder>())
    {
        AlertTrackerHooks hooks;
        // The hook reads clock_ms at each call, so a test moves the tracker's time by plain
        // assignment; nothing happens at the new time until something calls tick() or another
        // tracker method.
        hooks.monotonic_ms = [this] { return clock_ms; };
        hooks.ring = [this] { ++rings; };
        tracker = std::make_unique<AlertTracker>(settings, database->path(), hooks);
    }

    // Copies the settings in effect, changes the copy and swaps it in whole. The tracker holds the
    // same SettingsHolder, so an option can change in the middle of a test without building the
    // tracker again.
    void set(const std::function<void(AlertingSettings&)>& change)
    {
        NotificationSettings next = *settings->current();
        change(next.alerting);
        settings->replace(next);
    }

    // A call with its window open; returns its key.
    quint64 open(qint64 id)
    {
        EventRecord event;
        event.received_at = QStringLiteral("2025-03-04 02:05:09 PM");
        // Ids map to extensions, so id 1 becomes "201", the extension the escalation subjects are
        // compared with. No history row is inserted here: the id is just a number the tracker is
        // given.
        event.user_extension = QString::number(200 + id);
        event.raw_message = QStringLiteral("CALL: 911 dialled");
        const quint64 key = tracker->alert_opened(id, event);
        tracker->window_opened(key);
        return key;
    }

    // Sets the absolute time, not a step, then makes the tracker look once. The clock must move
    // before the tick, or the look would still see the old time; 4.9 becomes 4900 ms.
    void at_second(double seconds)
    {
        clock_ms = qint64(seconds * 1000);
        tracker->tick();
    }

    // By the window's ACKNOWLEDGE.
    void acknowledge(quint64 key) { tracker->acknowledge(key, AcknowledgedBy::button); }
    // By the window's title bar.
    void close(quint64 key) { tracker->acknowledge(key, AcknowledgedBy::window_closed); }

    // The folder comes before the database because members are built in declaration order and
    // destroyed in reverse: history.db needs its folder in place first and must be let go before
    // the folder is.
    testing::TempFolder folder;
    testing::LogCapture log;
    std::shared_ptr<HistoryDatabase> database;
    std::shared_ptr<SettingsHolder> settings;
    std::unique_ptr<AlertTracker> tracker;
    qint64 clock_ms = 0;
    int rings = 0;
};

// Plain SMTP to the test server, escalating after one minute.
NotificationSettings escalating_to(const testing::SmtpServer& server)
{
    NotificationSettings mail = testing::sending_to(server);
    mail.customer_name = QStringLiteral("Acme");
    mail.alerting.escalation_email = true;
    // An alert opened at 0 s falls due at 60 s, which is why the tests look at 59 s for "not yet"
    // and at 61 s for "due".
    mail.alerting.escalation_minutes = 1;
    mail.alerting.escalation_recipients = QStringLiteral("boss@site.test");
    return mail;
}

TEST_F(AlertTrackerTest, WithEveryOptionOffNothingMoreHappens)
{
    const quint64 window = open(1);
    at_second(3600);
    EXPECT_EQ(rings, 0);
    // The two counts differ: with the options off the call is open but does not count as waiting.
    EXPECT_EQ(tracker->waiting_count(), 0);
    tracker->silence();
    EXPECT_EQ(tracker->silence_left_ms(), 0);
    EXPECT_EQ(tracker->open_count(), 1);
    acknowledge(window);
    EXPECT_EQ(tracker->open_count(), 0);
    EXPECT_EQ(fetch_acknowledgement(database->path(), 1), std::nullopt);
    EXPECT_TRUE(log.text().isEmpty()) << log.text().toStdString();
}

TEST_F(AlertTrackerTest, EachOpenAlertRingsUntilTheLastIsAcknowledged)
{
    set([](AlertingSettings& a) {
        a.repeat_alarm = true;
        a.repeat_alarm_seconds = 5;
    });
    // The spy has to exist before the first call opens, or the leading 1 of the published counts
    // would be missed.
    QSignalSpy counts(tracker.get(), &AlertTracker::waiting_count_changed);
    const quint64 first = open(1);
    clock_ms = 2000;
    const quint64 second = open(2);

    // Each alert keeps its own rhythm from its opening: the first, opened at 0 s, is due at 5 s
    // and 10 s; the second, opened at 2 s, at 7 s and 12 s. Acknowledging the first at 7 s takes
    // away the bell at 10 s and leaves the one at 12 s.
    at_second(4.9);
    EXPECT_EQ(rings, 0);
    at_second(5);
    EXPECT_EQ(rings, 1) << "the first alert";
    at_second(7);
    EXPECT_EQ(rings, 2) << "the second alert";
    acknowledge(first);
    at_second(10);
    EXPECT_EQ(rings, 2) << "the acknowledged one is silent";
    at_second(12);
    EXPECT_EQ(rings, 3) << "the other still rings";
    acknowledge(second);
    at_second(60);
    EXPECT_EQ(rings, 3);

    QList<int> published;
    for (const QList<QVariant>& signal : counts)
        published << signal.first().toInt();
    // One signal for each change: two openings, then two acknowledgements. The ticks and bells in
    // between publish nothing.
    EXPECT_EQ(published, (QList<int>{1, 2, 1, 0}));
}

TEST_F(AlertTrackerTest, AlertsDueTogetherShareOneBell)
{
    set([](AlertingSettings& a) {
        a.repeat_alarm = true;
        a.repeat_alarm_seconds = 5;
    });
    open(1);
    open(2);
    open(3);
    // Three alerts opened at 0 s fall due in the same tick, and the bell is counted per tick, not
    // per alert.
    at_second(5);
    EXPECT_EQ(rings, 1);
    EXPECT_EQ(tracker->waiting_count(), 3);
}

// Silence is not acknowledge: the calls stay open and counted, the bell comes back when the minutes are over,
// and a new call ends the silence at once.
TEST_F(AlertTrackerTest, SilenceStopsTheRepeatForItsMinutesAndANewCallEndsIt)
{
    tracker->silence();
    EXPECT_EQ(tracker->silence_left_ms(), 0) << "nothing to silence without the repeat";
    set([](AlertingSettings& a) {
        a.repeat_alarm = true;
        a.repeat_alarm_seconds = 5;
        // Recording is switched on so that the later checks mean something: a silence mistaken for
        // an acknowledgement would be subject to recording too.
        a.record_acknowledgements = true;
    });
    tracker->silence();
    EXPECT_EQ(tracker->silence_left_ms(), 0) << "nor without a call";
    QSignalSpy silences(tracker.get(), &AlertTracker::silence_changed);
    const quint64 first = open(1);
    at_second(5);
    ASSERT_EQ(rings, 1);

    clock_ms = 6000;
    // Pressed at 6 s, the silence lasts 120 s and ends at 126 s. The bell due at 10 s is held back
    // through the ticks from 7 s to 125 s and rings at the first look after the end.
    tracker->silence();
    EXPECT_EQ(tracker->silence_left_ms(), 120'000) << "two minutes by default";
    for (double second = 7; second < 126; second += 1)
        at_second(second);
    EXPECT_EQ(rings, 1);
    EXPECT_EQ(tracker->alerts().count(first), 1u);
    EXPECT_EQ(tracker->waiting_count(), 1);
    at_second(126);
    EXPECT_EQ(rings, 2) << "the silence is over: the overdue bell rings at once";
    EXPECT_EQ(tracker->silence_left_ms(), 0);

    set([](AlertingSettings& a) { a.silence_minutes = 1; });
    clock_ms = 127'000;
    tracker->silence();
    EXPECT_EQ(tracker->silence_left_ms(), 60'000) << "the minutes in effect when it is pressed";
    // The second silence began at 127 s and would last until 187 s; the call opened at 130 s cuts
    // it short. Call 1 last rang at 126 s, so its own rhythm would ring at 131 s, but the repeat
    // is counted afresh from the new call: 130 s + 5 s = 135 s.
    clock_ms = 130'000;
    open(2);
    EXPECT_EQ(tracker->silence_left_ms(), 0) << "a new call ends it";
    at_second(134.9);
    EXPECT_EQ(rings, 2) << "the new call's bell stands for every call";
    at_second(135);
    EXPECT_EQ(rings, 3);

    QList<bool> told;
    for (const QList<QVariant>& signal : silences)
        told << signal.first().toBool();
    // Begun at 6 s, run out at 126 s, begun again at 127 s, ended by the new call at 130 s.
    EXPECT_EQ(told, (QList<bool>{true, false, true, false}));
    EXPECT_EQ(fetch_acknowledgement(database->path(), 1), std::nullopt) << "silenced, not acknowledged";
    EXPECT_EQ(log.messages(QStringLiteral("INFO")),
              (QStringList{QStringLiteral("Alarm silenced for 2 min; unacknowledged emergency calls: 1"),
                           QStringLiteral("Alarm silenced for 1 min; unacknowledged emergency calls: 1")}));

    // The last call acknowledged ends the silence with it.
    set([](AlertingSettings& a) { a.record_acknowledgements = false; });
    tracker->silence();
    acknowledge(first);
    // Call 2 is still open, so acknowledging call 1 leaves the silence running. It ends when
    // forget_all() drops the calls that remain.
    EXPECT_GT(tracker->silence_left_ms(), 0);
    tracker->forget_all();
    EXPECT_EQ(tracker->silence_left_ms(), 0);
}

TEST_F(AlertTrackerTest, AcknowledgementsAreRecordedOnlyWhenAskedFor)
{
    // Opened before recording is switched on, yet expected in the history, whatever the variable
    // is called.
    const quint64 unrecorded = open(1);
    set([](AlertingSettings& a) { a.record_acknowledgements = true; });
    const quint64 recorded = open(2);
    open(3);
    // Both calls opened at 0 s, and 12.7 s is logged as 12 s: the age is cut to whole seconds, not
    // rounded.
    clock_ms = 12'700;
    close(unrecorded); // through the title bar: the same as the button
    acknowledge(recorded);

    // Each is recorded on a thread of its own, in either order.
    ASSERT_TRUE(testing::wait_until([&] { return log.messages(QStringLiteral("INFO")).size() >= 2; }, 30s));
    QStringList recorded_lines = log.messages(QStringLiteral("INFO"));
    recorded_lines.sort();
    EXPECT_EQ(recorded_lines, (QStringList{QStringLiteral("Alert acknowledged id=1 after 12 s"),
                                           QStringLiteral("Alert acknowledged id=2 after 12 s")}))
        << "the option is read when the alert is acknowledged";
    // Reading the row here relies on the log line following the write, which is why the wait above
    // is on the log.
    EXPECT_TRUE(fetch_acknowledgement(database->path(), 2).has_value());

    // The program closing acknowledges nothing.
    tracker->forget_all();
    EXPECT_EQ(fetch_acknowledgement(database->path(), 3), std::nullopt);
    EXPECT_EQ(log.messages(QStringLiteral("INFO")).size(), 2);
}

TEST_F(AlertTrackerTest, WithTheDetailsTheUserAndHowTheAlertEndedAreRecorded)
{
    set([](AlertingSettings& a) {
        a.record_acknowledgements = true;
        a.record_ack_details = true;
    });
    const quint64 by_button = open(1);
    const quint64 by_title_bar = open(2);
    acknowledge(by_button);
    close(by_title_bar);
    ASSERT_TRUE(testing::wait_until([&] { return log.messages(QStringLiteral("INFO")).size() >= 2; }, 30s));
    // The expected name comes from the same platform call, so the test holds under whichever
    // account runs it. The check that it is not empty keeps the comparisons below from passing on
    // two blank names.
    const QString user = QString::fromStdString(platform::os_user_name());
    EXPECT_FALSE(user.isEmpty());
    EXPECT_EQ(fetch_acknowledgement_record(database->path(), 1)->details,
              (AcknowledgementDetails{user, QStringLiteral("button")}));
    EXPECT_EQ(fetch_acknowledgement_record(database->path(), 2)->details,
              (AcknowledgementDetails{user, QStringLiteral("window closed")}));
}

// Another process holding the history's lock must not hold up the alert windows: the acknowledgement is
// written once the lock is free.
TEST_F(AlertTrackerTest, AnAcknowledgementWaitsForAHeldHistoryWithoutHoldingUpTheWindows)
{
    set([](AlertingSettings& a) { a.record_acknowledgements = true; });
    // The table is made before the lock is taken, since this thread's own write to the history
    // would otherwise run into the lock.
    create_acknowledgement_table(database->path());
    const quint64 window = open(1);
    testing::HistoryLockHolder holder(database->path());
    ASSERT_TRUE(holder.locked());
    acknowledge(window);
    // A wait on this thread would have ended in failure while the lock was still held.
    holder.release();
    ASSERT_TRUE(testing::wait_until([&] { return !log.messages(QStringLiteral("INFO")).isEmpty(); }, 30s))
        << log.text().toStdString();
    EXPECT_TRUE(fetch_acknowledgement(database->path(), 1).has_value());
    EXPECT_TRUE(log.messages(QStringLiteral("ERROR")).isEmpty()) << log.text().toStdString();
}

TEST_F(AlertTrackerTest, AStoredCallIsEscalatedWithItsWholeRecordReadBackFromTheHistory)
{
    testing::SmtpServer server;
    ASSERT_NE(server.port(), 0);
    NotificationSettings mail = escalating_to(server);
    settings->replace(mail);

    EventRecord event;
    event.received_at = QStringLiteral("2025-03-04 02:05:09 PM");
    event.user_extension = QStringLiteral("201");
    event.location = QStringLiteral("Main Lobby");
    // A character outside the basic plane and 100,000 more make any cut or damaged copy show up as
    // a difference in the mail body.
    event.raw_message = QStringLiteral("CALL: 911 dialled \U0001F6A8 ") + QString(100000, QLatin1Char('r'));
    // Unlike the calls made by open(), this one has a real row, so its id leads to a record the
    // escalation can read back.
    const qint64 id = database->insert(event);
    tracker->window_opened(tracker->alert_opened(id, event));
    // The name in effect when the escalation goes out, as before.
    mail.customer_name = QStringLiteral("Acme North");
    settings->replace(mail);
    at_second(61);

    ASSERT_TRUE(testing::wait_until([&] { return server.messages().size() >= 1; }, 30s));
    const testing::ReceivedMessage message = testing::parse_received_message(server.messages().first());
    const EscalationEmail expected = escalation_email(event, mail, 1);
    EXPECT_EQ(message.subject, expected.subject);
    // Mail lines travel with CRLF endings and the received body has one more at its end, so the
    // expected text is converted before comparing. The copy is needed because replace() changes
    // the string it is called on and expected is const.
    EXPECT_EQ(message.body,
              QString(expected.body).replace(QLatin1String("\n"), QLatin1String("\r\n")) + QStringLiteral("\r\n"));
    EXPECT_TRUE(log.messages(QStringLiteral("WARNING")).isEmpty()) << log.text().toStdString();
}

TEST_F(AlertTrackerTest, AnUnacknowledgedAlertIsEscalatedOnceThroughTheRealServer)
{
    testing::SmtpServer server;
    ASSERT_NE(server.port(), 0);
    NotificationSettings mail = escalating_to(server);
    settings->replace(mail);

    open(1);
    const quint64 answered = open(2);
    at_second(59);
    // Acknowledged one second before it falls due, so only call 1 is escalated at 61 s; the look
    // at 200 s must not send it a second time.
    acknowledge(answered);
    at_second(61);
    at_second(200);
    ASSERT_TRUE(testing::wait_until([&] { return server.messages().size() >= 1; }, 30s));
    const testing::ReceivedMessage message = testing::parse_received_message(server.messages().first());
    EXPECT_EQ(message.subject, QStringLiteral("UNACKNOWLEDGED 911 EMERGENCY CALL ALERT - Acme - Extension 201"));
    EXPECT_TRUE(message.body.contains(QStringLiteral("not been acknowledged after 1 minute.")));

    // An alert still open when the program closes is never escalated.
    clock_ms = 0;
    open(3);
    tracker->forget_all();
    at_second(600);
    ASSERT_TRUE(testing::wait_until(
        [&] {
            return log.messages(QStringLiteral("INFO"))
                .contains(QStringLiteral("Escalation email sent id=1 after 1 min"));
        },
        30s));
    // An unwanted mail can only be noticed by giving it time to arrive. Counting sessions as well
    // as messages also catches a connection that delivered nothing.
    QTest::qWait(500);
    EXPECT_EQ(server.messages().size(), 1);
    EXPECT_EQ(server.sessions().size(), 1);
}

// An escalation that failed once waits a while for its second attempt: acknowledged meanwhile, the call is
// answered and the list must not be told otherwise.
TEST_F(AlertTrackerTest, AnEscalationRetryIsNotSentOnceTheAlertIsAcknowledged)
{
    testing::SmtpFaultServer server(testing::SmtpFaultServer::Mode::refuse_first);
    ASSERT_NE(server.port(), 0);
    AlertTrackerHooks hooks;
    hooks.monotonic_ms = [this] { return clock_ms; };
    hooks.ring = [this] { ++rings; };
    // The hooks are handed over at construction, so changing the delay takes a new tracker. The
    // test clock stays at 61 s afterwards, which shows that this delay runs in real time: 1.5 s in
    // which to acknowledge between the failed attempt and the next.
    hooks.smtp_options.escalation_retry_delay_ms = 1500;
    tracker = std::make_unique<AlertTracker>(settings, database->path(), hooks);
    NotificationSettings mail;
    mail.customer_name = QStringLiteral("Acme");
    mail.smtp_server = QStringLiteral("localhost");
    mail.smtp_port = server.port();
    mail.security = QStringLiteral("None");
    mail.sender_email = QStringLiteral("alerts@olvane.test");
    mail.password = QStringLiteral("Escalation-Pass-9");
    mail.recipients = QStringLiteral("ops@site.test");
    mail.alerting.escalation_email = true;
    mail.alerting.escalation_minutes = 1;
    mail.alerting.escalation_recipients = QStringLiteral("boss@site.test");
    settings->replace(mail);

    const quint64 window = open(1);
    at_second(61);
    // The acknowledgement must fall between the two attempts, so it waits for the first failure to
    // be logged. The text is searched at any level, since a failure with an attempt still to come
    // is not an ERROR, as the last check confirms.
    ASSERT_TRUE(
        testing::wait_until([&] { return log.text().contains(QStringLiteral("Escalation email failed id=1: ")); }, 20s))
        << log.text().toStdString();
    acknowledge(window);
    ASSERT_TRUE(testing::wait_until(
        [&] {
            return log.messages(QStringLiteral("INFO"))
                .contains(
                    QStringLiteral("Escalation email id=1 not sent: the alert was acknowledged before the attempt"));
        },
        20s))
        << log.text().toStdString();
    EXPECT_EQ(server.sessions().size(), 1) << "only the refused first attempt";
    EXPECT_TRUE(log.messages(QStringLiteral("ERROR")).isEmpty()) << log.text().toStdString();
}

// While it lives, no new thread can be started: the address space is capped just above what is in use, and
// live threads hold every stack the C library keeps for reuse.
class NoNewThreads
{
public:
    NoNewThreads()
    {
        // Stacks of finished threads may be reused without mapping new memory, which the cap would
        // not stop. Each holder blocks until released and so keeps its stack occupied.
        for (int i = 0; i < 16; ++i)
            holders_.emplace_back([this] {
                std::unique_lock lock(mutex_);
                released_.wait(lock, [this] { return release_; });
            });
        getrlimit(RLIMIT_AS, &before_);
        std::ifstream status("/proc/self/status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("VmSize:", 0) == 0)
                in_use_ = std::stoull(line.substr(7)) * 1024;
        rlimit capped = before_;
        // The 4 MiB left over serve small allocations but not a usual 8 MiB thread stack. Only the
        // soft limit is lowered, so the process may raise it again without privileges.
        capped.rlim_cur = in_use_ + 4 * 1024 * 1024;
        // Stays false when VmSize was not found or the limit was refused; the test asserts on it,
        // since without the cap it would prove nothing.
        capped_ = in_use_ > 0 && setrlimit(RLIMIT_AS, &capped) == 0;
    }
    ~NoNewThreads()
    {
        // The limit is lifted first, so that waking and joining the holders does not run short of
        // memory.
        setrlimit(RLIMIT_AS, &before_);
        {
            // The flag changes under the mutex, so a holder cannot check it, miss the notification
            // and then sleep for good. The joins must finish before the mutex and condition
            // variable are destroyed.
            std::lock_guard lock(mutex_);
            release_ = true;
        }
        released_.notify_all();
        for (std::thread& holder : holders_)
            holder.join();
    }
    NoNewThreads(const NoNewThreads&) = delete;
    NoNewThreads& operator=(const NoNewThreads&) = delete;
    bool capped() const { return capped_; }

private:
    std::mutex mutex_;
    std::condition_variable released_;
    bool release_ = false;
    std::vector<std::thread> holders_;
    rlimit before_{};
    unsigned long long in_use_ = 0;
    bool capped_ = false;
};

// A call whose escalation finds no thread to send it is not skipped: the failure is logged and the next
// look sends it.
TEST_F(AlertTrackerTest, AnEscalationThatFindsNoThreadIsTriedAgainAtTheNextLook)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // GCC announces its sanitizers through these macros, while Clang is asked through
    // __has_feature, hence the second branch.
    GTEST_SKIP() << "a sanitizer's own mappings need the address space the test caps";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
    GTEST_SKIP() << "a sanitizer's own mappings need the address space the test caps";
#endif
#endif
    testing::SmtpServer server;
    ASSERT_NE(server.port(), 0);
    settings->replace(escalating_to(server));
    // Opened before the cap, so that the tick is what meets the lack of threads. The inner scope
    // then restores the limit before the next look.
    open(1);
    {
        NoNewThreads no_threads;
        ASSERT_TRUE(no_threads.capped());
        clock_ms = 61'000;
        EXPECT_NO_THROW(tracker->tick());
    }
    EXPECT_EQ(log.messages(QStringLiteral("ERROR")).count(QStringLiteral("Escalation email failed id=1")), 1)
        << log.text().toStdString();
    // One second later is enough: the failed start did not mark the call as escalated, so the next
    // tick takes it up again.
    at_second(62);
    ASSERT_TRUE(testing::wait_until([&] { return server.messages().size() >= 1; }, 30s));
    EXPECT_EQ(testing::parse_received_message(server.messages().first()).subject,
              QStringLiteral("UNACKNOWLEDGED 911 EMERGENCY CALL ALERT - Acme - Extension 201"));
}

// A waiting call pushed off the waiting list by newer ones is still unacknowledged: it is escalated in its time,
// and only the operator's closing of the list, having seen the count, ends it.
TEST_F(AlertTrackerTest, ACallNoLongerListedIsStillEscalatedUntilItsCountIsSeen)
{
    testing::SmtpServer server;
    ASSERT_NE(server.port(), 0);
    settings->replace(escalating_to(server));
    EventRecord event;
    event.received_at = QStringLiteral("2025-03-04 02:05:09 PM");
    event.user_extension = QStringLiteral("201");
    event.raw_message = QStringLiteral("CALL: 911 dialled");
    const quint64 key = tracker->alert_opened(database->insert(event), event);
    // Taken off the list without a window ever having been opened for it; the call still counts as
    // unacknowledged and keeps its due time of 60 s.
    tracker->unlisted(key);
    EXPECT_EQ(tracker->unacknowledged_count(), 1);
    at_second(61);
    ASSERT_TRUE(testing::wait_until([&] { return server.messages().size() >= 1; }, 30s));
    EXPECT_EQ(testing::parse_received_message(server.messages().first()).subject,
              QStringLiteral("UNACKNOWLEDGED 911 EMERGENCY CALL ALERT - Acme - Extension 201"));

    // Being escalated did not remove the call from the tracker; this step does, and leaves no
    // alert behind.
    tracker->unlisted_seen();
    EXPECT_EQ(tracker->unacknowledged_count(), 0);
    EXPECT_TRUE(tracker->alerts().empty());
}

} // namespace
} // namespace olvane
