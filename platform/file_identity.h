#pragma once

// Which file a path names now, so that a file kept open can tell when another program deleted or replaced
// the one at its path. Standard library and OS only.

#include <cstdint>
#include <optional>
#include <string>

namespace olvane::platform {

struct FileIdentity
{
    std::uint64_t volume = 0; // st_dev, or the volume's serial number
    std::uint64_t file = 0;   // st_ino, or the file index
    bool operator==(const FileIdentity&) const = default;
};

// Nothing when no file is there (or it cannot be looked at).
std::optional<FileIdentity> file_identity(const std::string& path_utf8);

} // namespace olvane::platform
