/*
 * Runs work on detached threads that log escaping exceptions, and names threads twice: the bare
 * target for the operating system, a numbered form for log records.
 */
#include "base/background_thread.h"

#include "base/diagnostic_log.h"
#include "platform/os_thread_name.h"

#include <QString>

#include <atomic>
#include <exception>
#include <string>
#include <thread>

namespace olvane {

void run_logging_failure(const std::function<void()>& body)
{
    try {
        body();
    } catch (const std::exception& failure) {
        DiagnosticLog::instance().error(QStringLiteral("Background thread failed"),
                                        QString::fromStdString(failure.what()));
    } catch (...) {
        DiagnosticLog::instance().error(QStringLiteral("Background thread failed"), QStringLiteral("unknown failure"));
    }
}

namespace {

std::string next_thread_name(const char* target_name)
{
    static std::atomic<int> counter{0};
    // Atomic, since several threads may ask at once; the first name for "reader" is "Thread-1
    // (reader)".
    return "Thread-" + std::to_string(++counter) + " (" + target_name + ")";
}

} // namespace

void name_this_thread(const char* target_name)
{
    set_os_thread_name(target_name);
    set_current_thread_name(next_thread_name(target_name));
}

void start_background_thread(const char* target_name, std::function<void()> body)
{
    // The number is taken on the starting thread, so it follows the order of starts.
    std::thread([name = next_thread_name(target_name), target_name, body = std::move(body)]() mutable {
        set_os_thread_name(target_name);
        set_current_thread_name(std::move(name));
        // An exception leaving a std::thread's function would call std::terminate and end the
        // whole process.
        run_logging_failure(body);
    }).detach();
}

} // namespace olvane
