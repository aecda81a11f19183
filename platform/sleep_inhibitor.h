#pragma once

// Keeping the computer awake while the program listens, since a sleeping desk receives nothing: a logind
// inhibitor lock "sleep" over the system bus off Windows, SetThreadExecutionState on Windows. Standard
// library and OS only, so the Windows side can be cross-compiled and tested under Wine.

#include <functional>
#include <string>

namespace olvane::platform {

inline constexpr const char* SLEEP_LOCK_WHO = "Olvane";
inline constexpr const char* SLEEP_LOCK_WHY = "Listening for 911 calls";

// Takes the lock; true at once when it is held already. On failure returns false with the reason in error.
// Call from the GUI thread: on Windows the request belongs to the calling thread and lasts while it runs.
bool inhibit_sleep(std::string& error);
// Lets the system sleep again; nothing happens when the lock is not held.
void allow_sleep();
bool sleep_inhibited();
// Why the lock is not held: the reason of the last failed request; empty once it is held.
std::string sleep_lock_problem();

// Told each time the lock's state changes: held, or not held with the reason.
using SleepLockReport = std::function<void(bool held, const std::string& reason)>;
// Takes the lock and keeps it until allow_sleep: off Windows on a thread of its own, so nobody waits on a
// hung bus, asking again every retry_ms while it is refused and at once when the login manager lets go of
// it (logind or the bus restarted), so a restart never leaves the desk free to sleep. report runs on that
// thread, once for the first outcome and then at each change. On Windows the request belongs to the
// calling thread: it is made there at once and report runs before this returns.
void keep_sleep_locked(SleepLockReport report, int retry_ms = 10'000);

} // namespace olvane::platform
