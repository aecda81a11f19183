/*
 * Runs the alert windows, the tracker that counts unacknowledged calls and the screen that joins
 * them, with real widgets, a history file and a local mail server. Tests set clock_ms by hand and
 * call tick(), so repeated alarms and escalation fall due without real waiting; bells are counted
 * in rings. The base fixture ties windows to a tracker itself, while the derived one drives an
 * EventScreen with room for one open window, so further calls queue. Posted Qt events are
 * delivered by the tests where a deletion or the next window depends on them.
 */
#include "alerting/alert_tracker.h"

#include "history/history_database.h"
#include "intake/full_test.h"
#include "notify/notification_settings.h"
#include "tests/support/log_capture.h"
#include "tests/support/mail_settings.h"
#include "tests/support/smtp_server.h"
#include "tests/support/temp_folder.h"
#include "tests/support/wait_until.h"
#include "tests/ui/recording_dialogs.h"
#include "ui/alert_window.h"
#include "ui/alert_window_keys.h"
#include "ui/event_screen.h"
#include "ui/fitted_label.h"
#include "ui/history_tab.h"
#include "ui/monitor_tab.h"
#include "ui/overflow_window.h"

#include <QCoreApplication>
#include <QListWidget>
#include <QPushButton>
#include <QSignalSpy>

#include <gtest/gtest.h>

namespace olvane {
namespace {

using namespace std::chrono_literals;

// Real alert windows over the tracker and a real history file; a clock the test moves and a bell it counts.
class AlertTrackerTest : public ::testing::Test
{
protected:
    AlertTrackerTest()
        : database(std::make_shared<HistoryDatabase>(folder.file(QStringLiteral("history.db")))),
          settings(std::make_shared<SettingsHolder>())
    {
        AlertTrackerHooks hooks;
        hooks.monotonic_ms = [this] { return clock_ms; };
        hooks.ring = [this] { ++rings; };
        tracker = std::make_unique<AlertTracker>(settings, database->path(), hooks);
        keys = std::make_unique<AlertWindowKeys>(*tracker);
    }

    // Changes a copy of the current settings and swaps it in, so the other values stay as they
    // were.
    void set(const std::function<void(AlertingSettings&)>& change)
    {
        NotificationSettings next = *settings->current();
        change(next.alerting);
        settings->replace(next);
    }

    // Shows the window, registers the call with the tracker, then hands the tracker's result and
    // the window to keys, which links the two so that the window's own controls acknowledge the
    // call. The id also sets the extension: 1 gives 201.
    AlertWindow* open(qint64 id)
    {
        EventRecord event;
        event.received_at = QStringLiteral("2025-03-04 02:05:09 PM");
        event.user_extension = QString::number(200 + id);
        event.raw_message = QStringLiteral("CALL: 911 dialled");
        AlertWindow* window = alerts.show_alert(event, QStringLiteral("Acme"));
        keys->follow(tracker->alert_opened(id, event), window);
        return window;
    }

