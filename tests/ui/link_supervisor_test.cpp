/*
 * Drives link supervision from the user's side: when no records come for the set number of
 * minutes, the status dot turns amber and a trouble window opens that stays until it is
 * acknowledged. The first test works with a supervisor and an annunciator alone; the others run
 * the whole application and send it real UDP and TCP traffic over loopback. Silence is made by
 * moving a clock the tests own, while network arrivals are awaited in real time by run_until(). An
 * application test therefore calls start() first, moves the clock, lets check() run, and then
 * reads the screen, the log or Diagnostics.
 */
#include "alerting/link_supervisor.h"

#include "app/application.h"
#include "base/ipv4_address.h"
#include "intake/full_test.h"
#include "notify/notification_settings.h"
#include "notify/settings_store.h"
#include "tests/alerting/link_supervisor_clock.h"
#include "tests/support/log_capture.h"
#include "tests/support/mail_settings.h"
#include "tests/support/smtp_server.h"
#include "tests/support/syslog_sender.h"
#include "tests/support/temp_folder.h"
#include "tests/support/wait_until.h"
#include "tests/ui/recording_dialogs.h"
#include "ui/diagnostics_window.h"
#include "ui/main_window.h"
#include "ui/message_pump.h"
#include "ui/monitor_tab.h"
#include "ui/trouble_window.h"

#include <QCoreApplication>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QThread>

#include <gtest/gtest.h>

