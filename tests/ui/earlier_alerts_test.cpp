/*
 * Checks how emergency calls left unacknowledged by an earlier run are brought back as alerts at
 * start. Each test fills a real history file, usually sets the mark from which calls count, and
 * runs the reopening against a real event screen. Hooks replace the date, the journal and the
 * bell, and the tracker's clock moves only when a test sets it. The results are read from the
 * tracker, the windows, the monitor text, the log and, for escalation, a local mail server. The
 * mark must be set before the calls are stored, or they lie before it and stay closed.
 */
#include "alerting/earlier_alerts.h"

#include "history/alert_acknowledgements.h"
#include "history/history_database.h"
#include "history/unacknowledged_calls.h"
#include "intake/full_test.h"
#include "notify/notification_settings.h"
#include "tests/support/log_capture.h"
#include "tests/support/mail_settings.h"
#include "tests/support/smtp_server.h"
#include "tests/support/temp_folder.h"
#include "tests/support/wait_until.h"
#include "tests/ui/recording_dialogs.h"
#include "ui/alert_window.h"
#include "ui/event_screen.h"
#include "ui/fitted_label.h"
#include "ui/history_tab.h"
#include "ui/monitor_tab.h"
#include "ui/overflow_window.h"

#include <QCoreApplication>
#include <QListWidget>
#include <QPushButton>
#include <QThread>

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace olvane {
namespace {

using namespace std::chrono_literals;

// The fixed present of these tests. The default call time in store is 2 PM, one hour earlier.
const QDateTime NOW(QDate(2025, 3, 5), QTime(15, 0, 0));

// The screen over a real history file with a cap of two open windows, a counted bell, and a journal the
// test stands in for.
class EarlierAlertsTest : public ::testing::Test
{
protected:
    // The database is opened inside folder, which is declared first and therefore exists by then.
    EarlierAlertsTest()
        : database(std::make_shared<HistoryDatabase>(folder.file(QStringLiteral("history.db")))),
          settings(std::make_shared<SettingsHolder>())
    {
        // Recording and reopening are switched on before the screen is built, so it starts with
        // both options in force.
        NotificationSettings on;
        on.customer_name = QStringLiteral("Acme");
        on.alerting.record_acknowledgements = true;
        on.alerting.reopen_alerts = true;
        settings->replace(on);
        AlertTrackerHooks hooks;
        // Reads the field on every call, so a test moves the tracker's time by assigning clock_ms
        // and no real waiting is needed.
        hooks.monotonic_ms = [this] { return clock_ms; };
        hooks.ring = [this] { ++rings; };
        // The final 2 is the cap on open windows: a third alert has to go to the waiting list.
        screen = std::make_unique<EventScreen>(monitor, history, settings, database->path(), hooks, 2);
        create_acknowledgement_table(database->path());
    }

    // Returns the new row's id, which the acknowledgements, the journal hook and the mark refer
    // to. The extension also goes into the location and the raw text, so a call can be recognised
    // wherever it is shown.
    qint64 store(int extension, const char* received_at = "2025-03-05 02:00:00 PM")
    {
        EventRecord event;
        event.received_at = QString::fromLatin1(received_at);
        event.dialed = QStringLiteral("911");
        event.user_name = QStringLiteral("Caller");
        event.user_extension = QString::number(extension);
        event.location = QStringLiteral("Room %1").arg(extension);
        event.raw_message = QStringLiteral("CALL: 911 dialled from %1").arg(extension);
        return database->insert(event);
    }

    // Starts the reopening and runs the event loop until it is finished.
    void reopen(EarlierAlertsHooks hooks = {})
    {
        // The date and the poll interval are overwritten even if the caller set them; the other
        // hooks are kept.
        hooks.now = [] { return NOW; };
        hooks.poll_ms = 5;
        if (!hooks.take_replayed)
            hooks.take_replayed = [](std::vector<qint64>&) { return true; };
        earlier = std::make_unique<EarlierAlerts>(*screen, database->path(), hooks);
        earlier->start();
        // The result is not checked here: after a timeout the tests go on and fail on their own
        // expectations.
        run_until([&] { return earlier->finished(); });
    }

    // Handles events in short turns until the condition holds or ten seconds have passed. The
    // condition is tested once more at the end, so false means that it still did not hold.
    bool run_until(const std::function<bool()>& condition)
    {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!condition() && std::chrono::steady_clock::now() < deadline) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            QThread::msleep(2);
        }
        return condition();
    }

    // Lists the extensions in the tracker's own order, and checks on the way that every alert is
    // marked as coming from an earlier run.
    std::vector<QString> extensions_followed() const
    {
        std::vector<QString> found;
        for (const auto& [key, alert] : screen->tracker().alerts()) {
            EXPECT_TRUE(alert.earlier_run);
            found.push_back(alert.event().user_extension);
        }
        return found;
    }

    // Joins both texts with a bar so that one comparison covers the title and the banner.
    static QString title_and_banner(AlertWindow* window)
    {
        return window->windowTitle() + QLatin1Char('|') +
               window->findChild<FittedLabel*>(QStringLiteral("alert_banner"))->full_text();
    }

    QString monitor_text() const { return monitor.event_text()->toPlainText(); }

    testing::TempFolder folder;
    testing::LogCapture log;
    std::shared_ptr<HistoryDatabase> database;
    std::shared_ptr<SettingsHolder> settings;
    testing::RecordingDialogs dialogs;
    MonitorTab monitor{settings, dialogs, [] { return ListenerStates{}; }, [] { return std::uint16_t(0); }};
    HistoryTab history{database, settings, dialogs};
    // Declared after the tabs it is built on, and before earlier, which works on it. Destruction
    // runs the other way round, so nothing is left using an object already gone.
    std::unique_ptr<EventScreen> screen;
    std::unique_ptr<EarlierAlerts> earlier;
    qint64 clock_ms = 0;
    int rings = 0;
};

