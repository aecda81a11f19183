#pragma once

#include "platform/windows_api.h"

namespace olvane::windows {

// Owns a file handle from CreateFileW and closes it once; INVALID_HANDLE_VALUE owns nothing.
class Handle
{
public:
    explicit Handle(HANDLE handle) : handle_(handle) {}
    ~Handle()
    {
        if (handle_ != INVALID_HANDLE_VALUE)
            CloseHandle(handle_);
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    HANDLE get() const { return handle_; }

private:
    HANDLE handle_;
};

} // namespace olvane::windows
