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
// CryptProtectData with the description "Olvane SMTP Password", flags 0; the output is released with LocalFree.
ProtectResult protect_bytes(const Bytes& plain);
// CryptUnprotectData; empty when the call fails. The output is released with LocalFree.
std::optional<Bytes> unprotect_bytes(const Bytes& protected_data);

// The desktop's Secret Service (freedesktop.org secrets API through libsecret) where Windows' service is
// missing: one item for Olvane and the current user holds the SMTP password. Never on Windows.
bool secret_store_available();
// Stores the secret, replacing the user's previous one; an empty secret removes the item. On failure returns
// false with the store's text in error.
bool secret_store_save(const std::string& secret, std::string& error);
// The stored secret; nothing when no item exists or the store cannot be reached.
std::optional<std::string> secret_store_load();

} // namespace olvane::platform
