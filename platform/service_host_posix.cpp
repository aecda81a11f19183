#include "platform/service_host.h"

#include <systemd/sd-daemon.h>

namespace olvane::platform {

// Without $NOTIFY_SOCKET (no service manager, a test) sd_notify does nothing.

// By value as declared: the Windows host keeps it; systemd's stop comes as SIGTERM instead.
bool attach_service_host(const char*, ServiceStopRequest, std::string&) // NOLINT(performance-unnecessary-value-param)
{
    return true;
}

void report_service_ready()
{
    sd_notify(0, "READY=1");
}

void report_service_status(const std::string& text)
{
    const std::string line = "STATUS=" + text;
    sd_notify(0, line.c_str());
}

void report_service_stopping()
{
    sd_notify(0, "STOPPING=1");
}

void report_service_stopped(int) {}

} // namespace olvane::platform
