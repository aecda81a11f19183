/*
 * Identifies the file a path leads to by its device and inode numbers, following links; a failed
 * stat gives nothing.
 */
#include "platform/file_identity.h"

#include <sys/stat.h>

namespace olvane::platform {

std::optional<FileIdentity> file_identity(const std::string& path_utf8)
{
    struct stat status
    {
    };
    if (::stat(path_utf8.c_str(), &status) != 0)
        return std::nullopt;
    return FileIdentity{static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)};
}

} // namespace olvane::platform
