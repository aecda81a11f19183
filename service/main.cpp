#include "base/constants.h"
#include "base/diagnostic_log.h"
#include "base/paths.h"
#include "platform/private_files.h"
#include "platform/service_host.h"
#include "platform/shutdown_signals.h"
#include "platform/system_log.h"
#include "service/command_line.h"
#include "service/olvane_service.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>
#include <QMetaObject>
#include <QSocketNotifier>
#include <QString>
#include <QStringList>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace {

using olvane::DiagnosticLog;

// Before the log is open the only places left are standard error, which the service manager keeps (the
// journal), and the system log itself.
void report_start_failure(const QString& text)
{
    std::fprintf(stderr, "%s\n", text.toLocal8Bit().constData());
    std::fflush(stderr);
    olvane::platform::write_system_log(olvane::platform::SystemLogLevel::error, text.toStdString());
}

olvane::platform::SystemLogLevel system_level(DiagnosticLog::Level level)
{
    switch (level) {
    case DiagnosticLog::Level::error:
        return olvane::platform::SystemLogLevel::error;
    case DiagnosticLog::Level::warning:
        return olvane::platform::SystemLogLevel::warning;
    case DiagnosticLog::Level::info:
        break;
    }
    return olvane::platform::SystemLogLevel::info;
}

// The history file and what SQLite keeps beside it while it is open: all that a console reads.
std::vector<std::string> history_files(const olvane::AppPaths& paths)
{
    const std::string history = QFile::encodeName(QFileInfo(paths.database_file).fileName()).toStdString();
    return {history, history + "-journal", history + "-wal", history + "-shm"};
}

// Consoles read the history themselves: its folder and files are open to the operators' group for reading,
// never for writing; the settings, the password, the journal and the log stay the service user's alone.
olvane::platform::PrivateFolderResult share_history(const olvane::AppPaths& paths, const QString& operators_group)
{
    return olvane::platform::share_folder_with_group(QFile::encodeName(paths.app_data_dir).toStdString(),
                                                     operators_group.toStdString(), history_files(paths));
}

void log_shared(const olvane::platform::PrivateFolderResult& changed, const QString& operators_group)
{
    if (!changed.tightened.empty()) {
        QStringList entries;
        for (const auto& entry : changed.tightened)
            entries.append(QStringLiteral("%1 %2")
                               .arg(entry.name.empty() ? QStringLiteral("data folder")
                                                       : QString::fromLocal8Bit(entry.name.c_str()))
                               .arg(entry.old_mode, 4, 8, QLatin1Char('0')));
        DiagnosticLog::instance().info(
            QStringLiteral("Set the permissions of the data folder: the history readable by the group %1, the rest "
                           "this user's only (were: %2)")
                .arg(operators_group, entries.join(QStringLiteral(", "))));
    }
    if (!changed.failures.empty()) {
        QStringList failures;
        for (const std::string& text : changed.failures)
            failures.append(QString::fromLocal8Bit(text.c_str()));
        DiagnosticLog::instance().warning(
            QStringLiteral("Could not give the group %1 the history to read, or keep the rest of the data folder "
                           "private (consoles then show their own history): %2")
                .arg(operators_group, failures.join(QStringLiteral("; "))));
    }
}

// The access is set before the log opens, so a log left readable is closed first; what was done is logged once
// the log is open. False when the service cannot start.
bool prepare_data_folder(const olvane::AppPaths& paths, const QString& operators_group, bool& shared)
{
    olvane::platform::keep_new_files_private();
    std::error_code failure;
    std::filesystem::create_directories(std::filesystem::path(paths.app_data_dir.toStdU16String()), failure);
    if (failure) {
        report_start_failure(QStringLiteral("olvaned cannot start: the data folder %1 cannot be created: %2")
                                 .arg(paths.app_data_dir, QString::fromLocal8Bit(failure.message().c_str())));
        return false;
    }
    const olvane::platform::PrivateFolderResult changed = share_history(paths, operators_group);
    DiagnosticLog::instance().hold_records();
    QString reason;
    if (!olvane::configure_logging(paths.log_file, &reason)) {
        report_start_failure(QStringLiteral("olvaned cannot start: the diagnostic log %1 cannot be opened: %2")
                                 .arg(paths.log_file, reason));
        return false;
    }
    log_shared(changed, operators_group);
    shared = changed.failures.empty();
    return true;
}

// Detached background threads (connection readers, e-mail jobs) may still run; static destructors must
// not run under them, so the process ends here without unwinding.
[[noreturn]] void end_process(int status)
{
    olvane::platform::report_service_stopped(status);
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
}

void stop_service(olvane::OlvaneService& service)
{
    olvane::platform::report_service_stopping();
    service.shutdown_requested();
    QCoreApplication::quit();
}