TEST_F(EarlierAlertsTest, TheUnacknowledgedCallsOpenMarkedThroughTheWaitingListWithOneBell)
{
    mark_reopen_start(database->path(), false);
    const qint64 first = store(201);
    store(202);
    const qint64 acknowledged = store(203);
    store(204, "2025-03-04 02:00:00 PM"); // a day and an hour ago
    store(205);
    EventRecord test;
    // A full test record is no emergency call: it lies after the mark and is not acknowledged, and
    // still must not come back.
    test.received_at = QStringLiteral("2025-03-05 02:30:00 PM");
    test.raw_message = QString::fromLatin1(FULL_TEST_RECORD);
    database->insert(test);
    record_acknowledgement(database->path(), acknowledged, QStringLiteral("2025-03-05 02:01:00 PM"));

    reopen();
    EXPECT_EQ(rings, 1) << "one bell for all of them";
    // Of six rows three remain: 203 is acknowledged, 204 is 25 hours old and the last is the test
    // record.
    EXPECT_EQ(extensions_followed(),
              (std::vector<QString>{QStringLiteral("201"), QStringLiteral("202"), QStringLiteral("205")}));
    const QList<AlertWindow*> open = screen->alert_windows().open_windows();
    ASSERT_EQ(open.size(), 2);
    EXPECT_EQ(title_and_banner(open.front()), QStringLiteral("EMERGENCY CALL ALERT \u2014 from an earlier run|911 "
                                                             "EMERGENCY CALL ALERT\nfrom an earlier run\nAcme"));
    EXPECT_EQ(screen->alert_windows().waiting_count(), 1);
    // With two windows open, the third call is the first entry of the waiting list.
    EXPECT_TRUE(
        screen->alert_windows().overflow_window()->calls()->item(0)->text().contains(QStringLiteral("Extension 205")));

    const QString text = monitor_text();
    EXPECT_EQ(text.count(QStringLiteral("\nFrom an earlier run, not acknowledged\n")), 3) << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("CALL: 911 dialled from 201\n")));
    EXPECT_TRUE(text.endsWith(QStringLiteral("\n3 emergency calls from an earlier run are not acknowledged\n")))
        << text.toStdString();
    EXPECT_EQ(log.messages(QStringLiteral("INFO")),
              QStringList{QStringLiteral("3 emergency calls from an earlier run are not acknowledged")});

    // Acknowledged as any alert is: recorded, and the waiting one opens in its place, marked too.
    open.front()->findChild<QPushButton*>(QStringLiteral("acknowledge_button"))->click();
    // Frees the acknowledged window first, then lets the remaining events run, after which the
    // waiting call must have a window.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
    // The acknowledgement may reach the file a little later than the click, so the test waits for
    // it instead of reading once.
    ASSERT_TRUE(testing::wait_until([&] { return fetch_acknowledgement(database->path(), first).has_value(); }, 10s));
    const QList<AlertWindow*> now_open = screen->alert_windows().open_windows();
    ASSERT_EQ(now_open.size(), 2);
    EXPECT_TRUE(title_and_banner(now_open.back()).startsWith(QStringLiteral("EMERGENCY CALL ALERT \u2014 from")));
    // Three were followed and one is acknowledged; the one that moved from the list to a window
    // still counts.
    EXPECT_EQ(screen->tracker().unacknowledged_count(), 2);
}

