#include "platform/password_protection.h"

namespace olvane::platform {

bool data_protection_available()
{
    return false;
}

ProtectResult protect_bytes(const Bytes&)
{
    ProtectResult result;
    result.error_text = "The data-protection service is not available on this system.";
    return result;
}

std::optional<Bytes> unprotect_bytes(const Bytes&)
{
    return std::nullopt;
}

} // namespace olvane::platform
