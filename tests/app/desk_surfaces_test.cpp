/*
 * Runs the whole application against a sound server and a notification server started by the test,
 * and checks what each of them receives when an alert is shown. A test first sets its hooks and
 * options, then calls start(), which writes the settings file and builds the window and the
 * application on top of it. From there pump_until() drains the message pump and runs Qt events on
 * the test's own thread until a condition holds. Time for the repeated alarm comes from a counter
 * that the test moves by hand.
 */
#include "app/application.h"

#include "alerting/alert_tracker.h"
#include "base/diagnostic_log.h"
#include "notify/settings_store.h"
#include "tests/support/fake_notification_server.h"
#include "tests/support/pulse_server.h"
#include "tests/support/temp_folder.h"
#include "tests/ui/recording_dialogs.h"
#include "ui/alarm_speaker.h"
#include "ui/alert_window.h"
#include "ui/diagnostics_window.h"
#include "ui/main_window.h"
#include "ui/message_pump.h"

#include <QApplication>
#include <QJsonArray>
#include <QThread>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>

namespace olvane {
namespace {

// The program with the sound and notification options, against a sound server and a notification server of
// the test's own.
class DeskSurfaces : public ::testing::Test
{
protected:
    void SetUp() override
    {
        paths = AppPaths::in_folder(folder.path());
        ASSERT_TRUE(DiagnosticLog::instance().reconfigure(paths.log_file));
        // The lambda reads clock_ms at each call, so adding to the field moves the tracker's time
        // even after start() has copied the hooks.
        alerting.monotonic_ms = [this] { return clock_ms; };
    }

    // Hooks such as alerting.ring must be set before this call, because the application gets a
    // copy of them here.
    void start(const AlertingSettings& options)
    {
        NotificationSettings settings;
        settings.customer_name = QStringLiteral("Acme Clinic");
        settings.alerting = options;
        // The options reach the application only through this file, so it has to be written before
        // the application is built.
        write_settings_file(paths.settings_file, settings);
        ApplicationOptions application;
        application.paths = paths;
        application.port = 0;
        application.dialogs = &dialogs;
        application.alerting = alerting;
        window = new MainWindow();
        app = std::make_unique<OlvaneApplication>(window, application);
    }

    // Needs start() first, as it uses app. The pump is drained before each check so that the
    // condition sees results already queued. After the deadline the condition is tested one last
    // time, so even a wait of zero seconds evaluates it once.
    bool pump_until(const std::function<bool()>& condition, int seconds = 10)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (std::chrono::steady_clock::now() < deadline) {
            app->pump().drain();
            if (condition())
                return true;
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            // Keeps an idle wait from spinning at full processor load.
            QThread::msleep(5);
        }
        return condition();
    }

    static EventRecord call()
    {
        EventRecord event;
        event.received_at = QStringLiteral("2025-03-04 02:05:09 PM");
        event.dialed = QStringLiteral("911");
        // The markup characters are deliberate: the notification test expects them escaped in the
        // body.
        event.user_name = QStringLiteral("<b>Ann & Bo</b>");
        event.user_extension = QStringLiteral("214");
        event.location = QStringLiteral("Ward 3, room 12");
        event.raw_message = QStringLiteral("CALL 911");
        return event;
    }

    QString log() const { return QString::fromUtf8(testing::read_file(paths.log_file)); }

