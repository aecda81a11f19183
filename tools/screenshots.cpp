// Renders the main window after a full test, and the alert window it opened, to PNG files. Runs on the
// offscreen platform with a temporary data folder and a free port, so nothing of the operator's is touched.

#include "app/application.h"
#include "base/diagnostic_log.h"
#include "base/email_status.h"
#include "history/history_database.h"
#include "notify/notification_settings.h"
#include "notify/settings_store.h"
#include "ui/alert_window.h"
#include "ui/dialogs.h"
#include "ui/main_window.h"
#include "ui/message_pump.h"
#include "ui/monitor_tab.h"

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QThread>

#include <cstdio>
#include <cstdlib>
#include <functional>

namespace {

// Answers yes and shows nothing; any other box is printed, since it means the run went wrong.
class QuietDialogs : public olvane::Dialogs
{
public:
    void information(QWidget*, const QString& title, const QString& text) override { report(title, text); }
    void error(QWidget*, const QString& title, const QString& text) override { report(title, text); }
    bool question(QWidget*, const QString&, const QString&) override { return true; }
    void show_information(QWidget*, const QString& title, const QString& text) override { report(title, text); }
    void show_error(QWidget*, const QString& title, const QString& text) override { report(title, text); }
    std::optional<QString> save_file(QWidget*, const SaveFileRequest&) override { return std::nullopt; }

private:
    static void report(const QString& title, const QString& text)
    {
        std::fprintf(stderr, "%s: %s\n", qPrintable(title), qPrintable(text));
    }
};

bool wait_for(olvane::OlvaneApplication& app, const std::function<bool()>& condition)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < 10000) {
        app.pump().drain();
        if (condition())
            return true;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(10);
    }
    return false;
}

