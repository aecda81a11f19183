#pragma once

// What a program run by the system's service manager tells it: systemd's notification socket (sd_notify)
// off Windows, the service control manager on Windows. Standard library and OS only.

#include <functional>
#include <string>

namespace olvane::platform {

// Called from a thread of the service host's (Windows: the control handler), never the caller's: hand the
// request over to the main thread.
using ServiceStopRequest = std::function<void()>;

// Connects this process to the service manager that started it, as service_name (Windows' service name),
// and reports it starting. stop is called once the manager asks the service to stop. Off Windows the stop
// comes as SIGTERM (shutdown_signals.h): this does nothing and returns true. On Windows it fails with the
// reason in error when the process was not started by the service control manager.
bool attach_service_host(const char* service_name, ServiceStopRequest stop, std::string& error);
// Both listeners are bound: the service is up (READY=1; SERVICE_RUNNING).
void report_service_ready();
// A line the service manager shows beside the state (STATUS=; nothing on Windows).
void report_service_status(const std::string& text);
// The service has begun to stop (STOPPING=1; SERVICE_STOP_PENDING).
void report_service_stopping();
// The last word before the process ends (SERVICE_STOPPED with the exit code; nothing off Windows, where the
// manager sees the process end).
void report_service_stopped(int exit_code);

} // namespace olvane::platform
