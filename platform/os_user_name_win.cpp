/*
 * Asks Windows for the user name and returns it in UTF-8 without its terminating null, or an empty
 * string on failure.
 */
#include "platform/os_user_name.h"
#include "platform/windows_text.h"

#include "platform/windows_api.h"

#include <lmcons.h>

namespace olvane::platform {

std::string os_user_name()
{
    wchar_t name[UNLEN + 1] = {};
    // Room in characters going in, characters written coming out: 4 for a three-letter name.
    DWORD length = UNLEN + 1;
    if (!GetUserNameW(name, &length) || length == 0)
        return {};
    // The length counts the terminating null.
    return windows::narrow(name, static_cast<int>(length - 1));
}

} // namespace olvane::platform