TEST_F(EarlierAlertsTest, JournalCallsStoredAfterTheStartReopenOnceAndThisRunsOwnCallsNever)
{
    mark_reopen_start(database->path(), false);
    const qint64 before = store(201);
    qint64 replayed = 0;
    int looks = 0;
    EarlierAlertsHooks hooks;
    hooks.take_replayed = [&](std::vector<qint64>& ids) {
        // The ids are handed over at the second look and the journal reports its end at the third,
        // so the reopening has to keep asking in between.
        if (++looks == 2) {
            // While the journal is read, this run's own call is stored beside the journal's.
            store(301);
            replayed = store(202);
            ids.push_back(replayed);
            // This call is in history from before the start and is now named by the journal as
            // well, yet it may appear only once.
            ids.push_back(before);
        }
        return looks >= 3;
    };
    reopen(hooks);
    // Call 301 is in the same file but was never handed over as replayed, so it is left out.
    EXPECT_EQ(extensions_followed(), (std::vector<QString>{QStringLiteral("201"), QStringLiteral("202")}));
    EXPECT_EQ(rings, 1);
    EXPECT_TRUE(monitor_text().endsWith(QStringLiteral("\n2 emergency calls from an earlier run are not "
                                                       "acknowledged\n")));
}

TEST_F(EarlierAlertsTest, AJournalReadLateFollowsWithItsOwnBellAndCount)
{
    mark_reopen_start(database->path(), false);
    store(201);
    bool journal_done = false;
    qint64 replayed = 0;
    EarlierAlertsHooks hooks;
    // After 20 ms the reopening stops holding back the calls it already has, although the journal
    // is not finished.
    hooks.journal_wait_ms = 20;
    hooks.take_replayed = [&](std::vector<qint64>& ids) {
        // The second condition makes sure the call is stored and handed over once, however many
        // looks follow.
        if (journal_done && replayed == 0) {
            replayed = store(202);
            ids.push_back(replayed);
        }
        return journal_done;
    };
    hooks.now = [] { return NOW; };
    hooks.poll_ms = 5;
    // Started by hand because reopen would wait for the finish, and this test has to act between
    // the first batch and the end of the journal.
    earlier = std::make_unique<EarlierAlerts>(*screen, database->path(), hooks);
    earlier->start();
    ASSERT_TRUE(run_until([&] { return screen->tracker().alerts().size() == 1; }));
    EXPECT_EQ(rings, 1);
    journal_done = true;
    ASSERT_TRUE(run_until([&] { return earlier->finished(); }));
    EXPECT_EQ(extensions_followed(), (std::vector<QString>{QStringLiteral("201"), QStringLiteral("202")}));
    EXPECT_EQ(rings, 2);
    // The message appears twice because each batch counts its own calls: one and one, not one and
    // then two.
    EXPECT_EQ(log.messages(QStringLiteral("INFO")),
              (QStringList{QStringLiteral("1 emergency call from an earlier run is not acknowledged"),
                           QStringLiteral("1 emergency call from an earlier run is not acknowledged")}));
}