namespace olvane {
namespace {

using namespace std::chrono_literals;

using testing::LinkSupervisorTest;
using testing::MINUTE;

// Follows one trouble through its life: no window at minute 0, a window at 15, updated text at 16,
// records back at 17, then the click, with minute 20 showing that the ringing has stopped.
TEST_F(LinkSupervisorTest, TheTroubleWindowIsOnTopLatchedAndOnlyTheButtonEndsIt)
{
    TroubleAnnunciator annunciator(supervisor());
    at(0);
    EXPECT_EQ(annunciator.window(), nullptr);
    at(15 * MINUTE);
    // A QPointer becomes null when its window is destroyed, which the end of the test uses to
    // prove the deletion.
    const QPointer<TroubleWindow> window = annunciator.window();
    ASSERT_TRUE(window);
    EXPECT_TRUE(window->isVisible());
    EXPECT_TRUE(window->isWindow());
    EXPECT_EQ(window->parentWidget(), nullptr);
    EXPECT_TRUE(window->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    EXPECT_EQ(window->acknowledge_button()->text(), QStringLiteral("Acknowledge Trouble"));
    EXPECT_EQ(window->message_label()->text(), link_trouble_lines(supervisor().trouble()).join(QStringLiteral("\n\n")));

    // The title bar's close is no acknowledgement, and a press at once is taken for a stray one.
    window->close();
    QTest::mouseClick(window->acknowledge_button(), Qt::LeftButton);
    EXPECT_TRUE(window->isVisible());
    at(16 * MINUTE);
    EXPECT_TRUE(
        window->message_label()->text().startsWith(QStringLiteral("No records from the phone system for 16 minutes;")));

    // These milliseconds since 1970 are 2023-11-14 22:13:20 in UTC, the time the message must
    // show. Recovery rewrites the text of the same window and leaves it open.
    stamp = 1'700'000'000'000;
    at(17 * MINUTE);
    EXPECT_EQ(annunciator.window(), window.data());
    EXPECT_TRUE(window->isVisible());
    EXPECT_TRUE(window->message_label()->text().contains(
        QStringLiteral("Records from the phone system arrive again since 2023-11-14 22:13:20")))
        << window->message_label()->text().toStdString();

    const int rung = rings;
    QTest::mouseClick(window->acknowledge_button(), Qt::LeftButton);
    EXPECT_EQ(annunciator.window(), nullptr);
    // The closed window goes through a deferred delete, which Qt carries out from an event loop or
    // on a request like this one; without it the pointer would not yet be null.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(window.isNull());
    at(20 * MINUTE);
    EXPECT_EQ(rings, rung);
}
// The whole program on free ports, its clock in the test's hand: real datagrams and TCP payloads end the
// silence the dot shows, and Diagnostics names the last one only while the link is supervised.
class SupervisedApplication : public ::testing::Test
{
protected:
    // Writes the settings file before the application is built, so the program starts with them.
    // Port 0 lets the system choose free ports, which the tests read back through udp_port() and
    // tcp_port(). Waiting for both listeners keeps a test from sending before the sockets are
    // bound. The helper returns void because the ASSERT macros require it.
    void start(bool supervise, const QString& phone_system_addresses = QString())
    {
        paths = AppPaths::in_folder(folder.path());
        ASSERT_TRUE(DiagnosticLog::instance().reconfigure(paths.log_file));
        NotificationSettings settings;
        settings.alerting.supervise_link = supervise;
        settings.alerting.supervise_minutes = 15;
        settings.alerting.phone_system_addresses = phone_system_addresses;
        write_settings_file(paths.settings_file, settings);
        ApplicationOptions options;
        options.paths = paths;
        options.port = 0;
        options.dialogs = &dialogs;
        // The supervisor reads the fixture's counter through this lambda, so adding to clock is
        // all it takes to make time pass.
        options.alerting.monotonic_ms = [this] { return clock.load(); };
        options.ring_trouble = [this] { ++trouble_rings; };
        window = new MainWindow();
        app = std::make_unique<OlvaneApplication>(window, options);
        ASSERT_TRUE(run_until([this] {
            return app->listener_states().udp == ListenerState::ready &&
                   app->listener_states().tcp == ListenerState::ready;
        }));
    }
    // Does by hand what the running program does on timers: delivers queued messages, checks the
    // link, then tests the condition. The five-second limit is real time and independent of clock.
    // The condition is tried once more after the limit, so a result that came during the last
    // sleep still counts.
    bool run_until(const std::function<bool()>& condition)
    {
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (std::chrono::steady_clock::now() < deadline) {
            app->pump().drain();
            app->link_supervisor().check();
            if (condition())
                return true;
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            QThread::msleep(5);
        }
        return condition();
    }
    QString status() const { return app->monitor_tab()->status_label()->text(); }
    QString dot() const { return app->monitor_tab()->status_dot()->palette().color(QPalette::WindowText).name(); }
    // The jump equals supervise_minutes exactly, so reaching the limit already counts as silence.
    // The check before the jump lets the supervisor see the earlier time first.
    void fall_silent()
    {
        app->link_supervisor().check();
        clock += 15 * MINUTE;
        app->link_supervisor().check();
    }
    long long routine_count() const { return app->diagnostics_source().discarded_messages(); }
    // One datagram from another loopback address; waits until the intake has taken it.
    void routine_from(const char* source)
    {
        // The count is read before sending; read afterwards, it might already include this
        // datagram and the wait would run out.
        const long long before = routine_count();
        ASSERT_TRUE(testing::send_udp_from(source, app->udp_port(), ROUTINE));
        ASSERT_TRUE(run_until([&] { return routine_count() > before; }));
    }
    void emergency_from(const char* source)
    {
        // Waits for the alert tracker rather than the discard counter, because an emergency is not
        // discarded. The call thus has passed through the message pump when this returns.
        const int before = app->alert_tracker().unacknowledged_count();
        ASSERT_TRUE(testing::send_udp_from(source, app->udp_port(), EMERGENCY));
        ASSERT_TRUE(run_until([&] { return app->alert_tracker().unacknowledged_count() > before; }));
    }
    TroubleWindow* trouble_window() const { return app->trouble_annunciator().window(); }
    QString log_text() const { return QString::fromUtf8(testing::read_file(paths.log_file)); }

    static inline const QByteArray ROUTINE = "<30>Jan  1 00:00:00 ipo routine keepalive";
    static inline const QByteArray EMERGENCY = "<134>Emergency call blocked! Location:\"Lobby\" Dialled:911 "
                                               "Usr:201:\"Front Desk\" Extn:201:130:TDM:M1P30";

    testing::TempFolder folder;
    AppPaths paths;
    testing::RecordingDialogs dialogs;
    // In milliseconds. Being atomic, it may be read from another thread while a test advances it.
    std::atomic<qint64> clock{5'000'000};
    int trouble_rings = 0;
    MainWindow* window = nullptr;
    // Declared last so that it is destroyed first: the application holds a pointer to dialogs and
    // lambdas that use clock and trouble_rings.
    std::unique_ptr<OlvaneApplication> app;
};

TEST_F(SupervisedApplication, ARoutineDatagramOrATcpPayloadTurnsTheAmberDotGreenAgain)
{
    start(true);
    // The normal status text is recorded instead of written out, and later comparisons with it
    // mean "back to normal".
    const QString listening = status();
    EXPECT_TRUE(diagnostics_text(app->diagnostics_source())
                    .endsWith(QStringLiteral("\nLast record received: none since the program started")));
    // The second pass starts from the recovery of the first, so it also shows that a link that
    // came back is supervised anew.
    for (const bool tcp : {false, true}) {
        SCOPED_TRACE(tcp ? "TCP" : "UDP");
        fall_silent();
        EXPECT_EQ(status(), QStringLiteral("No records from the phone system for 15 minutes"));
        EXPECT_EQ(dot(), QStringLiteral("#e0a100"));

        // Routine traffic, which the intake discards, proves the link as well as a call.
        const QByteArray routine = "<30>Jan  1 00:00:00 ipo routine keepalive";
        // Opened in both passes, but in the UDP pass nothing is sent over it.
        testing::TcpSender sender(app->tcp_port());
        if (tcp)
            ASSERT_TRUE(sender.send(routine + "\n"));
        else
            ASSERT_TRUE(testing::send_udp(app->udp_port(), routine));
        ASSERT_TRUE(run_until([&] { return status() == listening; })) << status().toStdString();
        EXPECT_EQ(dot(), QStringLiteral("#17a65b"));
    }
    const QString text = diagnostics_text(app->diagnostics_source());
    EXPECT_FALSE(text.contains(QStringLiteral("none since"))) << text.toStdString();
    // The time of arrival comes from the real clock, so just the first two digits of the year are
    // matched.
    EXPECT_TRUE(text.contains(QStringLiteral("\nLast record received: 20"))) << text.toStdString();
    app->close();
}

TEST_F(SupervisedApplication, OffTheDotStaysGreenAndDiagnosticsHasNoLineForIt)
{
    start(false);
    const QString listening = status();
    fall_silent();
    // Silence now totals 1015 minutes, far beyond the 15 in the settings, which have no effect
    // while supervision is off.
    clock += 1000 * MINUTE;
    app->link_supervisor().check();
    EXPECT_EQ(status(), listening);
    EXPECT_EQ(dot(), QStringLiteral("#17a65b"));
    EXPECT_FALSE(diagnostics_text(app->diagnostics_source()).contains(QStringLiteral("Last record")));
    EXPECT_EQ(trouble_window(), nullptr);
    EXPECT_EQ(trouble_rings, 0);
    app->close();
}

TEST_F(SupervisedApplication, AFullTestNeitherEndsTheTroubleNorSaysTheLinkIsBack)
{
    start(true);
    fall_silent();
    ASSERT_NE(trouble_window(), nullptr);
    EXPECT_TRUE(trouble_window()->isVisible());
    EXPECT_GE(trouble_rings, 1);

    auto* run_test = app->monitor_tab()->findChild<QPushButton*>(QStringLiteral("run_full_test_button"));
    ASSERT_NE(run_test, nullptr);
    run_test->click();
    ASSERT_TRUE(run_until([&] { return app->alert_tracker().unacknowledged_count() == 1; }));
    // Two more seconds do not complete another minute, so the status must still say 15.
    clock += 2000;
    app->link_supervisor().check();
    EXPECT_EQ(status(), QStringLiteral("No records from the phone system for 15 minutes"));
    EXPECT_EQ(dot(), QStringLiteral("#e0a100"));
    ASSERT_NE(trouble_window(), nullptr);
    EXPECT_FALSE(app->link_supervisor().trouble().records_back);
    EXPECT_FALSE(log_text().contains(QStringLiteral("arrive again"))) << log_text().toStdString();
    app->close();
}

TEST_F(SupervisedApplication, OnceThePhoneSystemIsKnownAnotherHostKeepsNothingQuiet)
{
    start(true);
    const QString listening = status();
    emergency_from("127.0.0.2");
    // Another device syslogs to this computer every 20 s while the phone system says nothing.
    app->link_supervisor().check();
    for (int i = 0; i < 45; ++i) {
        // 45 steps of 20'000 ms make 900'000 ms, exactly 15 minutes since the emergency call,
        // although the other host was never quiet for longer than 20 s.
        clock += 20'000;
        routine_from("127.0.0.3");
    }
    app->link_supervisor().check();
    EXPECT_EQ(status(), QStringLiteral("No records from the phone system for 15 minutes"));
    ASSERT_NE(trouble_window(), nullptr);
    const QPointer<TroubleWindow> shown = trouble_window();

    // The phone system is back: shown and logged, but the window stays until acknowledged.
    clock += 20'000;
    // The silence has lasted 46 steps, or 920 s, which the log gives as 15 whole minutes.
    routine_from("127.0.0.2");
    ASSERT_TRUE(run_until([&] { return status() == listening; })) << status().toStdString();
    EXPECT_EQ(dot(), QStringLiteral("#17a65b"));
    EXPECT_EQ(trouble_window(), shown.data());
    EXPECT_TRUE(shown->isVisible());
    EXPECT_TRUE(shown->message_label()->text().contains(QStringLiteral("arrive again")))
        << shown->message_label()->text().toStdString();
    EXPECT_TRUE(log_text().contains(QStringLiteral("Records from the phone system arrive again after 15 min")))
        << log_text().toStdString();

    QTest::mouseClick(shown->acknowledge_button(), Qt::LeftButton);
    EXPECT_EQ(trouble_window(), nullptr);
    const int rung = trouble_rings;
    clock += 60'000;
    app->link_supervisor().check();
    EXPECT_EQ(trouble_rings, rung);
    app->close();
}

TEST_F(SupervisedApplication, NamedAddressesAloneEndTheSilence)
{
    start(true, QStringLiteral("127.0.0.4; 127.0.0.6"));
    fall_silent();
    routine_from("127.0.0.3");
    // An emergency call identified the phone system in the previous test; with addresses named in
    // the settings, one from an unlisted host does not.
    emergency_from("127.0.0.5");
    app->link_supervisor().check();
    EXPECT_EQ(status(), QStringLiteral("No records from the phone system for 15 minutes"));
    // This is the second address of the list, so the entries after the semicolon must count too.
    // The clock has not moved since the silence began to show, so the silent minutes drop to 0.
    routine_from("127.0.0.6");
    ASSERT_TRUE(run_until([&] { return app->link_supervisor().silent_minutes() == 0; }));
    EXPECT_TRUE(app->link_supervisor().trouble().records_back);
    app->close();
}

} // namespace
} // namespace olvane