void close_on_shutdown_signal(olvane::OlvaneService& service, int read_end)
{
    if (read_end < 0)
        return;
    auto* notifier = new QSocketNotifier(read_end, QSocketNotifier::Read, &service);
    QObject::connect(notifier, &QSocketNotifier::activated, &service, [&service, read_end] {
        olvane::drain_shutdown_signals(read_end);
        stop_service(service);
    });
}

} // namespace

int main(int argc, char** argv)
{
    const olvane::ServiceCommandLineOutcome command_line = olvane::parse_service_command_line(argc, argv);
    if (!command_line.run)
        return command_line.status;
    const olvane::ServiceCommandLine& line = *command_line.run;

    olvane::platform::open_system_log("olvaned");
    // The service manager started this process: its stop request comes through the host (Windows).
    QCoreApplication* qt_application = nullptr;
    olvane::OlvaneService* running = nullptr;
    if (line.service) {
        std::string error;
        const bool attached = olvane::platform::attach_service_host(
            "Olvane",
            [&running] {
                // On the host's thread: the stop is done on the main thread.
                if (QCoreApplication* application = QCoreApplication::instance())
                    QMetaObject::invokeMethod(
                        application,
                        [&running] {
                            if (running)
                                stop_service(*running);
                            else
                                QCoreApplication::quit();
                        },
                        Qt::QueuedConnection);
            },
            error);
        if (!attached) {
            report_start_failure(
                QStringLiteral("olvaned cannot start as a service: %1").arg(QString::fromStdString(error)));
            return 1;
        }
    }

    olvane::ServiceOptions options;
    options.paths = olvane::AppPaths::in_folder(line.data_folder);
    options.port = line.port;
    options.console_socket = line.console_socket;
    options.operators_group = line.operators_group;
    options.ports_file = QDir::toNativeSeparators(QDir(line.data_folder).filePath(QStringLiteral("ports")));
    // WARNING and ERROR records reach whoever watches the system's log too, from the first one.
    DiagnosticLog::instance().set_system_hook([](DiagnosticLog::Level level, const std::string& text) {
        olvane::platform::write_system_log(system_level(level), text);
    });
    bool shared = false;
    if (!prepare_data_folder(options.paths, line.operators_group, shared))
        end_process(1);

    // One service per data folder: a second would fight the first for the history and the port.
    auto* lock = new QLockFile(QDir(line.data_folder).filePath(QStringLiteral("olvaned.lock")));
    lock->setStaleLockTime(0);
    if (!lock->tryLock(0)) {
        DiagnosticLog::instance().release_held();
        DiagnosticLog::instance().error(QStringLiteral("olvaned is already running for this data folder"),
                                        line.data_folder);
        std::fprintf(stderr, "olvaned: already running for %s\n", line.data_folder.toLocal8Bit().constData());
        end_process(1);
    }

    // Caught from here on: a stop asked for while the service is being built waits in the pipe.
    const int shutdown_signals = olvane::watch_shutdown_signals();
    int status = 1;
    try {
        QCoreApplication::setApplicationName(QStringLiteral("olvaned"));
        // Never destroyed: the process ends right after the event loop, under live background threads.
        qt_application = new QCoreApplication(argc, argv);
        running = new olvane::OlvaneService(options);
        // The history's files made by its opening (on the first start, the history itself).
        if (shared)
            log_shared(share_history(options.paths, line.operators_group), line.operators_group);
        QObject::connect(running, &olvane::OlvaneService::ready, running, [] {
            olvane::platform::report_service_ready();
            olvane::platform::report_service_status("Listening for 911 calls");
        });
        // Why the service is not up (yet), where its manager shows its state.
        QObject::connect(running, &olvane::OlvaneService::listener_status_changed, running,
                         [](const olvane::ServiceListenerStatus& listeners) {
                             QStringList failed;
                             if (listeners.udp == olvane::ServiceListenerState::failed)
                                 failed.append(listeners.udp_reason);
                             if (listeners.tcp == olvane::ServiceListenerState::failed)
                                 failed.append(listeners.tcp_reason);
                             if (!failed.isEmpty())
                                 olvane::platform::report_service_status(
                                     failed.join(QStringLiteral("; ")).simplified().toStdString());
                             else if (listeners.udp == olvane::ServiceListenerState::ready &&
                                      listeners.tcp == olvane::ServiceListenerState::ready)
                                 olvane::platform::report_service_status("Listening for 911 calls");
                         });
        close_on_shutdown_signal(*running, shutdown_signals);
        status = qt_application->exec();
    } catch (const std::exception& failure) {
        DiagnosticLog::instance().release_held();
        DiagnosticLog::instance().error(QStringLiteral("Fatal application error"),
                                        QString::fromStdString(failure.what()));
        end_process(1);
    } catch (...) {
        DiagnosticLog::instance().release_held();
        DiagnosticLog::instance().error(QStringLiteral("Fatal application error"), QStringLiteral("unknown failure"));
        end_process(1);
    }
    end_process(status);
}
