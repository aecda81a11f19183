#include "platform/sleep_inhibitor.h"

#include "platform/windows_api.h"

#include <mutex>

namespace olvane::platform {
namespace {

std::mutex lock_mutex;
bool held = false;
std::string problem;

} // namespace

bool inhibit_sleep(std::string& error)
{
    const std::lock_guard<std::mutex> guard(lock_mutex);
    if (held)
        return true;
    // Continuous: the request stays until this thread changes it or ends. The display may still turn off.
    if (SetThreadExecutionState(ES_CONTINUOUS | ES_SYSTEM_REQUIRED) == 0) {
        error = "Windows refused to keep the computer awake";
        problem = error;
        return false;
    }
    held = true;
    problem.clear();
    return true;
}

void allow_sleep()
{
    const std::lock_guard<std::mutex> guard(lock_mutex);
    if (!held)
        return;
    SetThreadExecutionState(ES_CONTINUOUS);
    held = false;
}

bool sleep_inhibited()
{
    const std::lock_guard<std::mutex> guard(lock_mutex);
    return held;
}

std::string sleep_lock_problem()
{
    const std::lock_guard<std::mutex> guard(lock_mutex);
    return problem;
}

void keep_sleep_locked(SleepLockReport report, int /*retry_ms*/)
{
    // A local request: no service to wait for, and nothing that can let go of it while this thread runs.
    std::string error;
    const bool held = inhibit_sleep(error);
    if (report)
        report(held, error);
}

} // namespace olvane::platform
