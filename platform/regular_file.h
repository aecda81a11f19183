#pragma once

// Reads a file only when it is a regular file of bounded size, without ever waiting on it: a FIFO, a
// device or a link to one in its place must not hang or flood the reader. Standard library and OS only.

#include <cstddef>
#include <cstdint>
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

// The same rules for a file too large to hold whole: opened only when it is a regular file, without
// waiting on it, and then read a slice at a time. Not thread-safe.
class RegularFileReader
{
public:
    RegularFileReader() = default;
    ~RegularFileReader() { close(); }
    RegularFileReader(const RegularFileReader&) = delete;
    RegularFileReader& operator=(const RegularFileReader&) = delete;

    // ok, missing, not_regular, or failed with the system's text in `reason`.
    RegularFileRead::Status open(const std::string& path_utf8, std::string& reason);
    bool is_open() const { return handle_ != INVALID; }
    void close();
    // The size when it was opened.
    unsigned long long size() const { return size_; }
    // Up to `length` bytes: how many were read (0 at the end), or -1 with the system's text in `reason`.
    long long read_some(char* buffer, std::size_t length, std::string& reason);

private:
    static constexpr std::intptr_t INVALID = -1;
    std::intptr_t handle_ = INVALID;
    unsigned long long size_ = 0;
};

} // namespace olvane::platform
