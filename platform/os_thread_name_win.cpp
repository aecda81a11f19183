#include "platform/os_thread_name.h"
#include "platform/windows_text.h"

#include "platform/windows_api.h"

#include <cstring>
#include <string>

namespace olvane {

void set_os_thread_name(const char* name)
{
    // SetThreadDescription exists from Windows 10 1607 on; looked up at run time, so older systems simply
    // keep unnamed threads.
    using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
    static const auto set_description = [] {
        const HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
        const FARPROC found = kernel ? GetProcAddress(kernel, "SetThreadDescription") : nullptr;
        SetDescription typed = nullptr;
        static_assert(sizeof(typed) == sizeof(found));
        std::memcpy(&typed, &found, sizeof typed);
        return typed;
    }();
    if (!set_description)
        return;
    const std::wstring wide = windows::widen(name);
    set_description(GetCurrentThread(), wide.c_str());
}

} // namespace olvane