    // Finds the button by its object name, so that name must stay. An object given to
    // deleteLater() dies only when its event is delivered, which the second line does at once;
    // treat the pointer as dangling afterwards.
    static void acknowledge(AlertWindow* window)
    {
        window->findChild<QPushButton*>(QStringLiteral("acknowledge_button"))->click();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    // The order matters: folder comes before database, which needs a path inside it, and keys
    // comes after tracker, which it refers to, so keys is destroyed first.
    testing::TempFolder folder;
    testing::LogCapture log;
    std::shared_ptr<HistoryDatabase> database;
    std::shared_ptr<SettingsHolder> settings;
    AlertWindows alerts;
    std::unique_ptr<AlertTracker> tracker;
    std::unique_ptr<AlertWindowKeys> keys;
    qint64 clock_ms = 0;
    int rings = 0;
};

// Plain SMTP to the test server, escalating after one minute.
NotificationSettings escalating_to(const testing::SmtpServer& server)
{
    NotificationSettings mail = testing::sending_to(server);
    mail.customer_name = QStringLiteral("Acme");
    mail.alerting.escalation_email = true;
    mail.alerting.escalation_minutes = 1;
    mail.alerting.escalation_recipients = QStringLiteral("boss@site.test");
    return mail;
}

// A window's own ACKNOWLEDGE and title bar reach the tracker through the map of windows; a window deleted
// unacknowledged is no longer counted.
TEST_F(AlertTrackerTest, AWindowsButtonAndTitleBarAcknowledgeItsCall)
{
    AlertWindow* by_button = open(1);
    AlertWindow* by_title_bar = open(2);
    AlertWindow* deleted = open(3);
    EXPECT_EQ(tracker->open_count(), 3);
    acknowledge(by_button);
    EXPECT_EQ(tracker->open_count(), 2);
    by_title_bar->close();
    EXPECT_EQ(tracker->open_count(), 1);
    EXPECT_EQ(keys->window(tracker->alerts().begin()->first), deleted);
    delete deleted;
    // The count must drop at once, without a tick; the map is checked for being empty only after
    // one.
    EXPECT_EQ(tracker->unacknowledged_count(), 0);
    tracker->tick();
    EXPECT_TRUE(tracker->alerts().empty());
}

TEST_F(AlertTrackerTest, ShowAllBringsBackEveryOpenAlert)
{
    AlertWindow* first = open(1);
    AlertWindow* second = open(2);
    first->showMinimized();
    second->showMinimized();
    keys->show_all();
    // Qt reports a minimized window as visible, so this check, not isVisible(), shows that the
    // window came back.
    EXPECT_FALSE(first->isMinimized());
    EXPECT_FALSE(second->isMinimized());
    EXPECT_TRUE(first->isVisible() && second->isVisible());
}

// The screen with real pages and a cap of one open window, so calls beyond it wait; the same clock and bell.
class WaitingCallTest : public AlertTrackerTest
{
protected:
    // The base fixture's tracker, windows and keys exist here too but stay idle: the screen has
    // its own tracker, reached through screen->tracker(). Both trackers would ring the same
    // counter, so calls must go to the screen alone for rings to be right.
    WaitingCallTest()
    {
        AlertTrackerHooks hooks;
        hooks.monotonic_ms = [this] { return clock_ms; };
        hooks.ring = [this] { ++rings; };
        screen = std::make_unique<EventScreen>(monitor, history, settings, database->path(), hooks, 1);
    }

    static EventMessage call(int extension)
    {
        EventRecord event;
        event.received_at = QStringLiteral("2025-03-04 02:05:09 PM");
        event.dialed = QStringLiteral("911");
        event.user_name = QStringLiteral("Test Caller");
        event.user_extension = QString::number(extension);
        event.location = QStringLiteral("Room %1").arg(extension);
        event.raw_message = QStringLiteral("CALL: 911 dialled");
        // The extension doubles as the event's id; the escalation test overwrites it with the id
        // of a stored row.
        return {extension, event};
    }

    // Takes the time since the start, not a step: screen_tick(5) sets the clock to 5000 ms, then
    // ticks once.
    void screen_tick(double seconds)
    {
        clock_ms = qint64(seconds * 1000);
        screen->tracker().tick();
    }

