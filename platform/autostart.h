#pragma once

// Starting the program when the user logs in: an XDG autostart entry off Windows, the per-user Run key on
// Windows. Standard library and OS only, so the Windows side can be cross-compiled and tested under Wine.

#include <string>

namespace olvane::platform {

// Writes (enabled) or removes (not enabled) the entry that starts program_path at log-in. Removing an
// entry that does not exist succeeds. On failure returns false with the system's text in error.
bool set_start_at_login(bool enabled, const std::string& program_path, std::string& error);
// Whether the entry exists.
bool start_at_login_enabled();
// Where the entry lives, for the operator and the tests: the file off Windows, the key and value on Windows.
std::string start_at_login_location();

} // namespace olvane::platform
