#pragma once

// The boxes the shell shows outside the window system: before the main window exists (another copy runs,
// the data folder or the log cannot be made) and after it is gone (a fatal error). Shown on Windows only;
// elsewhere nothing is shown, and standard error carries the start failure.

#include <string>

namespace olvane {

struct NativeBoxText
{
    std::wstring text;
    std::wstring caption;
    unsigned int style = 0; // MessageBoxW flags
};

inline constexpr const wchar_t* ALREADY_RUNNING_TEXT =
    L"Olvane is already running. Only one copy can listen for emergency calls.";
inline constexpr const wchar_t* ALREADY_RUNNING_CAPTION = L"Olvane Already Running";
inline constexpr unsigned int ALREADY_RUNNING_STYLE = 48; // MB_OK | MB_ICONWARNING
inline constexpr const wchar_t* FATAL_ERROR_TEXT_START =
    L"Olvane encountered an unexpected error.\n\nDiagnostic log:\n";
inline constexpr const wchar_t* FATAL_ERROR_CAPTION = L"Olvane Error";
inline constexpr unsigned int FATAL_ERROR_STYLE = 16; // MB_OK | MB_ICONERROR
inline constexpr const wchar_t* START_FAILURE_CAPTION = L"Olvane Cannot Start";

#ifdef _WIN32
// What the boxes show; the fatal text ends with the log file's path.
NativeBoxText already_running_box_text();
NativeBoxText fatal_error_box_text(const std::string& log_file_utf8);
// The reason the program stops before its log exists, as written to standard error.
NativeBoxText start_failure_box_text(const std::string& text_utf8);
#endif

// Modal, without an owner window; return when the operator closes the box.
void show_already_running_box();
void show_fatal_error_box(const std::string& log_file_utf8);
void show_start_failure_box(const std::string& text_utf8);

} // namespace olvane
