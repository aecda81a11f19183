#include "app/application.h"
#include "app/diagnostic_log.h"
#include "app/native_message_box.h"
#include "app/paths.h"
#include "app/single_instance.h"
#include "ui/main_window.h"

#include <QApplication>
#include <QString>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <system_error>

#ifndef _WIN32
#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>
#endif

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

bool prepare_data_folder(const olvane::AppPaths& paths)
{
    std::error_code failure;
    std::filesystem::create_directories(std::filesystem::path(paths.app_data_dir.toStdU16String()), failure);
    if (failure) {
        report_start_failure(QStringLiteral("Olvane cannot start: the data folder %1 cannot be created: %2")
                                 .arg(paths.app_data_dir, QString::fromLocal8Bit(failure.message().c_str())));
        return false;
    }
    QString reason;
    if (!DiagnosticLog::instance().configure(paths.log_file, &reason)) {
        report_start_failure(QStringLiteral("Olvane cannot start: the diagnostic log %1 cannot be opened: %2")
                                 .arg(paths.log_file, reason));
        return false;
    }
    return true;
}

// Detached background threads (connection readers, e-mail jobs) may still run; static destructors must
// not run under them, so the process ends here without unwinding.
[[noreturn]] void end_process(int status)
{
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
}

#ifndef _WIN32
int g_signal_pipe[2] = {-1, -1};

extern "C" void on_shutdown_signal(int)
{
    const int saved = errno;
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(g_signal_pipe[1], &byte, 1);
    errno = saved;
}

// SIGTERM and SIGINT close the program the way the window's close request does; the handler only writes
// to a pipe, and the GUI thread does the rest.
void watch_shutdown_signals(olvane::OlvaneApplication& application)
{
    if (::pipe(g_signal_pipe) != 0)
        return;
    for (int fd : g_signal_pipe) {
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    auto* notifier = new QSocketNotifier(g_signal_pipe[0], QSocketNotifier::Read, &application);
    QObject::connect(notifier, &QSocketNotifier::activated, &application, [&application] {
        char bytes[16];
        while (::read(g_signal_pipe[0], bytes, sizeof bytes) > 0) {
        }
        application.close();
        QCoreApplication::quit();
    });
    struct sigaction action = {};
    action.sa_handler = on_shutdown_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
}
#endif

} // namespace

int main(int argc, char** argv)
{
    const olvane::AppPaths& paths = olvane::app_paths();
    if (!prepare_data_folder(paths))
        return 1;

    if (!olvane::acquire_single_instance()) {
        olvane::show_already_running_box();
        return 0;
    }

    int status = 1;
    try {
        // Never destroyed: the process ends right after the event loop, under live background threads.
        auto* qt_application = new QApplication(argc, argv);
        auto* window = new olvane::MainWindow();
        auto* application = new olvane::OlvaneApplication(window);
        QObject::connect(window, &QObject::destroyed, qt_application, &QCoreApplication::quit);
#ifndef _WIN32
        watch_shutdown_signals(*application);
#else
        (void)application;
#endif
        window->show();
        status = qt_application->exec();
    } catch (const std::exception& failure) {
        DiagnosticLog::instance().error(QStringLiteral("Fatal application error"),
                                        QString::fromStdString(failure.what()));
        olvane::show_fatal_error_box(paths.log_file.toStdString());
        end_process(1);
    } catch (...) {
        DiagnosticLog::instance().error(QStringLiteral("Fatal application error"), QStringLiteral("unknown failure"));
        olvane::show_fatal_error_box(paths.log_file.toStdString());
        end_process(1);
    }
    end_process(status);
}
