#include "platform/service_secret.h"

// DPAPI in the machine's scope comes with the Windows service.

namespace olvane::platform {

bool read_service_secret(const std::string&, std::string& secret, std::string&)
{
    secret.clear();
    return true;
}

bool write_service_secret(const std::string&, const std::string& secret, std::string& error)
{
    // Nothing is kept, so removing it has nothing to do.
    if (secret.empty())
        return true;
    error = "the service's password store is not built in on Windows";
    return false;
}

std::string service_secret_credential()
{
    return {};
}

} // namespace olvane::platform
