#include "platform/append_file.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace olvane::platform {

namespace {

constexpr const char* NOT_REGULAR = "not a regular file";

} // namespace

bool AppendFile::open(const std::string& path_utf8, std::string& error, bool* not_regular)
{
    close();
    if (not_regular)
        *not_regular = false;
    // O_NONBLOCK: opening a FIFO would otherwise wait for a reader, for ever.
    const int fd = ::open(path_utf8.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0666);
    struct stat info = {};
    if (fd < 0) {
        const int failure = errno;
        // A FIFO without a reader (ENXIO), a folder (EISDIR), a device without its driver...
        if (::stat(path_utf8.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
            if (not_regular)
                *not_regular = true;
            error = NOT_REGULAR;
        } else {
            error = std::strerror(failure);
        }
        return false;
    }
    if (::fstat(fd, &info) != 0) {
        error = std::strerror(errno);
        ::close(fd);
        return false;
    }
    if (!S_ISREG(info.st_mode)) {
        if (not_regular)
            *not_regular = true;
        error = NOT_REGULAR;
        ::close(fd);
        return false;
    }
    // A regular file never makes a write wait, but a full disk must still fail each write as it does now.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags != -1)
        ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    handle_ = fd;
    return true;
}

bool AppendFile::open_regular(const std::string& path_utf8, std::string& error)
{
    close();
    // O_NONBLOCK: opening a FIFO for writing would otherwise wait for a reader.
    const int fd =
        ::open(path_utf8.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK, 0666);
    if (fd < 0) {
        error = errno == ELOOP ? "a symbolic link" : errno == ENXIO ? "not a regular file" : std::strerror(errno);
        return false;
    }
    struct stat info = {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        error = "not a regular file";
        ::close(fd);
        return false;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0)
        ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    handle_ = fd;
    return true;
}

void AppendFile::close()
{
    if (handle_ != INVALID)
        ::close(static_cast<int>(handle_));
    handle_ = INVALID;
}

long long AppendFile::size() const
{
    struct stat info = {};
    if (handle_ == INVALID || ::fstat(static_cast<int>(handle_), &info) != 0)
        return -1;
    return static_cast<long long>(info.st_size);
}

long long AppendFile::write_some(const char* data, std::size_t length, std::string& error)
{
    // Repeats only when a signal interrupted the call before anything was written; a short count
    // is returned as it is, and the caller must send the rest.
    while (true) {
        const ssize_t written = ::write(static_cast<int>(handle_), data, length);
        if (written >= 0)
            return written;
        if (errno != EINTR) {
            error = std::strerror(errno);
            return -1;
        }
    }
}

bool AppendFile::truncate(long long length)
{
    return handle_ != INVALID && ::ftruncate(static_cast<int>(handle_), static_cast<off_t>(length)) == 0;
}

} // namespace olvane::platform
