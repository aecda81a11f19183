/*
 * Builds the text, caption and style of each box as plain data, apart from the one modal
 * MessageBoxW call that displays it, so the wording can be read without opening a window.
 */
#include "platform/native_message_box.h"
#include "platform/windows_text.h"

#include "platform/windows_api.h"

namespace olvane {

namespace {

using windows::widen;

void show(const NativeBoxText& box)
{
    MessageBoxW(nullptr, box.text.c_str(), box.caption.c_str(), box.style);
}

} // namespace

NativeBoxText already_running_box_text()
{
    return {ALREADY_RUNNING_TEXT, ALREADY_RUNNING_CAPTION, ALREADY_RUNNING_STYLE};
}

NativeBoxText fatal_error_box_text(const std::string& log_file_utf8)
{
    // The constant on the left is a bare pointer; the join compiles because widen yields a string
    // object.
    return {FATAL_ERROR_TEXT_START + widen(log_file_utf8), FATAL_ERROR_CAPTION, FATAL_ERROR_STYLE};
}

NativeBoxText start_failure_box_text(const std::string& text_utf8)
{
    return {widen(text_utf8), START_FAILURE_CAPTION, FATAL_ERROR_STYLE};
}

void show_already_running_box()
{
    show(already_running_box_text());
}

void show_fatal_error_box(const std::string& log_file_utf8)
{
    show(fatal_error_box_text(log_file_utf8));
}

void show_start_failure_box(const std::string& text_utf8)
{
    show(start_failure_box_text(text_utf8));
}

} // namespace olvane
