#pragma once

// Room kept on a disk as a file of allocated bytes, so that what must be written when the disk is full
// (the journal of unsaved calls) finds space once the file is deleted. The file is the whole state: any
// part of the program can give the room back by its path. Standard library and OS only.

#include <cstdint>
#include <string>
#include <utility>

namespace olvane::platform {

class DiskReserve
{
public:
    static constexpr std::uint64_t DEFAULT_BYTES = 4 * 1024 * 1024;

    explicit DiskReserve(std::string path_utf8, std::uint64_t bytes = DEFAULT_BYTES)
        : path_(std::move(path_utf8)), bytes_(bytes)
    {
    }

    // Makes the file hold `bytes` of allocated space, kept as it is when it does already. Without room
    // for all of it, no part is kept; false with the system's text in `error`. Never waits on what the
    // path names, never follows a link.
    bool reserve(std::string& error) const;
    // Deletes the file, so that its room is free now; true when there was a reserve to delete.
    bool release() const;
    // A regular file of at least `bytes` stands there.
    bool held() const;
    const std::string& path() const { return path_; }

private:
    std::string path_;
    std::uint64_t bytes_;
};

} // namespace olvane::platform
