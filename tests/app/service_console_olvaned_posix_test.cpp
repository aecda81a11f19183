// The desktop program, in this process, as a console of the real olvaned in a process of its own.

#include "app/application.h"

#include "alerting/alert_tracker.h"
#include "base/diagnostic_log.h"
#include "history/alert_acknowledgements.h"
#include "notify/settings_store.h"
#include "platform/service_secret.h"
#include "tests/support/syslog_sender.h"
#include "tests/support/temp_folder.h"
#include "tests/ui/recording_dialogs.h"
#include "ui/alert_window.h"
#include "ui/main_window.h"
#include "ui/message_pump.h"
#include "ui/service_console.h"
#include "ui/settings_tab.h"

#include <QCursor>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QThread>

#include <gtest/gtest.h>

#include <grp.h>
#include <unistd.h>

namespace olvane {
namespace {

// Keeps two separate folders: data belongs to the olvaned process and paths to the desk in this
// process, so a test can tell from the file which side wrote something. They meet at the console
// socket. A test calls start_service() first and then builds app with the same socket path,
// because the application is expected to have its service console as soon as it is constructed.
class DeskOfOlvaned : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The skip returns from SetUp() and the test body does not run, but TearDown() still does,
        // so it has to cope with an app and a service that were never started.
        if (!QFileInfo(QStringLiteral(OLVANED_PATH)).isExecutable())
            GTEST_SKIP() << "build the olvaned target first";
        QCursor::setPos(0, 0);
        data = folder.file(QStringLiteral("state"));
        socket = folder.file(QStringLiteral("console.socket"));
        paths = AppPaths::in_folder(folder.file(QStringLiteral("desk")));
        // Both folders have to exist before the log and the two settings files are written.
        ASSERT_TRUE(QDir().mkpath(data) && QDir().mkpath(paths.app_data_dir));
        ASSERT_TRUE(DiagnosticLog::instance().reconfigure(paths.log_file));
        NotificationSettings settings;
        // The first test waits for an acknowledgement in the service's database, so the service's
        // settings ask for one before it starts.
        settings.alerting.record_acknowledgements = true;
        write_settings_file(AppPaths::in_folder(data).settings_file, settings);
        // The desk's own would record too, were it to record.
        write_settings_file(paths.settings_file, settings);
    }
    // Runs after a failed assertion as well, so each step checks what is still there. The desk
    // goes first, while the service may still be running.
    void TearDown() override
    {
        if (app)
            app->close();
        app.reset();
        // No event loop runs between tests, so deletions posted with deleteLater() would stay
        // queued. A null receiver flushes them for every object.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        // A test that reached terminate() has no process left here. One that failed earlier does,
        // and it is killed and waited for before the temporary folder goes.
        if (service.state() != QProcess::NotRunning) {
            service.kill();
            service.waitForFinished();
        }
    }

    // Returns the UDP port the service listens on, or 0 when it did not start or did not report
    // its ports in time. It asks for port 0 and reads the real numbers from the "ports" file in
    // the data folder, so no fixed port has to be free on the machine.
    quint16 start_service()
    {
        // The desk runs in this very process, so naming the process's effective group as the
        // operators' group needs no group set up beforehand.
        const group* own = getgrgid(getegid());
        service.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        service.start(QStringLiteral(OLVANED_PATH),
                      {QStringLiteral("--data-folder"), data, QStringLiteral("--port"), QStringLiteral("0"),
                       QStringLiteral("--console-socket"), socket, QStringLiteral("--operators-group"),
                       QString::fromLocal8Bit(own->gr_name)});
        if (!service.waitForStarted(5000))
            return 0;
        // The pattern demands both numbers and the closing newline, so a half-written file is read
        // again instead of yielding a cut-off port. "udp=40123 tcp=40124" with its newline gives
        // 40123; without the newline it does not match yet.
        const QRegularExpression line(QStringLiteral("^udp=(\\d+) tcp=(\\d+)\n$"));
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < 20000) {
            const QRegularExpressionMatch match =
                line.match(QString::fromLatin1(testing::read_file(data + QStringLiteral("/ports"))));
            if (match.hasMatch())
                return quint16(match.captured(1).toUInt());
            QThread::msleep(10);
        }
        return 0;
    }

    // Does the work of the application's event loop until the condition holds, so app must exist.
    // The condition is tested before the clock: one that is already true returns without handling
    // an event, and after the last round it gets one more test before false is returned.
    bool spin_until(const std::function<bool()>& condition, int timeout_ms)
    {
        QElapsedTimer clock;
        clock.start();
        while (!condition()) {
            if (clock.elapsed() >= timeout_ms)
                return false;
            app->pump().drain();
            // Handles events for at most 5 ms a round, so a busy queue cannot keep the condition
            // from being tested; the sleep after it keeps an idle wait from taking a whole core.
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            QThread::msleep(1);
        }
        return true;
    }

    int open_alerts() const { return int(app->alert_windows().open_windows().size()); }

    // Members are destroyed in reverse order: app goes before the dialogs it points to, and the
    // folder goes last, after the process that writes into it.
    testing::TempFolder folder;
    QString data;
    QString socket;
    AppPaths paths;
    QProcess service;
    testing::RecordingDialogs dialogs;
    std::unique_ptr<OlvaneApplication> app;
};

