// The desktop program, in this process, as a console of the real olvaned in a process of its own.

#include "app/application.h"

#include "alerting/alert_tracker.h"
#include "base/diagnostic_log.h"
#include "history/alert_acknowledgements.h"
#include "notify/settings_store.h"
#include "tests/support/syslog_sender.h"
#include "tests/support/temp_folder.h"
#include "tests/ui/recording_dialogs.h"
#include "ui/alert_window.h"
#include "ui/main_window.h"
#include "ui/message_pump.h"
#include "ui/service_console.h"

#include <QCursor>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QThread>

#include <gtest/gtest.h>

#include <grp.h>
#include <unistd.h>

namespace olvane {
namespace {

class DeskOfOlvaned : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!QFileInfo(QStringLiteral(OLVANED_PATH)).isExecutable())
            GTEST_SKIP() << "build the olvaned target first";
        QCursor::setPos(0, 0);
        data = folder.file(QStringLiteral("state"));
        socket = folder.file(QStringLiteral("console.socket"));
        paths = AppPaths::in_folder(folder.file(QStringLiteral("desk")));
        ASSERT_TRUE(QDir().mkpath(data) && QDir().mkpath(paths.app_data_dir));
        ASSERT_TRUE(DiagnosticLog::instance().reconfigure(paths.log_file));
        NotificationSettings settings;
        settings.alerting.record_acknowledgements = true;
        write_settings_file(AppPaths::in_folder(data).settings_file, settings);
        // The desk's own would record too, were it to record.
        write_settings_file(paths.settings_file, settings);
    }
    void TearDown() override
    {
        if (app)
            app->close();
        app.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        if (service.state() != QProcess::NotRunning) {
            service.kill();
            service.waitForFinished();
        }
    }

    quint16 start_service()
    {
        const group* own = getgrgid(getegid());
        service.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        service.start(QStringLiteral(OLVANED_PATH),
                      {QStringLiteral("--data-folder"), data, QStringLiteral("--port"), QStringLiteral("0"),
                       QStringLiteral("--console-socket"), socket, QStringLiteral("--operators-group"),
                       QString::fromLocal8Bit(own->gr_name)});
        if (!service.waitForStarted(5000))
            return 0;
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

    bool spin_until(const std::function<bool()>& condition, int timeout_ms)
    {
        QElapsedTimer clock;
        clock.start();
        while (!condition()) {
            if (clock.elapsed() >= timeout_ms)
                return false;
            app->pump().drain();
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            QThread::msleep(1);
        }
        return true;
    }

    int open_alerts() const { return int(app->alert_windows().open_windows().size()); }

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

    ASSERT_TRUE(testing::send_udp(
        port, "Emergency call blocked! Location:\"Room 12\" Dialled:911 Usr:201:\"Front Desk\" Extn:201:12:TDM:M1P2"));
    ASSERT_TRUE(spin_until([&] { return open_alerts() == 1; }, 1000));
    EXPECT_TRUE(app->alert_tracker().holds_event(1));
    AlertWindow* alert = app->alert_windows().open_windows().front();
    alert->set_press_guard_ms(0);
    alert->findChild<QPushButton*>(QStringLiteral("acknowledge_button"))->click();
    const QString history = AppPaths::in_folder(data).database_file;
    EXPECT_TRUE(spin_until([&] { return fetch_acknowledgement(history, 1, 100).has_value(); }, 5000));
    // Not in the desk's own history: it has none.
    EXPECT_FALSE(QFileInfo::exists(paths.database_file));

    service.terminate();
    ASSERT_TRUE(service.waitForFinished(20000));
    EXPECT_TRUE(spin_until(
        [&] { return app->service_console()->down_window() && app->service_console()->down_window()->isVisible(); },
        2000));
}

} // namespace
} // namespace olvane
