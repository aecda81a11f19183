#include "platform/native_message_box.h"

#include <cstdint>

namespace olvane {

namespace {

// wchar_t holds a whole code point on these systems; malformed bytes become U+FFFD.
std::wstring widen(const std::string& utf8)
{
    std::wstring out;
    std::size_t i = 0;
    while (i < utf8.size()) {
        const auto lead = static_cast<unsigned char>(utf8[i]);
        std::size_t extra = 4;
        if (lead < 0x80) {
            extra = 0;
        } else if ((lead & 0xE0) == 0xC0) {
            extra = 1;
        } else if ((lead & 0xF0) == 0xE0) {
            extra = 2;
        } else if ((lead & 0xF8) == 0xF0) {
            extra = 3;
        }
        bool valid = extra < 4 && extra < utf8.size() - i;
        std::uint32_t code = valid ? (lead & (0x7Fu >> extra)) : 0;
        for (std::size_t k = 1; valid && k <= extra; ++k) {
            const auto next = static_cast<unsigned char>(utf8[i + k]);
            valid = (next & 0xC0) == 0x80;
            code = (code << 6) | (next & 0x3Fu);
        }
        if (!valid) {
            out.push_back(static_cast<wchar_t>(0xFFFD));
            ++i;
            continue;
        }
        out.push_back(static_cast<wchar_t>(code));
        i += extra + 1;
    }
    return out;
}

} // namespace

NativeBoxText already_running_box_text()
{
    return {ALREADY_RUNNING_TEXT, ALREADY_RUNNING_CAPTION, ALREADY_RUNNING_STYLE};
}

NativeBoxText fatal_error_box_text(const std::string& log_file_utf8)
{
    return {FATAL_ERROR_TEXT_START + widen(log_file_utf8), FATAL_ERROR_CAPTION, FATAL_ERROR_STYLE};
}

NativeBoxText start_failure_box_text(const std::string& text_utf8)
{
    return {widen(text_utf8), START_FAILURE_CAPTION, FATAL_ERROR_STYLE};
}

// No native boxes on these systems: the refused start and the fatal path stay silent.
void show_already_running_box() {}

void show_fatal_error_box(const std::string&) {}

void show_start_failure_box(const std::string&) {}

} // namespace olvane