TEST_F(DeskOfOlvaned, TheDeskShowsTheServicesCallAcknowledgesItThereAndTurnsRedWhenItStops)
{
    const quint16 port = start_service();
    ASSERT_NE(port, 0);
    ApplicationOptions options;
    options.paths = paths;
    options.dialogs = &dialogs;
    options.alerting.ring = [] {};
    options.ring_trouble = [] {};
    options.console_socket = socket;
    app = std::make_unique<OlvaneApplication>(new MainWindow(), options);
    ASSERT_NE(app->service_console(), nullptr);

    // The datagram goes to the service's port, not to the desk, so the window awaited below can
    // only come from a call passed over the console socket.
    ASSERT_TRUE(testing::send_udp(
        port, "Emergency call blocked! Location:\"Room 12\" Dialled:911 Usr:201:\"Front Desk\" Extn:201:12:TDM:M1P2"));
    ASSERT_TRUE(spin_until([&] { return open_alerts() == 1; }, 1000));
    // The service's history starts empty, so its first call is event 1; the desk tracks the call
    // under that same id.
    EXPECT_TRUE(app->alert_tracker().holds_event(1));
    AlertWindow* alert = app->alert_windows().open_windows().front();
    // The click follows at once, so the guard time is set to zero first.
    alert->set_press_guard_ms(0);
    alert->findChild<QPushButton*>(QStringLiteral("acknowledge_button"))->click();
    const QString history = AppPaths::in_folder(data).database_file;
    // The acknowledgement has to cross to the other process and reach its database, so the file is
    // polled for up to five seconds instead of being read once.
    EXPECT_TRUE(spin_until([&] { return fetch_acknowledgement(history, 1, 100).has_value(); }, 5000));
    // Not in the desk's own history: it has none.
    EXPECT_FALSE(QFileInfo::exists(paths.database_file));

    service.terminate();
    ASSERT_TRUE(service.waitForFinished(20000));
    // The desk notices the lost connection only while its events are handled. The window may not
    // have been created yet, hence the null test before isVisible().
    EXPECT_TRUE(spin_until(
        [&] { return app->service_console()->down_window() && app->service_console()->down_window()->isVisible(); },
        2000));
}