    testing::TempFolder folder;
    AppPaths paths;
    testing::RecordingDialogs dialogs;
    AlertTrackerHooks alerting;
    qint64 clock_ms = 1'000'000;
    MainWindow* window = nullptr;
    // Declared last and so destroyed first, while the dialogs it points to, the clock its hook
    // reads and the folder with its files still exist.
    std::unique_ptr<OlvaneApplication> app;
};

TEST_F(DeskSurfaces, EachAlertAndEachRepeatSoundThroughTheSpeakersBesideTheBell)
{
    testing::PulseServer speakers;
    QString why_not;
    if (!speakers.start(why_not))
        GTEST_SKIP() << why_not.toStdString();
    int bells = 0;
    alerting.ring = [&bells] { ++bells; };
    AlertingSettings options;
    options.alarm_sound = true;
    options.repeat_alarm = true;
    options.repeat_alarm_seconds = 5;
    start(options);
    app->show_alert(1, call());
    EXPECT_EQ(bells, 1);
    // The server's count and the application's own count are both awaited, so the first sound is
    // finished on both sides before the clock moves.
    ASSERT_TRUE(pump_until([&] { return speakers.bursts() == 1 && app->alarm_speaker().played_count() == 1; }))
        << app->alarm_speaker().problem().toStdString();

    // Five seconds is exactly the repeat interval: the clock goes from 1,000,000 to 1,005,000 ms,
    // and the tick called by hand finds the repeat due without a real wait.
    clock_ms += 5'000;
    app->alert_tracker().tick();
    EXPECT_EQ(bells, 2);
    ASSERT_TRUE(pump_until([&] { return speakers.bursts() == 2 && app->alarm_speaker().played_count() == 2; }));

    const QStringList lines = diagnostics_text(app->diagnostics_source()).split(QLatin1Char('\n'));
    // One line more than the 16 expected when both options are off; the extra one is the alarm's
    // result, at index 16.
    ASSERT_EQ(lines.size(), 17);
    EXPECT_TRUE(lines[15].startsWith(QStringLiteral("Sleep lock: ")));
    EXPECT_EQ(lines[16], QStringLiteral("Alarm sound: Played"));
    EXPECT_FALSE(log().contains(QStringLiteral("Alarm sound"))) << log().toStdString();
}

TEST_F(DeskSurfaces, ANewCallIsNotifiedCriticallyRaisedByAClickAndWithdrawnAtTheAcknowledgement)
{
    testing::FakeNotificationServer desktop;
    QString why_not;
    if (!desktop.start(why_not))
        GTEST_SKIP() << why_not.toStdString();
    AlertingSettings options;
    options.desktop_notification = true;
    start(options);
    window->show();
    app->show_alert(7, call());
    ASSERT_EQ(app->alert_windows().open_windows().size(), 1) << "the window stays";
    AlertWindow* alert = app->alert_windows().open_windows().front();

    const std::optional<QJsonObject> shown = desktop.next_report(10'000);
    ASSERT_TRUE(shown.has_value());
    EXPECT_EQ(shown->value(QStringLiteral("call")).toString(), QStringLiteral("notify"));
    EXPECT_EQ(shown->value(QStringLiteral("app")).toString(), QStringLiteral("Olvane"));
    EXPECT_EQ(shown->value(QStringLiteral("summary")).toString(), QStringLiteral("911 EMERGENCY CALL - Acme Clinic"));
    // A server that reads markup shows the caller's name as it is.
    EXPECT_EQ(shown->value(QStringLiteral("body")).toString(),
              QStringLiteral("User: &lt;b&gt;Ann &amp; Bo&lt;/b&gt;\nExtension: 214\nLocation: Ward 3, room 12\n"
                             "Received: 2025-03-04 02:05:09 PM"));
    // In the desktop notification protocol urgency 2 is critical and travels as a byte, and an
    // expiry of 0 means that the notification does not time out.
    EXPECT_EQ(shown->value(QStringLiteral("hints")).toObject().value(QStringLiteral("urgency")).toInt(), 2);
    EXPECT_EQ(shown->value(QStringLiteral("urgency_type")).toString(), QStringLiteral("Byte"));
    EXPECT_EQ(shown->value(QStringLiteral("expire")).toInt(), 0);
    // The action key "default" is the one a click on the notification itself invokes, which the
    // click further down depends on.
    EXPECT_EQ(shown->value(QStringLiteral("actions")).toArray().first().toString(), QStringLiteral("default"));
    const qint64 id = shown->value(QStringLiteral("id")).toInteger();

    // The main window is made active first; otherwise the alert might already be active and the
    // check after the click would prove nothing.
    window->activateWindow();
    ASSERT_TRUE(pump_until([&] { return QApplication::activeWindow() == window; }));
    ASSERT_TRUE(desktop.click(id));
    EXPECT_TRUE(pump_until([&] { return QApplication::activeWindow() == alert; })) << "the click raises the alert";

    // Closing the window stands for the acknowledgement, and the close report must carry the id
    // kept from the notify report.
    alert->close();
    const std::optional<QJsonObject> withdrawn = desktop.next_report(10'000);
    ASSERT_TRUE(withdrawn.has_value());
    EXPECT_EQ(withdrawn->value(QStringLiteral("call")).toString(), QStringLiteral("close"));
    EXPECT_EQ(withdrawn->value(QStringLiteral("id")).toInteger(), id);
    EXPECT_FALSE(log().contains(QStringLiteral("WARNING | MainThread | Desktop"))) << log().toStdString();
}

TEST_F(DeskSurfaces, WithBothOptionsOffNeitherServerHearsAnything)
{
    testing::PulseServer speakers;
    testing::FakeNotificationServer desktop;
    QString why_not;
    // Both servers have to be running, since silence from one that never started would pass the
    // checks below.
    if (!speakers.start(why_not) || !desktop.start(why_not))
        GTEST_SKIP() << why_not.toStdString();
    start(AlertingSettings{});
    app->show_alert(1, call());
    // Waits a full second for a report that must not come, which also gives a stray sound time to
    // arrive before the bursts are counted.
    EXPECT_EQ(desktop.next_report(1'000), std::nullopt);
    EXPECT_EQ(speakers.bursts(), 0);
    EXPECT_EQ(diagnostics_text(app->diagnostics_source()).split(QLatin1Char('\n')).size(), 16);
}

} // namespace
} // namespace olvane
