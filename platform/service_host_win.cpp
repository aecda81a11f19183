#include "platform/service_host.h"
#include "platform/windows_text.h"

#include "platform/windows_api.h"

#include <mutex>
#include <string>

namespace olvane::platform {
namespace {

// How long the service manager is asked to wait between two reports while starting or stopping.
constexpr DWORD WAIT_HINT_MS = 30000;
// A dispatcher that neither starts the service nor fails: not a service manager that will ever answer.
constexpr DWORD ATTACH_TIMEOUT_MS = 60000;

// Made once and never destroyed: the service manager's threads may still call in while the process ends.
struct Host
{
    std::mutex mutex;
    std::wstring name;
    ServiceStopRequest stop;
    SERVICE_STATUS_HANDLE status_handle = nullptr;
    SERVICE_STATUS status{};
    HANDLE attached = nullptr; // set once the service is registered, or the dispatcher failed
    HANDLE finished = nullptr; // set once the service has reported itself stopped
    HANDLE dispatcher = nullptr;
    DWORD dispatcher_error = 0;
};

Host& host()
{
    static Host* const instance = new Host;
    return *instance;
}

// Under the host's mutex.
void set_state(Host& state, DWORD current)
{
    state.status.dwCurrentState = current;
    const bool pending = current == SERVICE_START_PENDING || current == SERVICE_STOP_PENDING;
    state.status.dwCheckPoint = pending ? state.status.dwCheckPoint + 1 : 0;
    state.status.dwWaitHint = pending ? WAIT_HINT_MS : 0;
    if (state.status_handle != nullptr)
        SetServiceStatus(state.status_handle, &state.status);
}

DWORD WINAPI control_handler(DWORD control, DWORD, void*, void*)
{
    Host& state = host();
    switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN: {
        {
            const std::lock_guard lock(state.mutex);
            if (state.status.dwCurrentState != SERVICE_STOPPED)
                set_state(state, SERVICE_STOP_PENDING);
        }
        // Each time: a request that came before the event loop could take it is asked for again by the next.
        if (state.stop)
            state.stop();
        return NO_ERROR;
    }
    case SERVICE_CONTROL_INTERROGATE:
        return NO_ERROR;
    default:
        return ERROR_CALL_NOT_IMPLEMENTED;
    }
}

void WINAPI service_main(DWORD, wchar_t**)
{
    Host& state = host();
    {
        const std::lock_guard lock(state.mutex);
        state.status_handle = RegisterServiceCtrlHandlerExW(state.name.c_str(), control_handler, nullptr);
        if (state.status_handle == nullptr) {
            state.dispatcher_error = GetLastError();
            SetEvent(state.attached);
            return;
        }
        state.status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
        state.status.dwControlsAccepted = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN;
        state.status.dwWin32ExitCode = NO_ERROR;
        set_state(state, SERVICE_START_PENDING);
    }
    SetEvent(state.attached);
    // The service lives as long as this returns not: the manager counts a returned ServiceMain as done.
    WaitForSingleObject(state.finished, INFINITE);
}

DWORD WINAPI run_dispatcher(void*)
{
    Host& state = host();
    SERVICE_TABLE_ENTRYW table[] = {{state.name.data(), service_main}, {nullptr, nullptr}};
    if (!StartServiceCtrlDispatcherW(table)) {
        state.dispatcher_error = GetLastError();
        SetEvent(state.attached);
    }
    return 0;
}

bool attached()
{
    Host& state = host();
    const std::lock_guard lock(state.mutex);
    return state.status_handle != nullptr;
}

} // namespace

bool attach_service_host(const char* service_name, ServiceStopRequest stop, std::string& error)
{
    Host& state = host();
    if (state.dispatcher != nullptr) {
        error = "the service host is attached already";
        return false;
    }
    state.name = windows::widen(service_name == nullptr ? "" : service_name);
    state.stop = std::move(stop);
    state.attached = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    state.finished = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (state.attached == nullptr || state.finished == nullptr) {
        error = windows::system_error_text(GetLastError(), "Windows error ");
        return false;
    }
    // The dispatcher keeps its thread until the service stops; the Qt event loop keeps this one.
    state.dispatcher = CreateThread(nullptr, 0, run_dispatcher, nullptr, 0, nullptr);
    if (state.dispatcher == nullptr) {
        error = windows::system_error_text(GetLastError(), "Windows error ");
        return false;
    }
    if (WaitForSingleObject(state.attached, ATTACH_TIMEOUT_MS) != WAIT_OBJECT_0) {
        error = "the service manager did not start the service";
        return false;
    }
    if (!attached()) {
        error = state.dispatcher_error == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT
                    ? std::string("not started by the service manager")
                    : windows::system_error_text(state.dispatcher_error, "Windows error ");
        return false;
    }
    return true;
}

void report_service_ready()
{
    Host& state = host();
    const std::lock_guard lock(state.mutex);
    if (state.status_handle != nullptr && state.status.dwCurrentState == SERVICE_START_PENDING)
        set_state(state, SERVICE_RUNNING);
}

// The manager shows no text of a service's; a step forward while starting or stopping tells it the service
// is still at work.
void report_service_status(const std::string&)
{
    Host& state = host();
    const std::lock_guard lock(state.mutex);
    const DWORD current = state.status.dwCurrentState;
    if (state.status_handle != nullptr && (current == SERVICE_START_PENDING || current == SERVICE_STOP_PENDING))
        set_state(state, current);
}

void report_service_stopping()
{
    Host& state = host();
    const std::lock_guard lock(state.mutex);
    if (state.status_handle != nullptr && state.status.dwCurrentState != SERVICE_STOPPED &&
        state.status.dwCurrentState != SERVICE_STOP_PENDING)
        set_state(state, SERVICE_STOP_PENDING);
}

void report_service_stopped(int exit_code)
{
    Host& state = host();
    {
        const std::lock_guard lock(state.mutex);
        if (state.status_handle == nullptr || state.status.dwCurrentState == SERVICE_STOPPED)
            return;
        state.status.dwControlsAccepted = 0;
        state.status.dwWin32ExitCode = exit_code == 0 ? NO_ERROR : ERROR_SERVICE_SPECIFIC_ERROR;
        state.status.dwServiceSpecificExitCode = static_cast<DWORD>(exit_code);
        set_state(state, SERVICE_STOPPED);
    }
    SetEvent(state.finished);
    // The dispatcher returns once the manager has taken the stop; not waiting could end the process before.
    WaitForSingleObject(state.dispatcher, 10000);
}

} // namespace olvane::platform
