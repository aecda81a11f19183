#include "platform/service_host.h"

// The service control manager's side comes with the Windows service; until then olvaned runs on Windows only
// as a console program.

namespace olvane::platform {

bool attach_service_host(const char*, ServiceStopRequest, std::string& error)
{
    error = "the Windows service host is not built in";
    return false;
}

void report_service_ready() {}

void report_service_status(const std::string&) {}

void report_service_stopping() {}

void report_service_stopped(int) {}

} // namespace olvane::platform
