#include "platform/password_protection.h"
#include "platform/service_secret.h"
#include "platform/windows_handle.h"
#include "platform/windows_text.h"

#include "platform/windows_api.h"

#include <aclapi.h>
#include <sddl.h>

#include <string>
#include <vector>

namespace olvane::platform {
namespace {

// A password, not a document: anything larger is not one.
constexpr DWORD MAX_SECRET_BYTES = 64 * 1024;

// SYSTEM, Administrators and the service's own account (SYSTEM itself, unless it runs as another) only,
// nothing inherited from the data folder: the file is protected in the machine's scope, which every account
// on the computer could open.
constexpr const char* SECRET_FILE_SDDL = "D:P(A;;FA;;;SY)(A;;FA;;;BA)";

std::string last_error_text()
{
    return windows::system_error_text(GetLastError(), "Windows error ");
}

std::string join(const std::string& folder, const char* name)
{
    if (!folder.empty() && (folder.back() == '\\' || folder.back() == '/'))
        return folder + name;
    return folder + "\\" + name;
}

class LocalMemory
{
public:
    LocalMemory() = default;
    ~LocalMemory() { LocalFree(memory); }
    LocalMemory(const LocalMemory&) = delete;
    LocalMemory& operator=(const LocalMemory&) = delete;
    PSECURITY_DESCRIPTOR memory = nullptr;
};

// The account this process runs as; empty when the token cannot be read.
std::vector<unsigned char> own_account()
{
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
        return {};
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> buffer(size);
    const bool ok = size != 0 && GetTokenInformation(token, TokenUser, buffer.data(), size, &size);
    CloseHandle(token);
    if (!ok)
        return {};
    const PSID sid = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
    const auto* bytes = static_cast<const unsigned char*>(sid);
    return std::vector<unsigned char>(bytes, bytes + GetLengthSid(sid));
}

std::string sid_text(PSID sid)
{
    wchar_t* text = nullptr;
    if (!ConvertSidToStringSidW(sid, &text))
        return "another account";
    std::string name = windows::narrow(text, static_cast<int>(wcslen(text)));
    LocalFree(text);
    return name;
}

// Only SYSTEM, Administrators and the service's own account may be let in by the file's own access list; a
// file others can read holds no secret of the service's any more.
bool only_system_and_administrators(const std::wstring& path, std::string& why)
{
    std::vector<unsigned char> own = own_account();
    PACL dacl = nullptr;
    LocalMemory descriptor;
    const DWORD result = GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                               nullptr, &dacl, nullptr, &descriptor.memory);
    if (result != ERROR_SUCCESS) {
        why = "its access list cannot be read: " + windows::system_error_text(result, "Windows error ");
        return false;
    }
    if (dacl == nullptr) {
        why = "it has no access list, so everyone may read it";
        return false;
    }
    for (DWORD index = 0; index < dacl->AceCount; ++index) {
        void* entry = nullptr;
        if (!GetAce(dacl, index, &entry))
            continue;
        const auto* header = static_cast<const ACE_HEADER*>(entry);
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE)
            continue;
        PSID sid = &static_cast<ACCESS_ALLOWED_ACE*>(entry)->SidStart;
        if (IsWellKnownSid(sid, WinLocalSystemSid) || IsWellKnownSid(sid, WinBuiltinAdministratorsSid) ||
            (!own.empty() && EqualSid(sid, own.data())))
            continue;
        why = "its access list also lets " + sid_text(sid) +
              " in (only SYSTEM, Administrators and the service's "
              "account may)";
        return false;
    }
    return true;
}

bool write_all(HANDLE file, const Bytes& bytes)
{
    DWORD written = 0;
    return WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
           written == bytes.size() && FlushFileBuffers(file);
}

} // namespace

std::string service_secret_credential()
{
    return {};
}