// The Settings tab of a console is the service's: shown without its password, applied and kept by the service
// (a new password only when one is typed), never in this desk's own file; with the service gone, Save says so.
TEST_F(DeskOfOlvaned, TheSettingsTabEditsTheServicesSettings)
{
    // The two sides get different names and mail servers, so the text in the tab shows whose
    // settings were loaded: "Service Site" from the service, "Desk Site" from the desk's own file.
    const AppPaths service_paths = AppPaths::in_folder(data);
    NotificationSettings at_service;
    at_service.customer_name = QStringLiteral("Service Site");
    at_service.smtp_server = QStringLiteral("mail.service.test");
    at_service.recipients = QStringLiteral("night@site.test");
    at_service.alerting.record_acknowledgements = true;
    // Replaces the file SetUp() wrote, and must do so before start_service().
    write_settings_file(service_paths.settings_file, at_service);
    std::string error;
    ASSERT_TRUE(platform::write_service_secret(data.toStdString(), "Old-Pass", error)) << error;
    NotificationSettings at_desk;
    at_desk.customer_name = QStringLiteral("Desk Site");
    at_desk.smtp_server = QStringLiteral("mail.desk.test");
    write_settings_file(paths.settings_file, at_desk);
    // The exact bytes are kept, so that even a rewrite with equal settings but another layout
    // would be noticed after a save.
    const QByteArray desk_file = testing::read_file(paths.settings_file);

    ASSERT_NE(start_service(), 0);
    ApplicationOptions options;
    options.paths = paths;
    options.dialogs = &dialogs;
    options.alerting.ring = [] {};
    options.ring_trouble = [] {};
    options.console_socket = socket;
    app = std::make_unique<OlvaneApplication>(new MainWindow(), options);
    ASSERT_NE(app->service_console(), nullptr);
    SettingsTab* tab = app->settings_tab();
    const auto entry = [tab](const char* name) { return tab->findChild<QLineEdit*>(QString::fromLatin1(name)); };
    // The tab is filled once the service's settings have arrived, so its entries are not read
    // before that.
    ASSERT_TRUE(spin_until([&] { return tab->service_settings_shown(); }, 5000));
    EXPECT_EQ(entry("customer_name_entry")->text(), QStringLiteral("Service Site"));
    EXPECT_EQ(entry("smtp_server_entry")->text(), QStringLiteral("mail.service.test"));
    EXPECT_EQ(entry("password_entry")->text(), QString()) << "the service's password is never sent";

    // Reads the stored password afresh on each call. A failed read gives a text such as "(none:
    // reason)", which matches neither expected password and puts the reason into the test's
    // output.
    const auto secret = [&] {
        std::string kept;
        std::string failure;
        return platform::read_service_secret(data.toStdString(), kept, failure) ? kept : "(none: " + failure + ")";
    };
    struct Save
    {
        const char* customer;
        const char* password; // typed, or nothing
        const char* kept;     // the service's password after the save
    };
    // The rows build on each other. The first types "New-Pass" over the stored "Old-Pass"; the
    // second leaves the entry empty and must still find "New-Pass", which shows that an empty
    // entry keeps the password instead of clearing it.
    for (const Save& save : {Save{"Renamed Site", "New-Pass", "New-Pass"}, Save{"Renamed Again", "", "New-Pass"}}) {
        SCOPED_TRACE(save.customer);
        dialogs.boxes.clear();
        entry("customer_name_entry")->setText(QString::fromLatin1(save.customer));
        entry("password_entry")->setText(QString::fromLatin1(save.password));
        tab->save_email_settings();
        // Asserted without spinning: the result must have been shown by the time
        // save_email_settings() returns.
        ASSERT_EQ(dialogs.boxes.size(), 1u);
        EXPECT_EQ(dialogs.boxes[0].kind, testing::RecordingDialogs::Kind::information)
            << dialogs.boxes[0].text.toStdString();
        EXPECT_TRUE(dialogs.boxes[0].text.endsWith(QStringLiteral("Protected site: ") + QLatin1String(save.customer)))
            << dialogs.boxes[0].text.toStdString();
        const NotificationSettings kept = load_settings(service_paths.settings_file);
        EXPECT_EQ(kept.customer_name, QLatin1String(save.customer));
        // The recipients were not touched in the tab, so a save must carry them through unchanged.
        EXPECT_EQ(kept.recipients, QStringLiteral("night@site.test"));
        EXPECT_EQ(secret(), save.kept);
        EXPECT_FALSE(testing::read_file(service_paths.settings_file).contains("New-Pass"));
        EXPECT_EQ(entry("password_entry")->text(), QString());
        EXPECT_EQ(testing::read_file(paths.settings_file), desk_file) << "the desk's own file is left alone";
    }

    service.terminate();
    ASSERT_TRUE(service.waitForFinished(20000));
    // Until events are handled the desk still counts itself attached, so the save below waits for
    // the loss to be noticed.
    ASSERT_TRUE(spin_until([&] { return !app->service_console()->attached(); }, 2000));
    dialogs.boxes.clear();
    entry("customer_name_entry")->setText(QStringLiteral("Lost Site"));
    tab->save_email_settings();
    ASSERT_EQ(dialogs.boxes.size(), 1u);
    EXPECT_EQ(dialogs.boxes[0].kind, testing::RecordingDialogs::Kind::error);
    EXPECT_TRUE(dialogs.boxes[0].text.contains(QStringLiteral("the settings were not saved")))
        << dialogs.boxes[0].text.toStdString();
}

} // namespace
} // namespace olvane
