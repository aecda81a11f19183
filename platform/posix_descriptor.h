#pragma once

// A POSIX file descriptor closed when it goes out of scope; for the *_posix.cpp files only.

#include <unistd.h>

namespace olvane::platform {

class Descriptor
{
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

} // namespace olvane::platform
