#include "base/background_thread.h"

#include "base/diagnostic_log.h"

#include <QString>

#include <atomic>
#include <exception>
#include <string>
#include <thread>

namespace olvane {

void start_background_thread(const char* target_name, std::function<void()> body)
{
    static std::atomic<int> counter{0};
    std::string name = "Thread-" + std::to_string(++counter) + " (" + target_name + ")";
    std::thread([name = std::move(name), body = std::move(body)]() mutable {
        set_current_thread_name(std::move(name));
        try {
            body();
        } catch (const std::exception& failure) {
            DiagnosticLog::instance().error(QStringLiteral("Background thread failed"),
                                            QString::fromStdString(failure.what()));
        } catch (...) {
            DiagnosticLog::instance().error(QStringLiteral("Background thread failed"),
                                            QStringLiteral("unknown failure"));
        }
    }).detach();
}

} // namespace olvane
