/*
 * Encrypts and decrypts byte strings with the Windows data-protection service, and answers the
 * secret-store, watch and session-bus calls with fixed "not available" results. Both directions
 * follow one path: check the size, wrap the caller's bytes in a blob without copying, let the
 * service allocate its output, then copy that output into Bytes before it is freed. Encryption
 * reports a failure with its code and text, decryption only as an empty optional.
 */
#include "platform/password_protection.h"
#include "platform/windows_text.h"

#include "platform/windows_api.h"

#include <dpapi.h>
#include <wincrypt.h>

namespace olvane::platform {

namespace {

constexpr const wchar_t* PROTECTION_DESCRIPTION = L"Olvane SMTP Password";

// The service allocates the output; it must go back with LocalFree on every path.
class LocalBlob
{
public:
    LocalBlob() = default;
    // LocalFree accepts null, so a blob the service never filled needs no check here.
    ~LocalBlob() { LocalFree(blob.pbData); }
    // A copy would hold the same pointer and free it a second time.
    LocalBlob(const LocalBlob&) = delete;
    LocalBlob& operator=(const LocalBlob&) = delete;

    Bytes copy() const { return blob.pbData == nullptr ? Bytes{} : Bytes(blob.pbData, blob.pbData + blob.cbData); }

    DATA_BLOB blob{0, nullptr};
};

// The blob points into bytes, which must outlive the service call. Callers check the size first,
// because the cast keeps only 32 bits: 0x100000005 bytes would be passed as 5.
DATA_BLOB input_blob(const Bytes& bytes)
{
    // The service only reads the input; DATA_BLOB has no const form.
    return {static_cast<DWORD>(bytes.size()), const_cast<BYTE*>(bytes.data())};
}

std::string system_text(DWORD code)
{
    return windows::system_error_text(code, "Windows error ");
}

} // namespace

bool data_protection_available()
{
    return true;
}

ProtectResult protect_bytes(const Bytes& plain, ProtectionScope scope)
{
    ProtectResult result;
    if (plain.size() > 0xFFFFFFFFu) {
        result.error_code = ERROR_INVALID_PARAMETER;
        result.error_text = system_text(result.error_code);
        return result;
    }
    DATA_BLOB input = input_blob(plain);
    LocalBlob output;
    // Machine scope lets other accounts on this computer decrypt the data; without that flag it is
    // bound to the current user's account.
    const DWORD flags = scope == ProtectionScope::machine ? CRYPTPROTECT_LOCAL_MACHINE | CRYPTPROTECT_UI_FORBIDDEN : 0;
    if (!CryptProtectData(&input, PROTECTION_DESCRIPTION, nullptr, nullptr, nullptr, flags, &output.blob)) {
        // Read at once, before another system call can replace the thread's last error.
        result.error_code = GetLastError();
        result.error_text = system_text(result.error_code);
        return result;
    }
    result.protected_data = output.copy();
    result.ok = true;
    return result;
}

// Takes no scope, since the service finds it in the protected data. Empty input, oversized input
// and a refusal by the service all give nullopt.
std::optional<Bytes> unprotect_bytes(const Bytes& protected_data)
{
    if (protected_data.empty() || protected_data.size() > 0xFFFFFFFFu) {
        return std::nullopt;
    }
    DATA_BLOB input = input_blob(protected_data);
    LocalBlob output;
    if (!CryptUnprotectData(&input, nullptr, nullptr, nullptr, nullptr, 0, &output.blob)) {
        return std::nullopt;
    }
    return output.copy();
}

// Windows keeps the password with the data-protection service in the settings file itself.
bool secret_store_available()
{
    return false;
}

bool secret_store_save(const std::string&, std::string& error)
{
    error = "No secret store is used on Windows.";
    return false;
}

std::optional<std::string> secret_store_load()
{
    return std::nullopt;
}

SecretRead secret_store_read()
{
    SecretRead read;
    read.reason = "no secret store is used on Windows";
    return read;
}

bool secret_store_unlock()
{
    return false;
}

struct SecretStoreWatch::State
{
};

SecretStoreWatch::SecretStoreWatch() : state_(nullptr) {}

SecretStoreWatch::~SecretStoreWatch() = default;

// A negative timeout counts as 0: cast directly, -1 would become INFINITE and Sleep would never
// return.
bool SecretStoreWatch::wait(int timeout_ms)
{
    // Nothing to watch: the whole time, as the header promises.
    Sleep(static_cast<DWORD>(timeout_ms > 0 ? timeout_ms : 0));
    return false;
}

bool secure_execution()
{
    return false;
}

std::string session_bus_address(const char*, const char*, bool)
{
    return {};
}

} // namespace olvane::platform