TEST_F(EarlierAlertsTest, BeyondTheLimitTheOlderCallsAreCountedAndLogged)
{
    mark_reopen_start(database->path(), false);
    for (int extension = 201; extension <= 205; ++extension)
        store(extension);
    EarlierAlertsHooks hooks;
    // Of the five calls the newest three, 203 to 205, are reopened, and 5 - 3 = 2 are only
    // counted.
    hooks.max_reopened = 3;
    reopen(hooks);
    EXPECT_EQ(extensions_followed(),
              (std::vector<QString>{QStringLiteral("203"), QStringLiteral("204"), QStringLiteral("205")}));
    const QString note =
        QStringLiteral("5 emergency calls from an earlier run are not acknowledged; the newest 3 are shown again, "
                       "the other 2 are in History");
    EXPECT_TRUE(monitor_text().endsWith(note + QLatin1Char('\n')));
    EXPECT_EQ(log.messages(QStringLiteral("INFO")), QStringList{note});
    // The calls left out also get a warning of their own beside the information line, so they show
    // up for someone who reads warnings alone.
    EXPECT_EQ(log.messages(QStringLiteral("WARNING")),
              QStringList{QStringLiteral("2 emergency calls from an earlier run that are not acknowledged were not "
                                         "shown again (only the newest 3 are); they are in History")});
}

// A call that waited through the downtime is not escalated the moment it reopens: its wait counts from then.
TEST_F(EarlierAlertsTest, TheRepeatAndTheEscalationCountFromTheReopening)
{
    testing::SmtpServer server;
    ASSERT_NE(server.port(), 0);
    NotificationSettings mail = testing::sending_to(server);
    mail.customer_name = QStringLiteral("Acme");
    // replace swaps the whole settings object, so the fixture's recording and reopening options
    // are carried over first.
    mail.alerting = settings->current()->alerting;
    mail.alerting.repeat_alarm = true;
    mail.alerting.repeat_alarm_seconds = 5;
    mail.alerting.escalation_email = true;
    mail.alerting.escalation_minutes = 1;
    mail.alerting.escalation_recipients = QStringLiteral("boss@site.test");
    settings->replace(mail);
    mark_reopen_start(database->path(), false);
    store(201, "2025-03-05 03:00:00 AM"); // twelve hours before
    // The clock starts an hour in. A wait counted from zero, or from the time of the call, would
    // be past the one-minute limit at once.
    clock_ms = 3'600'000;
    reopen();
    ASSERT_EQ(screen->tracker().alerts().size(), 1u);
    // A reference, so the checks below see what each tick changes in the tracker's own entry.
    const AlertTracker::Alert& alert = screen->tracker().alerts().begin()->second;
    // Sets the clock to the given number of seconds after the reopening and ticks once, so each
    // limit is tested just before and exactly when it is reached: 4 and 5 for the bell, 59 and 60
    // for the escalation.
    const auto at_second = [&](int seconds) {
        clock_ms = 3'600'000 + qint64(seconds) * 1000;
        screen->tracker().tick();
    };
    at_second(4);
    EXPECT_EQ(rings, 1);
    EXPECT_FALSE(alert.escalated);
    at_second(5);
    EXPECT_EQ(rings, 2);
    at_second(59);
    EXPECT_FALSE(alert.escalated);
    at_second(60);
    EXPECT_TRUE(alert.escalated);
    // The mail goes out over a real connection and takes real time, unlike the ticks.
    ASSERT_TRUE(testing::wait_until([&] { return !server.messages().isEmpty(); }, 30s));
    EXPECT_EQ(testing::parse_received_message(server.messages().front()).subject,
              QStringLiteral("UNACKNOWLEDGED 911 EMERGENCY CALL ALERT - Acme - Extension 201"));
}

// Before the option was on an acknowledgement may have left no record: the first start only marks.
TEST_F(EarlierAlertsTest, TheFirstStartWithTheOptionMarksWhereItBeginsAndReopensNothing)
{
    store(201);
    const qint64 last = store(202);
    // No mark was set before, so this start only writes one. Both stored calls lie before it and
    // stay closed.
    reopen();
    EXPECT_TRUE(screen->tracker().alerts().empty());
    EXPECT_EQ(rings, 0);
    EXPECT_EQ(monitor_text(), waiting_text());
    // The mark is the id after the newest stored call, so the next call stored is the first that
    // can be reopened.
    EXPECT_EQ(fetch_reopen_start(database->path()), last + 1);
    EXPECT_EQ(log.messages(QStringLiteral("INFO")),
              QStringList{QStringLiteral("Alerts not acknowledged are reopened at start from now on; none from "
                                         "before")});
}

} // namespace
} // namespace olvane
