#include "ui/link_supervisor.h"

#include "app/application.h"
#include "base/ipv4_address.h"
#include "intake/full_test.h"
#include "notify/notification_settings.h"
#include "notify/settings_store.h"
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

constexpr qint64 MINUTE = 60'000;

// The supervisor on a clock and an arrival stamp the test sets.
class LinkSupervisorTest : public ::testing::Test
{
protected:
    LinkSupervisorTest() { hold(supervised(15)); }

    static NotificationSettings supervised(int minutes)
    {
        NotificationSettings settings;
        settings.customer_name = QStringLiteral("Acme Clinic");
        settings.alerting.supervise_link = true;
        settings.alerting.supervise_minutes = minutes;
        return settings;
    }
    void hold(NotificationSettings settings) { settings_->replace(std::move(settings)); }

    LinkSupervisor& supervisor()
    {
        if (!supervisor_) {
            LinkSupervisorHooks hooks;
            hooks.monotonic_ms = [this] { return clock; };
            hooks.last_arrival_ms = [this] { return stamp; };
            hooks.host_name = [] { return QStringLiteral("desk-7"); };
            hooks.ring_trouble = [this] { ++rings; };
            supervisor_ = std::make_unique<LinkSupervisor>(settings_, std::move(hooks));
            spy = std::make_unique<QSignalSpy>(supervisor_.get(), &LinkSupervisor::silence_changed);
        }
        return *supervisor_;
    }
    // Moves the clock on and looks.
    void at(qint64 ms)
    {
        clock = ms;
        supervisor().check();
    }
    QList<int> signals_seen() const
    {
        QList<int> seen;
        for (const QList<QVariant>& arguments : *spy)
            seen << arguments.at(0).toInt();
        return seen;
    }

    testing::LogCapture log;
    std::shared_ptr<SettingsHolder> settings_ = std::make_shared<SettingsHolder>();
    qint64 clock = 1'000'000;
    qint64 stamp = 0;
    int rings = 0;
    std::unique_ptr<LinkSupervisor> supervisor_;
    std::unique_ptr<QSignalSpy> spy;
};

TEST_F(LinkSupervisorTest, SilenceIsRaisedAtTheSetMinutesAndEndsWithTheNextRecord)
{
    at(0);
    at(15 * MINUTE - 1000);
    EXPECT_TRUE(signals_seen().isEmpty());
    EXPECT_TRUE(log.messages(QStringLiteral("ERROR")).isEmpty());

    at(15 * MINUTE);
    EXPECT_EQ(signals_seen(), QList<int>{15});
    EXPECT_EQ(supervisor().silent_minutes(), 15);
    EXPECT_EQ(log.messages(QStringLiteral("ERROR")),
              QStringList{QStringLiteral("No records from the phone system for 15 minutes")});
    EXPECT_TRUE(log.text().contains(QStringLiteral("last record received: none since the program started")));
    at(16 * MINUTE + 500);
    at(16 * MINUTE + 900);
    EXPECT_EQ(signals_seen(), (QList<int>{15, 16}));
    EXPECT_EQ(log.messages(QStringLiteral("ERROR")).size(), 1);

    stamp = 1'700'000'000'000;
    at(75 * MINUTE);
    EXPECT_EQ(signals_seen(), (QList<int>{15, 16, 0}));
    EXPECT_EQ(supervisor().silent_minutes(), 0);
    EXPECT_TRUE(log.messages(QStringLiteral("INFO"))
                    .contains(QStringLiteral("Records from the phone system arrive again after 1 h 15 min of silence")))
        << log.text().toStdString();

    // The next silence counts from that record, and names it.
    at(89 * MINUTE);
    EXPECT_EQ(signals_seen().size(), 3);
    at(90 * MINUTE);
    EXPECT_EQ(signals_seen().last(), 15);
    EXPECT_EQ(log.messages(QStringLiteral("ERROR")).size(), 2);
    EXPECT_TRUE(log.text().contains(QStringLiteral("last record received: ") + last_record_text(stamp)));
}

