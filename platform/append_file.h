#pragma once

// A file that is only appended to, written with the OS's own calls: the diagnostic log must keep working
// when descriptors run out elsewhere, and must be able to cut off a record it could write only in part.
// Standard library and OS only. Not thread-safe; the log calls it under its own lock.

#include <cstddef>
#include <cstdint>
#include <string>

namespace olvane::platform {

class AppendFile
{
public:
    AppendFile() = default;
    ~AppendFile() { close(); }
    AppendFile(const AppendFile&) = delete;
    AppendFile& operator=(const AppendFile&) = delete;

    // Opens or creates `path_utf8` for appending, without ever waiting on what it names; false with the
    // system's text in `error`. Only a regular file is taken: a FIFO, a device, a folder or a link to one
    // is refused with `*not_regular` set, so that the caller can move it out of the way.
    bool open(const std::string& path_utf8, std::string& error, bool* not_regular = nullptr);
    // As open, for a file that others could swap: only a regular file, never through a symbolic link (or
    // another reparse point) in its place, and never waiting on a FIFO.
    bool open_regular(const std::string& path_utf8, std::string& error);
    bool is_open() const { return handle_ != INVALID; }
    void close();
    // The size on disk now; -1 when it cannot be read.
    long long size() const;
    // Appends as much as the system takes in one call: the bytes written, or -1 with `error`.
    long long write_some(const char* data, std::size_t length, std::string& error);
    // Cuts the file back to `length` bytes.
    bool truncate(long long length);

private:
    static constexpr std::intptr_t INVALID = -1;
    std::intptr_t handle_ = INVALID;
};

} // namespace olvane::platform
