#pragma once

#include <string>

namespace olvane::platform {

// The operating system's name of the user this program runs as, in UTF-8, for the record of who
// acknowledged an alert. POSIX: the password entry of the real user id (getpwuid_r), else $USER. Windows:
// GetUserNameW. Empty when the system cannot tell.
std::string os_user_name();

} // namespace olvane::platform
