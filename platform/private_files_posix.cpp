#include "platform/posix_descriptor.h"
#include "platform/private_files.h"

#include <cerrno>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace olvane::platform {

namespace {

constexpr mode_t OTHERS_BITS = S_IRWXG | S_IRWXO;

std::string failure_text(const std::string& name, int error)
{
    return (name.empty() ? std::string("data folder") : name) + ": " + std::strerror(error);
}

// Tightens the entry open on fd, if it is of the wanted kind and others may reach it.
void tighten(int fd, const std::string& name, bool want_folder, PrivateFolderResult& result)
{
    struct stat status
    {
    };
    if (::fstat(fd, &status) != 0) {
        result.failures.push_back(failure_text(name, errno));
        return;
    }
    const bool is_wanted = want_folder ? S_ISDIR(status.st_mode) : S_ISREG(status.st_mode);
    if (!is_wanted || (status.st_mode & OTHERS_BITS) == 0)
        return;
    const mode_t old_mode = status.st_mode & 07777;
    if (::fchmod(fd, old_mode & ~OTHERS_BITS) != 0) {
        result.failures.push_back(failure_text(name, errno));
        return;
    }
    result.tightened.push_back({name, static_cast<unsigned int>(old_mode)});
}

} // namespace

void keep_new_files_private()
{
    ::umask(OTHERS_BITS);
}

PrivateFolderResult make_folder_private(const std::string& folder_utf8)
{
    PrivateFolderResult result;
    const Descriptor folder(::open(folder_utf8.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() < 0) {
        result.failures.push_back(failure_text({}, errno));
        return result;
    }
    tighten(folder.get(), {}, true, result);

    // fdopendir takes over the descriptor it is given, so it gets a copy of its own.
    DIR* listing = ::fdopendir(::dup(folder.get()));
    if (listing == nullptr) {
        result.failures.push_back(failure_text({}, errno));
        return result;
    }
    while (const dirent* entry = ::readdir(listing)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        // O_NOFOLLOW: a link is left alone; O_NONBLOCK: a FIFO in the folder cannot hold up the start.
        const Descriptor file(::openat(folder.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (file.get() < 0) {
            if (errno != ELOOP && errno != ENOENT)
                result.failures.push_back(failure_text(name, errno));
            continue;
        }
        tighten(file.get(), name, false, result);
    }
    ::closedir(listing);
    return result;
}

} // namespace olvane::platform