[[noreturn]] void finish(int status)
{
    std::fflush(stdout);
    std::fflush(stderr);
    // Listener threads are detached; leave without running destructors under them.
    std::_Exit(status);
}

} // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication qt_application(argc, argv);
    const QString output = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("docs/images");
    if (!QDir().mkpath(output)) {
        std::fprintf(stderr, "cannot create %s\n", qPrintable(output));
        return 1;
    }

    QTemporaryDir data_folder;
    const olvane::AppPaths paths = olvane::AppPaths::in_folder(data_folder.path());
    olvane::configure_logging(paths.log_file);
    olvane::NotificationSettings settings;
    settings.customer_name = QStringLiteral("Harbor Point Medical Center");
    olvane::write_settings_file(paths.settings_file, settings);
    {
        // A few earlier calls, so the history page has rows to show.
        olvane::HistoryDatabase history(paths.database_file);
        const QStringList names{QStringLiteral("Front Desk"), QStringLiteral("Radiology Nurse Station"),
                                QStringLiteral("Parking Garage Phone")};
        const QStringList statuses{
            olvane::sent_email_status(), olvane::not_enabled_email_status(),
            olvane::failed_email_status(QStringLiteral("Complete these settings: SMTP server."))};
        for (int i = 0; i < names.size(); ++i) {
            olvane::EventRecord event;
            event.received_at = QStringLiteral("2026-12-1%1 0%2:1%1:0%2 AM").arg(i + 1).arg(i + 7);
            event.source_ip = QStringLiteral("10.20.0.5 (UDP)");
            event.dialed = QStringLiteral("911");
            event.result = i == 2 ? QStringLiteral("Blocked / Failed") : QStringLiteral("Connected");
            event.user_name = names[i];
            event.user_extension = QString::number(201 + i * 17);
            event.location = QStringLiteral("Building A, Floor %1").arg(i + 1);
            event.email_status = statuses[i];
            event.raw_message = QStringLiteral("Emergency call Dialled:911");
            history.insert(event);
        }
    }

    QuietDialogs dialogs;
    olvane::ApplicationOptions options;
    options.paths = paths;
    options.port = 0;
    options.dialogs = &dialogs;
    auto* window = new olvane::MainWindow();
    olvane::OlvaneApplication app(window, options);
    window->show();

    const auto both_ready = [&app] {
        const olvane::ListenerStates states = app.listener_states();
        return states.udp == olvane::ListenerState::ready && states.tcp == olvane::ListenerState::ready;
    };
    if (!wait_for(app, both_ready)) {
        std::fprintf(stderr, "the listeners did not start\n");
        finish(1);
    }
    app.monitor_tab()->test_system();
    if (!wait_for(app, [&app] { return !app.alert_windows().open_windows().isEmpty(); })) {
        std::fprintf(stderr, "the full test opened no alert\n");
        finish(1);
    }
    QCoreApplication::processEvents();

    const QString main_file = QDir(output).filePath(QStringLiteral("main_window.png"));
    const QString alert_file = QDir(output).filePath(QStringLiteral("alert_window.png"));
    const bool saved =
        window->grab().save(main_file) && app.alert_windows().open_windows().constFirst()->grab().save(alert_file);
    if (!saved) {
        std::fprintf(stderr, "cannot write the images to %s\n", qPrintable(output));
        finish(1);
    }
    std::printf("%s\n%s\n", qPrintable(main_file), qPrintable(alert_file));

    // The other pages and the diagnostics window, each on its own image.
    const auto save_page = [&](int index, const QString& name) {
        window->notebook()->setCurrentIndex(index);
        QCoreApplication::processEvents();
        const QString file = QDir(output).filePath(name);
        if (!window->grab().save(file)) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(file));
            finish(1);
        }
        std::printf("%s\n", qPrintable(file));
    };
    save_page(1, QStringLiteral("history_tab.png"));
    save_page(2, QStringLiteral("settings_tab.png"));
    {
        // The "Alerting" group as a site might fill it in (shown only, never saved).
        QWidget* group = window->findChild<QWidget*>(QStringLiteral("alerting_group"));
        const auto check = [window](const char* name) {
            if (auto* box = window->findChild<QCheckBox*>(QLatin1String(name)))
                box->setChecked(true);
        };
        const auto type = [window](const char* name, const QString& text) {
            if (auto* entry = window->findChild<QLineEdit*>(QLatin1String(name)))
                entry->setText(text);
        };
        check("repeat_alarm_check");
        check("escalation_email_check");
        check("record_acknowledgements_check");
        check("webhook_check");
        type("escalation_recipients_entry",
             QStringLiteral("facilities@harborpoint.example, security@harborpoint.example"));
        type("webhook_url_entry", QStringLiteral("https://alerts.harborpoint.example/olvane"));
        QCoreApplication::processEvents();
        const QString file = QDir(output).filePath(QStringLiteral("alerting_group.png"));
        if (!group || !group->grab().save(file)) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(file));
            finish(1);
        }
        std::printf("%s\n", qPrintable(file));
    }
    window->notebook()->setCurrentIndex(0);
    app.monitor_tab()->diagnostics_button()->click();
    QCoreApplication::processEvents();
    QWidget* diagnostics = window->findChild<QWidget*>(QStringLiteral("diagnostics_window"));
    const QString diagnostics_file = QDir(output).filePath(QStringLiteral("diagnostics_window.png"));
    if (!diagnostics || !diagnostics->grab().save(diagnostics_file)) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(diagnostics_file));
        finish(1);
    }
    std::printf("%s\n", qPrintable(diagnostics_file));
    {
        // An alert that an earlier run left unacknowledged, as it opens again at start.
        olvane::EventRecord event;
        event.received_at = QStringLiteral("2026-12-14 11:42:07 PM");
        event.source_ip = QStringLiteral("10.20.0.5 (UDP)");
        event.dialed = QStringLiteral("911");
        event.result = QStringLiteral("Connected");
        event.user_name = QStringLiteral("Radiology Nurse Station");
        event.user_extension = QStringLiteral("218");
        event.location = QStringLiteral("Building A, Floor 2");
        event.telephone_type = QStringLiteral("SIP");
        event.module = QStringLiteral("1");
        event.port = QStringLiteral("4");
        auto* earlier = new olvane::AlertWindow(event, settings.customer_name);
        earlier->mark_earlier_run();
        earlier->show();
        QCoreApplication::processEvents();
        const QString file = QDir(output).filePath(QStringLiteral("alert_earlier_run.png"));
        const bool earlier_saved = earlier->grab().save(file);
        delete earlier;
        if (!earlier_saved) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(file));
            finish(1);
        }
        std::printf("%s\n", qPrintable(file));
    }
    app.close();
    finish(0);
}
