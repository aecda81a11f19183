#pragma once

// The Windows data-protection service for the current user. Standard library and OS only, so the Windows
// side can be cross-compiled and tested under Wine; elsewhere the service is missing.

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

} // namespace olvane::platform
