#pragma once

// Reads a file only when it is a regular file of bounded size, without ever waiting on it: a FIFO, a
// device or a link to one in its place must not hang or flood the reader. Standard library and OS only.

#include <cstddef>
#include <string>

namespace olvane::platform {

struct RegularFileRead
{
    enum class Status
    {
        ok,
        missing,     // no such file
        not_regular, // a folder, FIFO, device, socket...
        too_large,   // more than the limit
        failed,      // could not be opened or read; `reason` says why
    };
    Status status = Status::failed;
    std::string bytes;
    unsigned long long size = 0; // for too_large: the size found
    std::string reason;          // the system's text for failed
};

// `path_utf8` is followed through links; what it finally names is judged.
RegularFileRead read_regular_file(const std::string& path_utf8, std::size_t max_bytes);

} // namespace olvane::platform
