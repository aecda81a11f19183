/*
 * Opens a folder through ShellExecuteW after checking that the path names an existing folder. A
 * refusal by the shell is turned into readable text, first from the shell's own codes and
 * otherwise from the system's error messages. The text is written only when the caller gave a
 * place for it.
 */
#include "platform/shell_open.h"
#include "platform/windows_text.h"

#include "platform/windows_api.h"

#include <shellapi.h>

namespace olvane {

namespace {

using windows::widen;

// ShellExecuteW's small results are its own codes; those below 26 share their numbers with Win32 errors.
std::string shell_error_text(INT_PTR code)
{
    switch (code) {
    case 0:
    case SE_ERR_OOM:
        return "The system is out of memory or resources.";
    case SE_ERR_SHARE:
        return "A sharing violation occurred.";
    case SE_ERR_ASSOCINCOMPLETE:
    case SE_ERR_NOASSOC:
        return "No program is associated with opening folders.";
    case SE_ERR_DDETIMEOUT:
    case SE_ERR_DDEFAIL:
    case SE_ERR_DDEBUSY:
        return "The file manager did not answer.";
    case SE_ERR_DLLNOTFOUND:
        return "A library the file manager needs was not found.";
    default:
        break;
    }
    // Code 5, for example, is access denied in both numberings, so the system's text fits.
    return windows::system_error_text(static_cast<std::uint32_t>(code), "The folder could not be opened: error ");
}

} // namespace

bool can_open_folders()
{
    return true;
}

bool open_folder_in_file_manager(const std::string& folder_utf8, std::string* error_text)
{
    const std::wstring folder = widen(folder_utf8);
    // "open" on a file would run or open that file; only ever hand the shell a folder.
    const DWORD attributes = folder.empty() ? INVALID_FILE_ATTRIBUTES : GetFileAttributesW(folder.c_str());
    // An empty path lands here too, without the system being asked about it.
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        if (error_text != nullptr) {
            *error_text = "The folder does not exist: " + folder_utf8;
        }
        return false;
    }
    const HINSTANCE result = ShellExecuteW(nullptr, L"open", folder.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
    // The returned HINSTANCE is no real module handle, only a number: above 32 means success.
    const INT_PTR code = reinterpret_cast<INT_PTR>(result);
    if (code > 32) {
        return true;
    }
    if (error_text != nullptr) {
        *error_text = shell_error_text(code);
    }
    return false;
}

} // namespace olvane