bool read_service_secret(const std::string& data_folder, std::string& secret, std::string& error)
{
    secret.clear();
    error.clear();
    const std::string path = join(data_folder, SERVICE_SECRET_FILE_NAME);
    const std::wstring wide = windows::widen(path);
    // FILE_FLAG_OPEN_REPARSE_POINT: a link put in the file's place is opened itself and refused below, never
    // followed.
    windows::Handle file(CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                     FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (file.get() == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        if (code == ERROR_FILE_NOT_FOUND)
            return true;
        error = path + ": " + windows::system_error_text(code, "Windows error ");
        return false;
    }
    BY_HANDLE_FILE_INFORMATION information{};
    std::string why;
    if (!GetFileInformationByHandle(file.get(), &information))
        why = last_error_text();
    else if ((information.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0)
        why = "not a regular file";
    else if (information.nFileSizeHigh != 0 || information.nFileSizeLow > MAX_SECRET_BYTES)
        why = "larger than a password";
    else
        only_system_and_administrators(wide, why);
    if (!why.empty()) {
        error = path + ": " + why;
        return false;
    }
    Bytes sealed(information.nFileSizeLow);
    DWORD read = 0;
    if (!sealed.empty() && (!ReadFile(file.get(), sealed.data(), static_cast<DWORD>(sealed.size()), &read, nullptr) ||
                            read != sealed.size())) {
        error = path + ": " + last_error_text();
        return false;
    }
    const std::optional<Bytes> plain = unprotect_bytes(sealed);
    if (!plain) {
        error = path + ": the password cannot be decrypted on this computer (" + last_error_text() + ")";
        return false;
    }
    secret.assign(plain->begin(), plain->end());
    return true;
}

bool write_service_secret(const std::string& data_folder, const std::string& secret, std::string& error)
{
    error.clear();
    const std::string path = join(data_folder, SERVICE_SECRET_FILE_NAME);
    const std::wstring wide = windows::widen(path);
    if (secret.empty()) {
        if (!DeleteFileW(wide.c_str()) && GetLastError() != ERROR_FILE_NOT_FOUND) {
            error = path + ": " + last_error_text();
            return false;
        }
        return true;
    }
    const ProtectResult sealed = protect_bytes(Bytes(secret.begin(), secret.end()), ProtectionScope::machine);
    if (!sealed.ok) {
        error = "the password cannot be protected: " + sealed.error_text;
        return false;
    }
    std::string sddl = SECRET_FILE_SDDL;
    std::vector<unsigned char> own = own_account();
    if (!own.empty() && !IsWellKnownSid(own.data(), WinLocalSystemSid))
        sddl += "(A;;FA;;;" + sid_text(own.data()) + ")";
    LocalMemory descriptor;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(windows::widen(sddl).c_str(), SDDL_REVISION_1,
                                                              &descriptor.memory, nullptr)) {
        error = "the password file's access list cannot be made: " + last_error_text();
        return false;
    }
    SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), descriptor.memory, FALSE};
    const std::string temporary = path + ".new";
    const std::wstring wide_temporary = windows::widen(temporary);
    // A leftover of a write cut short; the file is made anew below, with its own access list from the start.
    DeleteFileW(wide_temporary.c_str());
    bool written = false;
    {
        windows::Handle file(CreateFileW(wide_temporary.c_str(), GENERIC_WRITE, 0, &attributes, CREATE_NEW,
                                         FILE_ATTRIBUTE_NORMAL, nullptr));
        if (file.get() == INVALID_HANDLE_VALUE) {
            error = temporary + ": " + last_error_text();
            return false;
        }
        written = write_all(file.get(), sealed.protected_data);
        if (!written)
            error = temporary + ": " + last_error_text();
    }
    // A file moved within the folder keeps the access list it was made with.
    if (written &&
        !MoveFileExW(wide_temporary.c_str(), wide.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        error = path + ": " + last_error_text();
        written = false;
    }
    if (!written)
        DeleteFileW(wide_temporary.c_str());
    return written;
}

} // namespace olvane::platform
