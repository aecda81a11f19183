/*
 * Turns start at log-in on or off through one string value under the current user's Run key, and
 * reports whether that value exists.
 */
#include "platform/autostart.h"
#include "platform/windows_text.h"

#include "platform/windows_api.h"

namespace olvane::platform {

namespace {

constexpr const wchar_t* RUN_KEY = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr const wchar_t* VALUE_NAME = L"Olvane";

// Opens the key, creating it if absent, for the lifetime of the object. Check status before using
// key: only a successful open leaves a handle, and only then does the destructor close it. Copying
// is disabled because two owners would close the same handle.
class RunKey
{
public:
    explicit RunKey(REGSAM access)
    {
        status = RegCreateKeyExW(HKEY_CURRENT_USER, RUN_KEY, 0, nullptr, 0, access, nullptr, &key, nullptr);
    }
    ~RunKey()
    {
        if (status == ERROR_SUCCESS)
            RegCloseKey(key);
    }
    RunKey(const RunKey&) = delete;
    RunKey& operator=(const RunKey&) = delete;

    HKEY key = nullptr;
    LSTATUS status = ERROR_SUCCESS;
};

std::string failure(LSTATUS status)
{
    return windows::system_error_text(static_cast<std::uint32_t>(status), "Windows error ");
}

} // namespace

bool set_start_at_login(bool enabled, const std::string& program_path, std::string& error)
{
    RunKey run(KEY_SET_VALUE);
    if (run.status != ERROR_SUCCESS) {
        error = failure(run.status);
        return false;
    }
    if (!enabled) {
        const LSTATUS status = RegDeleteValueW(run.key, VALUE_NAME);
        // A value that is already absent is the wanted result, so switching off twice succeeds.
        if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND) {
            error = failure(status);
            return false;
        }
        return true;
    }
    if (program_path.empty()) {
        error = "The program's path cannot be written into the Run key.";
        return false;
    }
    // Quoted, so a path with blanks (C:\Users\A B\...) starts the program rather than a prefix of it.
    const std::wstring command = L"\"" + windows::widen(program_path) + L"\"";
    // The size is in bytes and includes the terminating null: C:\a.exe has 8 characters, 10 with
    // the quotes, 11 with the null, which makes 22 bytes.
    const DWORD bytes = static_cast<DWORD>((command.size() + 1) * sizeof(wchar_t));
    const LSTATUS status =
        RegSetValueExW(run.key, VALUE_NAME, 0, REG_SZ, reinterpret_cast<const BYTE*>(command.c_str()), bytes);
    if (status != ERROR_SUCCESS) {
        error = failure(status);
        return false;
    }
    return true;
}

bool start_at_login_enabled()
{
    DWORD type = 0;
    // No buffer is passed, so only presence and type are tested: a value of another type reads as
    // not enabled, and the stored path is not compared.
    const LSTATUS status = RegGetValueW(HKEY_CURRENT_USER, RUN_KEY, VALUE_NAME, RRF_RT_REG_SZ, &type, nullptr, nullptr);
    return status == ERROR_SUCCESS;
}

std::string start_at_login_location()
{
    // Spelled out separately, so it has to change together with RUN_KEY and VALUE_NAME.
    return "HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Run\\Olvane";
}

} // namespace olvane::platform
