/*
 * Keeps disk space back by giving a file real blocks, and frees it by unlinking that file. The
 * object holds just a path and a size; each operation looks at the file system afresh, and
 * is_reserve gives reserve and held the same test.
 */
#include "platform/disk_reserve.h"

#include "platform/posix_descriptor.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace olvane::platform {

namespace {

// Length alone proves nothing, since a sparse file has length without blocks. st_blocks counts
// units of 512 bytes, so the default 4,194,304 bytes need at least 8,192 of them.
bool is_reserve(const struct stat& info, std::uint64_t bytes)
{
    return S_ISREG(info.st_mode) && static_cast<std::uint64_t>(info.st_size) >= bytes &&
           static_cast<std::uint64_t>(info.st_blocks) * 512 >= bytes;
}

// For file systems without fallocate: zeros, written for real.
int write_zeros(int fd, std::uint64_t bytes)
{
    const std::vector<char> zeros(64 * 1024, '\0');
    std::uint64_t done = 0;
    while (done < bytes) {
        const std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(zeros.size(), bytes - done));
        const ssize_t written = ::pwrite(fd, zeros.data(), chunk, static_cast<off_t>(done));
        if (written < 0 && errno == EINTR)
            continue;
        // A write of nothing counts as a full disk; otherwise the loop might not end.
        if (written <= 0)
            return written < 0 ? errno : ENOSPC;
        done += static_cast<std::uint64_t>(written);
    }
    return 0;
}

} // namespace

bool DiskReserve::reserve(std::string& error) const
{
    // O_NONBLOCK keeps the open from waiting on a FIFO that has no reader. Without O_TRUNC an
    // existing reserve keeps its blocks.
    const Descriptor fd(
        ::open(path_.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600));
    if (fd.get() < 0) {
        error = std::strerror(errno);
        return false;
    }
    struct stat info = {};
    if (::fstat(fd.get(), &info) != 0) {
        error = std::strerror(errno);
        return false;
    }
    if (!S_ISREG(info.st_mode)) {
        error = "not a regular file";
        return false;
    }
    if (is_reserve(info, bytes_))
        return true;
    // posix_fallocate returns the error number itself and does not set errno.
    int failure = ::posix_fallocate(fd.get(), 0, static_cast<off_t>(bytes_));
    if (failure == EOPNOTSUPP || failure == EINVAL)
        failure = write_zeros(fd.get(), bytes_);
    if (failure == 0)
        return true;
    error = std::strerror(failure);
    // Part of a reserve would be taken for the whole of one.
    ::unlink(path_.c_str());
    return false;
}

bool DiskReserve::release() const
{
    struct stat info = {};
    if (::lstat(path_.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
        return false;
    return ::unlink(path_.c_str()) == 0;
}

bool DiskReserve::held() const
{
    struct stat info = {};
    return ::lstat(path_.c_str(), &info) == 0 && is_reserve(info, bytes_);
}

} // namespace olvane::platform
