#pragma once

// The Windows data-protection service for the current user, and elsewhere the desktop's secret store.
// Standard library and OS only (no Qt), so the Windows side can be cross-compiled and tested under Wine.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace olvane::platform {

using Bytes = std::vector<unsigned char>;

struct ProtectResult
{
    bool ok = false;
    Bytes protected_data;
    std::uint32_t error_code = 0; // the thread's last Windows error on failure
    std::string error_text;       // the system's text for it
};

bool data_protection_available();
// Who can open what is protected: the current user only, or every account on this computer (for a service,
// whose file's access list then keeps the others out).
enum class ProtectionScope
{
    user,
    machine
};
// CryptProtectData with the description "Olvane SMTP Password", flags 0 (user) or CRYPTPROTECT_LOCAL_MACHINE;
// the output is released with LocalFree.
ProtectResult protect_bytes(const Bytes& plain, ProtectionScope scope = ProtectionScope::user);
// CryptUnprotectData; empty when the call fails. The output is released with LocalFree.
std::optional<Bytes> unprotect_bytes(const Bytes& protected_data);

// The desktop's Secret Service (the freedesktop.org secrets API, spoken over sd-bus on the bus that
// session_bus_address finds) where Windows' service is missing: one item for Olvane and the current user
// holds the SMTP password. Never on Windows.
bool secret_store_available();
// Stores the secret, replacing the user's previous one; an empty secret removes the item. On failure returns
// false with the store's text in error.
bool secret_store_save(const std::string& secret, std::string& error);
// The stored secret; nothing when no item exists or the store cannot be reached. May ask the desktop to unlock
// the store and wait for the answer.
std::optional<std::string> secret_store_load();

// The stored secret read without asking anyone: a locked store says so instead of prompting.
struct SecretRead
{
    enum class Status
    {
        found,
        no_item,
        locked,
        unreachable,
    };
    Status status = Status::unreachable;
    std::string secret;
    std::string reason; // why the store cannot be reached
};
SecretRead secret_store_read();
// Asks the store to unlock the item (the desktop's unlock prompt): waits at most 5 minutes for an answer. True
// once unlocked.
bool secret_store_unlock();
// Watches the store from its construction on: a collection locked or unlocked, the service starting or going,
// the bus gone. Made and used on one thread. Read the store after making it, so no change is missed.
class SecretStoreWatch
{
public:
    SecretStoreWatch();
    ~SecretStoreWatch();
    SecretStoreWatch(const SecretStoreWatch&) = delete;
    SecretStoreWatch& operator=(const SecretStoreWatch&) = delete;

    // True as soon as something changed since construction or the last true; false after timeout_ms. Without
    // a bus to watch it waits the whole time, so a caller may loop on it.
    bool wait(int timeout_ms);

private:
    struct State;
    State* state_;
};

// Whether the process runs in secure-execution mode (a file capability or set-user-ID): GLib then ignores the
// environment's session bus address.
bool secure_execution();
// The session bus as the desktop gives it: the address in the environment, else $XDG_RUNTIME_DIR/bus when
// that is a socket. In secure mode only a unix:path= socket owned by this user is taken. Empty when none.
std::string session_bus_address(const char* environment_address, const char* runtime_dir, bool secure);
// session_bus_address of this process's environment and mode.
std::string session_bus_address();

} // namespace olvane::platform
