#include "platform/peer_credentials.h"
#include "platform/windows_text.h"

#include "platform/windows_api.h"

#include <aclapi.h>
#include <sddl.h>

#include <string>
#include <vector>

namespace olvane::platform {
namespace {

std::string error_text(DWORD code)
{
    return windows::system_error_text(code, "Windows error ");
}

class Token
{
public:
    Token() = default;
    ~Token()
    {
        if (handle != nullptr)
            CloseHandle(handle);
    }
    Token(const Token&) = delete;
    Token& operator=(const Token&) = delete;
    HANDLE handle = nullptr;
};

std::vector<unsigned char> token_user(HANDLE token)
{
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> buffer(size);
    if (size == 0 || !GetTokenInformation(token, TokenUser, buffer.data(), size, &size))
        return {};
    return buffer;
}

PSID user_sid(std::vector<unsigned char>& buffer)
{
    return buffer.empty() ? nullptr : reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
}

std::string account_name(PSID sid)
{
    wchar_t name[256] = {};
    wchar_t domain[256] = {};
    DWORD name_length = 256;
    DWORD domain_length = 256;
    SID_NAME_USE use{};
    if (LookupAccountSidW(nullptr, sid, name, &name_length, domain, &domain_length, &use))
        return windows::narrow(name, static_cast<int>(name_length));
    wchar_t* text = nullptr;
    std::string fallback;
    if (ConvertSidToStringSidW(sid, &text)) {
        fallback = windows::narrow(text, static_cast<int>(wcslen(text)));
        LocalFree(text);
    }
    return fallback;
}

// A group of this computer (or the domain's) by its name; empty when there is none.
std::vector<unsigned char> group_sid(const std::string& group)
{
    const std::wstring name = windows::widen(group);
    DWORD sid_size = 0;
    DWORD domain_length = 0;
    SID_NAME_USE use{};
    LookupAccountNameW(nullptr, name.c_str(), nullptr, &sid_size, nullptr, &domain_length, &use);
    if (sid_size == 0)
        return {};
    std::vector<unsigned char> sid(sid_size);
    std::wstring domain(domain_length + 1, L'\0');
    if (!LookupAccountNameW(nullptr, name.c_str(), sid.data(), &sid_size, domain.data(), &domain_length, &use))
        return {};
    if (use != SidTypeAlias && use != SidTypeGroup && use != SidTypeWellKnownGroup)
        return {};
    return sid;
}

bool member(HANDLE token, PSID sid)
{
    BOOL is_member = FALSE;
    return CheckTokenMembership(token, sid, &is_member) && is_member;
}

bool well_known_member(HANDLE token, WELL_KNOWN_SID_TYPE type)
{
    unsigned char sid[SECURITY_MAX_SID_SIZE] = {};
    DWORD size = sizeof sid;
    return CreateWellKnownSid(type, nullptr, sid, &size) && member(token, sid);
}

std::string sid_text(PSID sid)
{
    wchar_t* text = nullptr;
    if (!ConvertSidToStringSidW(sid, &text))
        return {};
    std::string result = windows::narrow(text, static_cast<int>(wcslen(text)));
    LocalFree(text);
    return result;
}

bool trusted_account(PSID sid)
{
    return IsWellKnownSid(sid, WinLocalSystemSid) || IsWellKnownSid(sid, WinLocalServiceSid) ||
           IsWellKnownSid(sid, WinNetworkServiceSid) || IsWellKnownSid(sid, WinBuiltinAdministratorsSid);
}

bool own_account(PSID sid)
{
    Token own;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &own.handle))
        return false;
    std::vector<unsigned char> user = token_user(own.handle);
    return !user.empty() && EqualSid(user_sid(user), sid);
}

// An elevated administrator: membership is asked of an impersonation token; deny-only entries do not count.
bool administrator(HANDLE primary)
{
    Token identification;
    if (!DuplicateToken(primary, SecurityIdentification, &identification.handle))
        return false;
    return well_known_member(identification.handle, WinBuiltinAdministratorsSid);
}

// Who made the pipe, by its owner: a standard user may not open the token of a process of LocalSystem. Only
// an administrator or a privileged account can give an object an owner other than its own account.
ConsolePeer by_pipe_owner(HANDLE pipe, const std::string& why_not_token)
{
    ConsolePeer server;
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const DWORD result = GetSecurityInfo(pipe, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                                         nullptr, &descriptor);
    if (result != ERROR_SUCCESS || owner == nullptr) {
        server.reason =
            "the server's account cannot be read (" + why_not_token + "; the pipe's owner: " + error_text(result) + ")";
        if (descriptor != nullptr)
            LocalFree(descriptor);
        return server;
    }
    server.user = account_name(owner);
    server.allowed = trusted_account(owner) || own_account(owner);
    if (!server.allowed)
        server.reason = "the pipe belongs to " + server.user +
                        ", not to LocalSystem, LocalService, NetworkService, Administrators or this console's user";
    LocalFree(descriptor);
    return server;
}

} // namespace

