// Renders the main window after a full test, and the alert window it opened, to PNG files. Runs on the
// offscreen platform with a temporary data folder and a free port, so nothing of the operator's is touched.

#include "app/application.h"
#include "app/diagnostic_log.h"
#include "notify/notification_settings.h"
#include "notify/settings_store.h"
#include "ui/alert_window.h"
#include "ui/dialogs.h"
#include "ui/main_window.h"
#include "ui/message_pump.h"
#include "ui/monitor_tab.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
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
    olvane::DiagnosticLog::instance().configure(paths.log_file);
    olvane::NotificationSettings settings;
    settings.customer_name = QStringLiteral("Harbor Point Medical Center");
    olvane::write_settings_file(paths.settings_file, settings);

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
    app.close();
    finish(0);
}
