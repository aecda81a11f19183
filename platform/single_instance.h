#pragma once

// Lets only one copy run per Windows session, through a named mutex; elsewhere every copy may run.

namespace olvane {

inline constexpr const wchar_t* INSTANCE_MUTEX_NAME = L"Local\\Morrowell_Olvane_Listener";
inline constexpr unsigned long INSTANCE_ALREADY_EXISTS = 183; // ERROR_ALREADY_EXISTS

// True when this copy may run. On Windows the mutex handle is kept until the process ends; a mutex that
// cannot be created counts as another copy running. Call once, from main.
bool acquire_single_instance();

// Creates (or opens) the named mutex and returns the thread's last error right after, keeping the handle
// for the life of the process; 0 on systems without it. For tests of the guard.
unsigned long create_instance_mutex_last_error(const wchar_t* name);

} // namespace olvane