TEST_F(LinkSupervisorTest, RecordsThatKeepComingNeverRaiseIt)
{
    for (qint64 minute = 0; minute < 120; ++minute) {
        stamp = 1'700'000'000'000 + minute;
        at(minute * MINUTE);
    }
    EXPECT_TRUE(signals_seen().isEmpty());
}

TEST_F(LinkSupervisorTest, OffWatchesNothingAndTurningItOffClearsTheWarning)
{
    NotificationSettings off = supervised(15);
    off.alerting.supervise_link = false;
    hold(off);
    at(0);
    at(600 * MINUTE);
    EXPECT_TRUE(signals_seen().isEmpty());

    // Turned on: the silence counts from now, not from the program's start.
    hold(supervised(1));
    at(601 * MINUTE);
    at(601 * MINUTE + MINUTE - 1);
    EXPECT_TRUE(signals_seen().isEmpty());
    at(602 * MINUTE);
    EXPECT_EQ(signals_seen(), QList<int>{1});

    EXPECT_TRUE(supervisor().trouble().latched);
    hold(off);
    at(603 * MINUTE);
    EXPECT_EQ(signals_seen(), (QList<int>{1, 0}));
    EXPECT_FALSE(supervisor().trouble().latched);
    const int rung = rings;
    at(610 * MINUTE);
    EXPECT_EQ(rings, rung);
    EXPECT_TRUE(log.messages(QStringLiteral("INFO")).contains(QStringLiteral("Link supervision turned off")));
}

TEST_F(LinkSupervisorTest, WithAutomaticEmailOneMailGoesForTheSilenceAndOneForTheReturn)
{
    testing::SmtpServer server;
    ASSERT_NE(server.port(), 0);
    NotificationSettings settings = testing::sending_to(server);
    settings.customer_name = QStringLiteral("Acme Clinic");
    settings.auto_send = true;
    settings.alerting.supervise_link = true;
    settings.alerting.supervise_minutes = 5;
    hold(settings);
    stamp = 1'700'000'000'000;
    at(0);
    for (qint64 second = 0; second <= 20 * 60; second += 30)
        at(second * 1000);
    ASSERT_TRUE(testing::wait_until([&] { return server.messages().size() >= 1; }, 30s));
    stamp += 20 * MINUTE;
    at(21 * MINUTE);
    ASSERT_TRUE(testing::wait_until([&] { return server.messages().size() >= 2; }, 30s));
    QThread::msleep(200);
    ASSERT_EQ(server.messages().size(), 2);

    const testing::ReceivedMessage down = testing::parse_received_message(server.messages().at(0));
    EXPECT_EQ(down.subject, QStringLiteral("OLVANE: NO RECORDS FROM THE PHONE SYSTEM - Acme Clinic"));
    EXPECT_TRUE(down.body.contains(QStringLiteral("Customer/site: Acme Clinic"))) << down.body.toStdString();
    EXPECT_TRUE(down.body.contains(QStringLiteral("Last record received: ") + last_record_text(1'700'000'000'000)));
    EXPECT_TRUE(down.body.contains(QStringLiteral("Computer: desk-7")));
    const testing::ReceivedMessage back = testing::parse_received_message(server.messages().at(1));
    EXPECT_EQ(back.subject, QStringLiteral("OLVANE: RECORDS FROM THE PHONE SYSTEM AGAIN - Acme Clinic"));
    EXPECT_TRUE(back.body.contains(QStringLiteral("after 21 min without records."))) << back.body.toStdString();
}

