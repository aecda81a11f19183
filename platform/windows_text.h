#pragma once

// Text between the UTF-8 of the program and the UTF-16 of the Windows W functions. Windows only
// (windows_text_win.cpp); the header itself holds nothing of the OS.

#include <cstdint>
#include <string>

namespace olvane::windows {

// Malformed UTF-8 becomes U+FFFD rather than an empty text.
std::wstring widen(const std::string& utf8);
std::string narrow(const wchar_t* text, int length);
// The system's text for a Windows error code without its line end, or `fallback_prefix` and the number
// when the system has none.
std::string system_error_text(std::uint32_t code, const char* fallback_prefix);

} // namespace olvane::windows