// The client's token as the pipe gives it (its impersonation of the client), never a process id that may
// have been reused or anything the client sends.
ConsolePeer check_console_peer(std::intptr_t connection, const ConsolePeerPolicy& policy)
{
    ConsolePeer peer;
    const HANDLE pipe = reinterpret_cast<HANDLE>(connection);
    Token client;
    if (!ImpersonateNamedPipeClient(pipe)) {
        peer.reason = "the console's account cannot be read: " + error_text(GetLastError());
        return peer;
    }
    const BOOL opened = OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &client.handle);
    const DWORD open_error = GetLastError();
    // Back to the service's own account before anything else runs on this thread.
    if (!RevertToSelf()) {
        // A thread left in the client's account must not go on serving: nothing sound is left to do.
        TerminateProcess(GetCurrentProcess(), ERROR_ACCESS_DENIED);
    }
    if (!opened) {
        peer.reason = "the console's account cannot be read: " + error_text(open_error);
        return peer;
    }
    std::vector<unsigned char> user = token_user(client.handle);
    if (user.empty()) {
        peer.reason = "the console's account cannot be read: " + error_text(GetLastError());
        return peer;
    }
    peer.user = account_name(user_sid(user));
    if (well_known_member(client.handle, WinLocalSystemSid) ||
        well_known_member(client.handle, WinBuiltinAdministratorsSid)) {
        peer.allowed = true;
        return peer;
    }
    if (policy.allow_own_user) {
        Token own;
        if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &own.handle)) {
            std::vector<unsigned char> own_user = token_user(own.handle);
            if (!own_user.empty() && EqualSid(user_sid(own_user), user_sid(user))) {
                peer.allowed = true;
                return peer;
            }
        }
    }
    std::vector<unsigned char> operators = group_sid(policy.operators_group);
    if (operators.empty()) {
        peer.reason = "the operators' group \"" + policy.operators_group + "\" does not exist on this system";
        return peer;
    }
    // Deny-only entries (an administrator's token without elevation) do not count.
    if (member(client.handle, operators.data())) {
        peer.allowed = true;
        return peer;
    }
    peer.reason = "user " + peer.user + " is not a member of the operators' group \"" + policy.operators_group + "\"";
    return peer;
}

// The server by the process the pipe names as its end: its account, not anything it says.
ConsolePeer check_console_server(std::intptr_t connection, const std::string& service_user)
{
    (void)service_user;
    ConsolePeer server;
    const HANDLE pipe = reinterpret_cast<HANDLE>(connection);
    ULONG process_id = 0;
    if (!GetNamedPipeServerProcessId(pipe, &process_id)) {
        server.reason = "the server's process cannot be found: " + error_text(GetLastError());
        return server;
    }
    Token process;
    process.handle = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, process_id);
    if (process.handle == nullptr)
        return by_pipe_owner(pipe, "its process: " + error_text(GetLastError()));
    Token token;
    if (!OpenProcessToken(process.handle, TOKEN_QUERY | TOKEN_DUPLICATE, &token.handle))
        return by_pipe_owner(pipe, "its process's token: " + error_text(GetLastError()));
    std::vector<unsigned char> user = token_user(token.handle);
    if (user.empty())
        return by_pipe_owner(pipe, "its process's account: " + error_text(GetLastError()));
    server.user = account_name(user_sid(user));
    if (trusted_account(user_sid(user)) || own_account(user_sid(user)) || administrator(token.handle)) {
        server.allowed = true;
        return server;
    }
    server.reason = "the server runs as " + server.user +
                    ", not as LocalSystem, LocalService, NetworkService, an administrator or this console's user";
    return server;
}

// The pipe's own access list: SYSTEM, Administrators and the service's account in full, the operators' group
// read and write, nobody else (Windows' default lets everyone read). Set through a handle of our own, opened
// as a client: the server's instances share one security descriptor, and Qt keeps its handles to itself.
bool give_socket_to_group(const std::string& path, const std::string& group, std::string& error)
{
    std::vector<unsigned char> operators = group_sid(group);
    if (operators.empty()) {
        error = "the operators' group \"" + group + "\" does not exist on this system";
        return false;
    }
    std::string own;
    {
        Token process;
        if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &process.handle)) {
            std::vector<unsigned char> user = token_user(process.handle);
            if (!user.empty())
                own = sid_text(user_sid(user));
        }
    }
    if (own.empty()) {
        error = "the service's own account cannot be read: " + error_text(GetLastError());
        return false;
    }
    // 0x12019f: read and write, without the right to make more instances of the pipe or change its owner.
    const std::wstring sddl = windows::widen("D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;" + own + ")(A;;0x0012019f;;;" +
                                             sid_text(operators.data()) + ")");
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr)) {
        error = "the pipe's access list cannot be made: " + error_text(GetLastError());
        return false;
    }
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    PACL dacl = nullptr;
    GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted);
    const std::wstring name = windows::widen(path);
    HANDLE handle = INVALID_HANDLE_VALUE;
    for (int attempt = 0; attempt < 10 && handle == INVALID_HANDLE_VALUE; ++attempt) {
        handle = CreateFileW(name.c_str(), READ_CONTROL | WRITE_DAC, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (handle == INVALID_HANDLE_VALUE && GetLastError() == ERROR_PIPE_BUSY)
            WaitNamedPipeW(name.c_str(), 500);
        else if (handle == INVALID_HANDLE_VALUE)
            break;
    }
    if (handle == INVALID_HANDLE_VALUE) {
        error = "cannot open " + path + " to set its access list: " + error_text(GetLastError());
        LocalFree(descriptor);
        return false;
    }
    const DWORD result =
        SetSecurityInfo(handle, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                        nullptr, nullptr, dacl, nullptr);
    CloseHandle(handle);
    LocalFree(descriptor);
    if (result != ERROR_SUCCESS) {
        error = "cannot set the access list of " + path + ": " + error_text(result);
        return false;
    }
    return true;
}

} // namespace olvane::platform