TEST_F(LinkSupervisorTest, TheTroubleRingsOnAfterRecordsReturnUntilItIsAcknowledged)
{
    at(0);
    at(15 * MINUTE);
    ASSERT_TRUE(supervisor().trouble().latched);
    EXPECT_EQ(rings, 1);
    EXPECT_EQ(link_trouble_lines(supervisor().trouble()),
              (QStringList{QStringLiteral("No records from the phone system for 15 minutes; none came since the "
                                          "program started."),
                           QStringLiteral("911 calls may not reach Olvane. Check the phone system's syslog target, "
                                          "the network and the firewall.")}));
    at(15 * MINUTE + LinkSupervisor::TROUBLE_RING_MILLISECONDS - 1000);
    EXPECT_EQ(rings, 1);
    at(15 * MINUTE + LinkSupervisor::TROUBLE_RING_MILLISECONDS);
    EXPECT_EQ(rings, 2);

    // Records return: said, logged as before, and still latched and ringing.
    stamp = 1'700'000'000'000;
    at(20 * MINUTE);
    EXPECT_EQ(supervisor().silent_minutes(), 0);
    EXPECT_TRUE(supervisor().trouble().latched);
    EXPECT_EQ(link_trouble_lines(supervisor().trouble()).value(1),
              QStringLiteral("Records from the phone system arrive again since 2023-11-14 22:13:20, after 20 min "
                             "without records."));
    EXPECT_TRUE(log.messages(QStringLiteral("INFO"))
                    .contains(QStringLiteral("Records from the phone system arrive again after 20 min of silence")));
    const int before = rings;
    at(20 * MINUTE + LinkSupervisor::TROUBLE_RING_MILLISECONDS);
    EXPECT_EQ(rings, before + 1);

    EXPECT_TRUE(supervisor().acknowledge_trouble());
    EXPECT_FALSE(supervisor().trouble().latched);
    EXPECT_TRUE(log.messages(QStringLiteral("INFO")).contains(QStringLiteral("Link trouble acknowledged")));
    at(30 * MINUTE);
    EXPECT_EQ(rings, before + 1);
    EXPECT_FALSE(supervisor().acknowledge_trouble());

    // The next silence raises a new trouble, which names the last record.
    at(35 * MINUTE);
    ASSERT_TRUE(supervisor().trouble().latched);
    EXPECT_EQ(link_trouble_lines(supervisor().trouble()).value(0),
              QStringLiteral("No records from the phone system for 15 minutes; the last came at 2023-11-14 22:13:20."));
}

TEST_F(LinkSupervisorTest, AcknowledgedWhileStillSilentTheDotStaysAmberAndTheBellStops)
{
    hold(supervised(1));
    at(0);
    at(MINUTE);
    EXPECT_EQ(log.messages(QStringLiteral("ERROR")),
              QStringList{QStringLiteral("No records from the phone system for 1 minute")});
    EXPECT_EQ(link_trouble_lines(supervisor().trouble()).value(0),
              QStringLiteral("No records from the phone system for 1 minute; none came since the program started."));
    // A press in the first second was aimed at what was there before.
    clock += LinkSupervisor::TROUBLE_GUARD_MILLISECONDS - 1;
    EXPECT_FALSE(supervisor().acknowledge_trouble());
    clock += 1;
    EXPECT_TRUE(supervisor().acknowledge_trouble());
    EXPECT_TRUE(
        log.messages(QStringLiteral("INFO"))
            .contains(QStringLiteral("Link trouble acknowledged; records from the phone system are still missing")));
    const int rung = rings;
    at(3 * MINUTE);
    EXPECT_EQ(rings, rung);
    EXPECT_EQ(supervisor().silent_minutes(), 3);
    EXPECT_EQ(signals_seen(), (QList<int>{1, 3}));
    EXPECT_FALSE(supervisor().trouble().latched);
}

TEST_F(LinkSupervisorTest, TheTroubleWindowIsOnTopLatchedAndOnlyTheButtonEndsIt)
{
    TroubleAnnunciator annunciator(supervisor());
    at(0);
    EXPECT_EQ(annunciator.window(), nullptr);
    at(15 * MINUTE);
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
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(window.isNull());
    at(20 * MINUTE);
    EXPECT_EQ(rings, rung);
}

