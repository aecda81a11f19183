#include "platform/system_log.h"

// The Application log under the service's own event source comes with the Windows service; until then the
// diagnostic log alone holds the records.

namespace olvane::platform {

void open_system_log(const char*) {}

void write_system_log(SystemLogLevel, const std::string&) {}

std::uint64_t system_log_refused()
{
    return 0;
}

} // namespace olvane::platform
