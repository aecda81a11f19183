#include "platform/single_instance.h"

#include "platform/windows_api.h"

namespace olvane {

namespace {

struct MutexResult
{
    bool valid = false;
    DWORD last_error = ERROR_SUCCESS;
};

MutexResult create_named_mutex(const wchar_t* name)
{
    SetLastError(ERROR_SUCCESS);
    // The handle is never closed: the mutex must exist for as long as this copy runs.
    const HANDLE mutex = CreateMutexW(nullptr, FALSE, name);
    return {mutex != nullptr, GetLastError()};
}

} // namespace

unsigned long create_instance_mutex_last_error(const wchar_t* name)
{
    const MutexResult result = create_named_mutex(name);
    if (!result.valid && result.last_error == ERROR_SUCCESS) {
        return ERROR_INVALID_HANDLE;
    }
    return result.last_error;
}

bool acquire_single_instance()
{
    // A mutex that cannot be created counts as another copy running.
    const MutexResult result = create_named_mutex(INSTANCE_MUTEX_NAME);
    return result.valid && result.last_error != ERROR_ALREADY_EXISTS;
}

} // namespace olvane
