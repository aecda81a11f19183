/*
 * Makes writes fail on demand in two ways: a device in memory that is full after a set number of
 * bytes, and a process-wide file size limit that is undone on destruction. On Windows the limit
 * does nothing and supported() says so.
 */
#include "tests/support/failing_device.h"

#include <algorithm>

#ifndef _WIN32
#include <csignal>
#include <sys/resource.h>
#endif

namespace olvane::testing {

FailingDevice::FailingDevice(qint64 capacity) : capacity_(capacity)
{
    open(QIODevice::WriteOnly);
}

qint64 FailingDevice::readData(char*, qint64)
{
    return -1;
}

qint64 FailingDevice::writeData(const char* data, qint64 size)
{
    const qint64 room = capacity_ - written_.size();
    if (room <= 0) {
        setErrorString(QStringLiteral("No space left on device"));
        return -1;
    }
    // A partial write is possible: with capacity 10 and 8 bytes held, 5 bytes offered are taken as
    // 2, and the next write gets -1.
    const qint64 taken = std::min(room, size);
    written_.append(data, taken);
    return taken;
}

#ifndef _WIN32

FileSizeLimit::FileSizeLimit(long long max_bytes)
{
    rlimit limit{};
    getrlimit(RLIMIT_FSIZE, &limit);
    previous_current_ = static_cast<long long>(limit.rlim_cur);
    previous_maximum_ = static_cast<long long>(limit.rlim_max);
    // Without this the kernel ends the process with SIGXFSZ instead of failing the write.
    previous_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    // Just the soft limit is lowered; a lowered hard limit could not be raised again without
    // privileges.
    limit.rlim_cur = static_cast<rlim_t>(max_bytes);
    setrlimit(RLIMIT_FSIZE, &limit);
}

FileSizeLimit::~FileSizeLimit()
{
    // The limit goes back before the handler, so SIGXFSZ stays ignored for as long as the low
    // limit holds.
    rlimit limit{static_cast<rlim_t>(previous_current_), static_cast<rlim_t>(previous_maximum_)};
    setrlimit(RLIMIT_FSIZE, &limit);
    std::signal(SIGXFSZ, previous_handler_);
}

bool FileSizeLimit::supported()
{
    return true;
}

#else

FileSizeLimit::FileSizeLimit(long long) {}
FileSizeLimit::~FileSizeLimit() {}
bool FileSizeLimit::supported()
{
    return false;
}

#endif

} // namespace olvane::testing
