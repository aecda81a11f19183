/*
 * Converts text in two calls: the first, without a buffer, returns the size needed, and the second
 * fills a string of that size. When the first call gives no size, the result is an empty string.
 * The error text goes through narrow() as well.
 */
#include "platform/windows_text.h"

#include "platform/windows_api.h"

namespace olvane::windows {

std::wstring widen(const std::string& utf8)
{
    if (utf8.empty()) {
        return {};
    }
    // The length is passed explicitly, so the size returned counts no terminator.
    const int length = static_cast<int>(utf8.size());
    const int size = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), length, nullptr, 0);
    if (size <= 0) {
        return {};
    }
    std::wstring out(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), length, out.data(), size);
    return out;
}

std::string narrow(const wchar_t* text, int length)
{
    const int size = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
    if (size <= 0) {
        return {};
    }
    std::string out(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, length, out.data(), size, nullptr, nullptr);
    return out;
}

std::string system_error_text(std::uint32_t code, const char* fallback_prefix)
{
    // With ALLOCATE_BUFFER the system allocates the text and writes its address through this
    // pointer, hence the cast below; LocalFree releases it and accepts null.
    wchar_t* buffer = nullptr;
    const DWORD length =
        FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::string text;
    if (length > 0 && buffer != nullptr) {
        text = narrow(buffer, static_cast<int>(length));
    }
    LocalFree(buffer);
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' ')) {
        text.pop_back();
    }
    // Code 5 with the prefix "error " gives "error 5".
    if (text.empty()) {
        text = fallback_prefix + std::to_string(code);
    }
    return text;
}

} // namespace olvane::windows