TEST(LinkSupervisorTexts, LengthsAndTimesReadAsTheOperatorExpects)
{
    const struct
    {
        qint64 ms;
        const char* text;
    } cases[] = {{0, "less than a minute"}, {59'999, "less than a minute"}, {60'000, "1 min"},
                 {59 * MINUTE, "59 min"},   {60 * MINUTE, "1 h 0 min"},     {1441 * MINUTE, "24 h 1 min"}};
    for (const auto& c : cases)
        EXPECT_EQ(silence_length_text(c.ms), QLatin1String(c.text)) << c.ms;
    // The tests run in UTC.
    EXPECT_EQ(last_record_text(1'700'000'000'000), QStringLiteral("2023-11-14 22:13:20"));
    EXPECT_EQ(last_record_text(0), QStringLiteral("none since the program started"));
}

// The whole program on free ports, its clock in the test's hand: real datagrams and TCP payloads end the
// silence the dot shows, and Diagnostics names the last one only while the link is supervised.
class SupervisedApplication : public ::testing::Test
{
protected:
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
        options.alerting.monotonic_ms = [this] { return clock.load(); };
        options.ring_trouble = [this] { ++trouble_rings; };
        window = new MainWindow();
        app = std::make_unique<OlvaneApplication>(window, options);
        ASSERT_TRUE(run_until([this] {
            return app->listener_states().udp == ListenerState::ready &&
                   app->listener_states().tcp == ListenerState::ready;
        }));
    }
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
        const long long before = routine_count();
        ASSERT_TRUE(testing::send_udp_from(source, app->udp_port(), ROUTINE));
        ASSERT_TRUE(run_until([&] { return routine_count() > before; }));
    }
    void emergency_from(const char* source)
    {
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
    std::atomic<qint64> clock{5'000'000};
    int trouble_rings = 0;
    MainWindow* window = nullptr;
    std::unique_ptr<OlvaneApplication> app;
};

TEST_F(SupervisedApplication, ARoutineDatagramOrATcpPayloadTurnsTheAmberDotGreenAgain)
{
    start(true);
    const QString listening = status();
    EXPECT_TRUE(diagnostics_text(app->diagnostics_source())
                    .endsWith(QStringLiteral("\nLast record received: none since the program started")));
    for (const bool tcp : {false, true}) {
        SCOPED_TRACE(tcp ? "TCP" : "UDP");
        fall_silent();
        EXPECT_EQ(status(), QStringLiteral("No records from the phone system for 15 minutes"));
        EXPECT_EQ(dot(), QStringLiteral("#e0a100"));

        // Routine traffic, which the intake discards, proves the link as well as a call.
        const QByteArray routine = "<30>Jan  1 00:00:00 ipo routine keepalive";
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
    EXPECT_TRUE(text.contains(QStringLiteral("\nLast record received: 20"))) << text.toStdString();
    app->close();
}

TEST_F(SupervisedApplication, OffTheDotStaysGreenAndDiagnosticsHasNoLineForIt)
{
    start(false);
    const QString listening = status();
    fall_silent();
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
        clock += 20'000;
        routine_from("127.0.0.3");
    }
    app->link_supervisor().check();
    EXPECT_EQ(status(), QStringLiteral("No records from the phone system for 15 minutes"));
    ASSERT_NE(trouble_window(), nullptr);
    const QPointer<TroubleWindow> shown = trouble_window();

    // The phone system is back: shown and logged, but the window stays until acknowledged.
    clock += 20'000;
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
    emergency_from("127.0.0.5");
    app->link_supervisor().check();
    EXPECT_EQ(status(), QStringLiteral("No records from the phone system for 15 minutes"));
    routine_from("127.0.0.6");
    ASSERT_TRUE(run_until([&] { return app->link_supervisor().silent_minutes() == 0; }));
    EXPECT_TRUE(app->link_supervisor().trouble().records_back);
    app->close();
}

} // namespace
} // namespace olvane
