#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace olvane::testing {

// Polls a condition until it holds or the time is up; for results that arrive on other threads.
inline bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

} // namespace olvane::testing
