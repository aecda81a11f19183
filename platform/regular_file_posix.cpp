/*
 * Reads regular files through POSIX descriptors, either whole under a byte limit or in slices
 * through RegularFileReader. Both ways open the path first and then judge the open descriptor with
 * fstat, so the check and the later reads concern the same file even if the path is replaced in
 * between. The whole read holds its descriptor in a scope guard, while the reader keeps its own
 * until close().
 */
#include "platform/posix_descriptor.h"
#include "platform/regular_file.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace olvane::platform {

namespace {

RegularFileRead failed(int error)
{
    RegularFileRead result;
    result.status = RegularFileRead::Status::failed;
    result.reason = std::strerror(error);
    return result;
}

} // namespace

RegularFileRead read_regular_file(const std::string& path_utf8, std::size_t max_bytes)
{
    RegularFileRead result;
    // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
    const Descriptor fd(::open(path_utf8.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (fd.get() < 0) {
        if (errno == ENOENT) {
            result.status = RegularFileRead::Status::missing;
            return result;
        }
        return failed(errno);
    }
    struct stat info = {};
    if (::fstat(fd.get(), &info) != 0)
        return failed(errno);
    if (!S_ISREG(info.st_mode)) {
        result.status = RegularFileRead::Status::not_regular;
        return result;
    }
    // A size equal to the limit passes: with max_bytes 10, a 10-byte file is read and an 11-byte
    // one is refused.
    if (static_cast<unsigned long long>(info.st_size) > max_bytes) {
        result.status = RegularFileRead::Status::too_large;
        result.size = static_cast<unsigned long long>(info.st_size);
        return result;
    }
    // The file may grow while it is read: never take more than the limit.
    result.bytes.resize(max_bytes + 1);
    std::size_t done = 0;
    while (done < result.bytes.size()) {
        const ssize_t got = ::read(fd.get(), result.bytes.data() + done, result.bytes.size() - done);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return failed(errno);
        if (got == 0)
            break;
        done += static_cast<std::size_t>(got);
    }
    // The buffer has one byte more than the limit so that growth shows: with max_bytes 10, done
    // reaching 11 means too large. The size reported is then where reading stopped, not the file's
    // full length.
    if (done > max_bytes) {
        result.status = RegularFileRead::Status::too_large;
        result.size = done;
        result.bytes.clear();
        return result;
    }
    result.bytes.resize(done);
    result.status = RegularFileRead::Status::ok;
    return result;
}

RegularFileRead::Status RegularFileReader::open(const std::string& path_utf8, std::string& reason)
{
    // Lets one reader be opened again; after a failed open it is closed with size 0.
    close();
    const int fd = ::open(path_utf8.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT)
            return RegularFileRead::Status::missing;
        reason = std::strerror(errno);
        return RegularFileRead::Status::failed;
    }
    struct stat info = {};
    if (::fstat(fd, &info) != 0) {
        reason = std::strerror(errno);
        ::close(fd);
        return RegularFileRead::Status::failed;
    }
    if (!S_ISREG(info.st_mode)) {
        ::close(fd);
        return RegularFileRead::Status::not_regular;
    }
    // Stored only once the checks have passed, so the failure paths above must close fd
    // themselves.
    handle_ = fd;
    size_ = static_cast<unsigned long long>(info.st_size);
    return RegularFileRead::Status::ok;
}

void RegularFileReader::close()
{
    if (handle_ != INVALID)
        ::close(static_cast<int>(handle_));
    handle_ = INVALID;
    size_ = 0;
}

long long RegularFileReader::read_some(char* buffer, std::size_t length, std::string& reason)
{
    // Repeats a read that a signal interrupted; a short count is returned as it is.
    for (;;) {
        const ssize_t got = ::read(static_cast<int>(handle_), buffer, length);
        if (got >= 0)
            return got;
        if (errno != EINTR) {
            reason = std::strerror(errno);
            return -1;
        }
    }
}

} // namespace olvane::platform
