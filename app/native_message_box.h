#pragma once

// The two boxes the shell shows outside the window system: before the main window exists (another copy
// runs) and after it is gone (a fatal error). Shown on Windows only; elsewhere nothing is shown.

#include <string>

namespace olvane {

struct NativeBoxText
{
    std::wstring text;
    std::wstring caption;
    unsigned int style = 0; // MessageBoxW flags
};

inline constexpr unsigned int NATIVE_BOX_WARNING = 48; // MB_OK | MB_ICONWARNING
inline constexpr unsigned int NATIVE_BOX_ERROR = 16;   // MB_OK | MB_ICONERROR

NativeBoxText already_running_box_text();
NativeBoxText fatal_error_box_text(const std::string& log_file_utf8);

void show_already_running_box();
void show_fatal_error_box(const std::string& log_file_utf8);

} // namespace olvane
