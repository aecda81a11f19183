#include "app/application.h"
#include "app/command_line.h"
#include "app/session_instance.h"
#include "app/window_icon.h"
#include "base/diagnostic_log.h"
#include "base/paths.h"
#include "console/console_client.h"
#include "platform/native_message_box.h"
#include "platform/private_files.h"
#include "platform/shutdown_signals.h"
#include "platform/single_instance.h"
#include "ui/main_window.h"

#include <QApplication>
#include <QFile>
#include <QSize>
#include <QSocketNotifier>
#include <QString>
#include <QStringList>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <optional>
#include <system_error>

namespace {

using olvane::DiagnosticLog;

// Before the log exists the only places to say why the program stops are standard error and, where the
// user sees no standard error (Windows), a box.
void report_start_failure(const QString& text)
{
    std::fprintf(stderr, "%s\n", text.toLocal8Bit().constData());
    std::fflush(stderr);
    olvane::show_start_failure_box(text.toStdString());
}

// The data folder's modes as found, for the record of what was tightened.
QString describe_tightened(const olvane::platform::PrivateFolderResult& result)
{
    QStringList entries;
    for (const auto& entry : result.tightened) {
        const QString name =
            entry.name.empty() ? QStringLiteral("data folder") : QString::fromLocal8Bit(entry.name.c_str());
        entries.append(QStringLiteral("%1 %2").arg(name).arg(entry.old_mode, 4, 8, QLatin1Char('0')));
    }
    return entries.join(QStringLiteral(", "));
}

bool prepare_data_folder(const olvane::AppPaths& paths)
{
    // Before the first file: the folder, the log, the history and its journals are all made private.
    olvane::platform::keep_new_files_private();
    std::error_code failure;
    std::filesystem::create_directories(std::filesystem::path(paths.app_data_dir.toStdU16String()), failure);
    if (failure) {
        report_start_failure(QStringLiteral("Olvane cannot start: the data folder %1 cannot be created: %2")
                                 .arg(paths.app_data_dir, QString::fromLocal8Bit(failure.message().c_str())));
        return false;
    }
    // An earlier copy made the folder and its files readable by every local user.
    const olvane::platform::PrivateFolderResult tightened =
        olvane::platform::make_folder_private(QFile::encodeName(paths.app_data_dir).toStdString());
    // Written after the start record, which opens every run: also what opening the log finds.
    DiagnosticLog::instance().hold_records();
    QString reason;
    if (!olvane::configure_logging(paths.log_file, &reason)) {
        report_start_failure(QStringLiteral("Olvane cannot start: the diagnostic log %1 cannot be opened: %2")
                                 .arg(paths.log_file, reason));
        return false;
    }
    if (!tightened.tightened.empty())
        DiagnosticLog::instance().info(
            QStringLiteral("Tightened the permissions of the data folder and its files to this user only (were: %1)")
                .arg(describe_tightened(tightened)));
    if (!tightened.failures.empty()) {
        QStringList failures;
        for (const std::string& text : tightened.failures)
            failures.append(QString::fromLocal8Bit(text.c_str()));
        DiagnosticLog::instance().warning(QStringLiteral("Could not make the data folder private to this user: %1")
                                              .arg(failures.join(QStringLiteral("; "))));
    }
    return true;
}

// The desktop matches the window to its menu entry by the desktop file's name (Wayland) and by the window
// class (X11, StartupWMClass); the icon comes from the installed theme, else from the program itself.
void set_window_identity(QApplication& application)
{
    application.setWindowIcon(olvane::window_icon());
}

// Detached background threads (connection readers, e-mail jobs) may still run; static destructors must
// not run under them, so the process ends here without unwinding.
[[noreturn]] void end_process(int status)
{
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
}

void close_on_shutdown_signal(olvane::OlvaneApplication& application, int read_end)
{
    if (read_end < 0)
        return;
    auto* notifier = new QSocketNotifier(read_end, QSocketNotifier::Read, &application);
    QObject::connect(notifier, &QSocketNotifier::activated, &application, [&application, read_end] {
        olvane::drain_shutdown_signals(read_end);
        application.shutdown_requested();
        QCoreApplication::quit();
    });
}

} // namespace

int main(int argc, char** argv)
{
    if (const std::optional<int> status = olvane::handle_command_line(argc, argv))
        return *status;

    const olvane::AppPaths& paths = olvane::app_paths();
    if (!prepare_data_folder(paths))
        return 1;

    if (!olvane::acquire_single_instance()) {
        DiagnosticLog::instance().release_held();
        olvane::show_already_running_box();
        return 0;
    }

    // Caught from here on: a stop asked for while the window is still being built waits in the pipe and
    // closes the program cleanly once the event loop runs.
    const int shutdown_signals = olvane::watch_shutdown_signals();

    int status = 1;
    try {
        // Never destroyed: the process ends right after the event loop, under live background threads.
        QGuiApplication::setDesktopFileName(QStringLiteral("com.morrowell.Olvane"));
        // The window class's second half; fixed, so a renamed or linked program still matches its entry.
        QCoreApplication::setApplicationName(QStringLiteral("Olvane"));
        auto* qt_application = new QApplication(argc, argv);
        // Off Windows a second start shows the running copy's window instead of a second one.
        olvane::SessionInstance::Outcome instance_outcome = olvane::SessionInstance::Outcome::run;
        auto* instance = olvane::SessionInstance::claim(paths.app_data_dir, instance_outcome).release();
        if (instance_outcome == olvane::SessionInstance::Outcome::shown_other)
            end_process(0);
        set_window_identity(*qt_application);
        auto* window = new olvane::MainWindow();
        instance->set_window(window);
        olvane::ApplicationOptions options;
        // Where a service runs, this window is its console.
        options.console_socket = olvane::default_console_socket();
        auto* application = new olvane::OlvaneApplication(window, std::move(options));
        QObject::connect(window, &QObject::destroyed, qt_application, &QCoreApplication::quit);
        close_on_shutdown_signal(*application, shutdown_signals);
        window->show();
        status = qt_application->exec();
    } catch (const std::exception& failure) {
        DiagnosticLog::instance().release_held();
        DiagnosticLog::instance().error(QStringLiteral("Fatal application error"),
                                        QString::fromStdString(failure.what()));
        olvane::show_fatal_error_box(paths.log_file.toStdString());
        end_process(1);
    } catch (...) {
        DiagnosticLog::instance().release_held();
        DiagnosticLog::instance().error(QStringLiteral("Fatal application error"), QStringLiteral("unknown failure"));
        olvane::show_fatal_error_box(paths.log_file.toStdString());
        end_process(1);
    }
    end_process(status);
}