    testing::RecordingDialogs dialogs;
    MonitorTab monitor{settings, dialogs, [] { return ListenerStates{}; }, [] { return std::uint16_t(0); }};
    HistoryTab history{database, settings, dialogs};
    std::unique_ptr<EventScreen> screen;
};

TEST_F(WaitingCallTest, AWaitingCallRingsCountsAndShowsItsExtensionAndLocation)
{
    set([](AlertingSettings& a) {
        a.repeat_alarm = true;
        a.repeat_alarm_seconds = 5;
    });
    QSignalSpy changes(&screen->tracker(), &AlertTracker::unacknowledged_changed);
    screen->show_alerts({call(201), call(202), call(203)});
    EXPECT_EQ(changes.size(), 1) << "calls that arrive together are told once";
    ASSERT_EQ(screen->tracker().alerts().size(), 3u);
    EXPECT_EQ(screen->tracker().alerts().begin()->second.event().user_extension, QStringLiteral("201"));
    EXPECT_EQ(screen->alert_windows().open_windows().size(), 1);
    // Two counts share a name: this one is the calls without a window, 202 and 203, while the
    // tracker's below is the calls not yet acknowledged, all three, which is also what the
    // monitor's label shows.
    EXPECT_EQ(screen->alert_windows().waiting_count(), 2);
    EXPECT_EQ(rings, 2) << "the window's bell, and one for the two that wait";
    EXPECT_EQ(screen->tracker().waiting_count(), 3);
    EXPECT_EQ(monitor.waiting_label()->text(), QStringLiteral("3 alerts waiting for acknowledgement"));

    const QListWidget* list = screen->alert_windows().overflow_window()->calls();
    ASSERT_EQ(list->count(), 2);
    // Newest first: 203 came last and is on top, until 204 takes that place below.
    EXPECT_EQ(list->item(0)->text(),
              QStringLiteral("2025-03-04 02:05:09 PM   911   Test Caller   Extension 203   Room 203"));
    EXPECT_TRUE(list->item(1)->text().contains(QStringLiteral("Extension 202   Room 202")));

    screen->show_alert(204, call(204).event);
    EXPECT_EQ(rings, 3) << "a call that waits alone rings alone";
    EXPECT_EQ(list->item(0)->text().contains(QStringLiteral("Extension 204")), true);

    // Repeats ring for waiting calls too, all due together with one bell.
    screen_tick(5);
    // All four calls arrived at 0 with a repeat after 5 s, so this one tick takes the count from 3
    // to 4, not to 7.
    EXPECT_EQ(rings, 4);

    // The open one is acknowledged: the oldest waiting call opens, still counted once.
    acknowledge(screen->alert_windows().open_windows().front());
    // Delivers queued events so that the next window is there before the checks. Of four calls one
    // is gone: 202 is open while 203 and 204 wait, so the tracker counts 3.
    QCoreApplication::processEvents();
    ASSERT_EQ(screen->alert_windows().open_windows().size(), 1);
    EXPECT_EQ(screen->tracker().open_count(), 1);
    EXPECT_EQ(screen->tracker().waiting_count(), 3);
    EXPECT_EQ(monitor.waiting_label()->text(), QStringLiteral("3 alerts waiting for acknowledgement"));
    // Closing everything also drops the calls that never got a window.
    screen->close_all();
    EXPECT_EQ(screen->tracker().waiting_count(), 0);
}

TEST_F(WaitingCallTest, AWaitingCallEscalatesFromItsArrival)
{
    testing::SmtpServer server;
    ASSERT_NE(server.port(), 0);
    settings->replace(escalating_to(server));
    std::vector<EventMessage> calls{call(201), call(202)};
    for (EventMessage& stored : calls)
        stored.id = database->insert(stored.event);
    screen->show_alerts(calls);
    ASSERT_EQ(screen->alert_windows().waiting_count(), 1);
    // Just past the one-minute limit of 60 s. Both calls arrived at 0, so both are due, with a
    // window or without.
    screen_tick(61);

    // Mail arrives in real time, whatever the test clock says, so it is polled for; sorting the
    // subjects makes the order of arrival irrelevant.
    ASSERT_TRUE(testing::wait_until([&] { return server.messages().size() >= 2; }, 30s));
    QStringList subjects;
    for (const QByteArray& raw : server.messages())
        subjects << testing::parse_received_message(raw).subject;
    subjects.sort();
    EXPECT_EQ(subjects,
              (QStringList{QStringLiteral("UNACKNOWLEDGED 911 EMERGENCY CALL ALERT - Acme - Extension 201"),
                           QStringLiteral("UNACKNOWLEDGED 911 EMERGENCY CALL ALERT - Acme - Extension 202")}));
    EXPECT_EQ(screen->alert_windows().waiting_count(), 1) << "escalated, and still waiting for its window";
}

// A full test says it is one, also when its window opens only after waiting; a real call never does.
TEST_F(WaitingCallTest, TestAlertsAreMarkedOnlyWithTheOption)
{
    // Only the raw message makes this a full test; the other fields are those of an ordinary call.
    EventMessage test = call(238);
    test.event.raw_message = QString::fromLatin1(FULL_TEST_RECORD);
    const auto title_and_banner = [](AlertWindow* window) {
        return (window->windowTitle() + QLatin1Char('|') +
                window->findChild<FittedLabel*>(QStringLiteral("alert_banner"))->full_text())
            .toStdString();
    };

    screen->show_alerts({test});
    AlertWindow* unmarked = screen->alert_windows().open_windows().front();
    EXPECT_EQ(title_and_banner(unmarked), std::string("EMERGENCY CALL ALERT|911 EMERGENCY CALL ALERT\nCustomer site"));
    // Frees the only window; otherwise call 201 below would have to wait as well.
    acknowledge(unmarked);
    screen->display_events({test});
    EXPECT_FALSE(monitor.event_text()->toPlainText().contains(QStringLiteral("no emergency")));

    set([](AlertingSettings& a) { a.mark_test_alerts = true; });
    // 201 takes the window, and 238 and 202 wait in that order, so the newest-first list has 202
    // in row 0 and the test in row 1.
    screen->show_alerts({call(201), test, call(202)});
    AlertWindow* real = screen->alert_windows().open_windows().front();
    EXPECT_EQ(title_and_banner(real), std::string("EMERGENCY CALL ALERT|911 EMERGENCY CALL ALERT\nCustomer site"));
    // Its waiting row says so first; a real call's does not.
    const QListWidget* waiting = screen->alert_windows().overflow_window()->calls();
    ASSERT_EQ(waiting->count(), 2);
    EXPECT_TRUE(waiting->item(1)->text().startsWith(QStringLiteral("TEST \u2014 no emergency   2025-03-04")))
        << waiting->item(1)->text().toStdString();
    EXPECT_FALSE(waiting->item(0)->text().contains(QStringLiteral("TEST")));
    acknowledge(real);
    // Lets the longest-waiting call, the test, open in the freed place; 202 follows it the same
    // way.
    QCoreApplication::sendPostedEvents();
    ASSERT_EQ(screen->alert_windows().open_windows().size(), 1);
    AlertWindow* waited = screen->alert_windows().open_windows().front();
    EXPECT_EQ(title_and_banner(waited),
              std::string("TEST \u2014 no emergency|TEST \u2014 no emergency\nCustomer site"));
    // Screen readers use this description, so it must carry the mark too.
    EXPECT_TRUE(
        waited->accessibleDescription().startsWith(QStringLiteral("TEST \u2014 no emergency\nCustomer site\n")));
    acknowledge(waited);
    QCoreApplication::sendPostedEvents();
    EXPECT_EQ(title_and_banner(screen->alert_windows().open_windows().front()),
              std::string("EMERGENCY CALL ALERT|911 EMERGENCY CALL ALERT\nCustomer site"));

    // Removes the entry made while the option was off, so the text holds just the two new ones and
    // a count of 1 shows that 203 is unmarked.
    monitor.clear_display();
    screen->display_events({test, call(203)});
    const QString entries = monitor.event_text()->toPlainText();
    EXPECT_EQ(entries.count(QStringLiteral("TEST \u2014 no emergency")), 1);
    // The mark must be the first line after the rule of 72 equals signs.
    EXPECT_TRUE(entries.contains(QString(72, QLatin1Char('=')) + QStringLiteral("\nTEST \u2014 no emergency\n")));
}

} // namespace
} // namespace olvane
