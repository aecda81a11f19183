#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif

#include "platform/os_thread_name.h"
#include "platform/windows_text.h"

#include <windows.h>

#include <processthreadsapi.h>

namespace olvane {

void set_os_thread_name(const char* name)
{
    const std::wstring wide = windows::widen(name);
    SetThreadDescription(GetCurrentThread(), wide.c_str());
}

} // namespace olvane
