#include "platform/posix_descriptor.h"
#include "platform/private_files.h"

#include <cerrno>
#include <cstring>

#include <algorithm>

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

namespace olvane::platform {

namespace {

constexpr mode_t OTHERS_BITS = S_IRWXG | S_IRWXO;

std::string failure_text(const std::string& name, int error)
{
    return (name.empty() ? std::string("data folder") : name) + ": " + std::strerror(error);
}

// What an entry's group and others may do: nothing, or for a shared one read (and enter a folder).
struct Access
{
    bool shared = false;
    gid_t group = 0;
};

mode_t wanted_mode(mode_t old_mode, bool folder, const Access& access)
{
    if (!access.shared)
        return old_mode & ~OTHERS_BITS;
    return (old_mode & ~OTHERS_BITS) | S_IRGRP | (folder ? S_IXGRP : 0);
}

// Sets the entry open on fd, if it is of the wanted kind, to what its group and others may do.
void tighten(int fd, const std::string& name, bool want_folder, const Access& access, PrivateFolderResult& result)
{
    struct stat status
    {
    };
    if (::fstat(fd, &status) != 0) {
        result.failures.push_back(failure_text(name, errno));
        return;
    }
    const bool is_wanted = want_folder ? S_ISDIR(status.st_mode) : S_ISREG(status.st_mode);
    if (!is_wanted)
        return;
    // The group first: until it is the operators' the mode gives an earlier group nothing new.
    if (access.shared && status.st_gid != access.group && ::fchown(fd, static_cast<uid_t>(-1), access.group) != 0) {
        result.failures.push_back(failure_text(name, errno));
        return;
    }
    const mode_t old_mode = status.st_mode & 07777;
    const mode_t new_mode = wanted_mode(old_mode, want_folder, access);
    if (new_mode == old_mode)
        return;
    if (::fchmod(fd, new_mode) != 0) {
        result.failures.push_back(failure_text(name, errno));
        return;
    }
    result.tightened.push_back({name, static_cast<unsigned int>(old_mode)});
}

PrivateFolderResult set_folder_access(const std::string& folder_utf8, const Access& folder_access,
                                      const std::vector<std::string>& readable)
{
    PrivateFolderResult result;
    const Descriptor folder(::open(folder_utf8.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() < 0) {
        result.failures.push_back(failure_text({}, errno));
        return result;
    }
    tighten(folder.get(), {}, true, folder_access, result);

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
        Access access;
        if (folder_access.shared && std::find(readable.begin(), readable.end(), name) != readable.end())
            access = folder_access;
        tighten(file.get(), name, false, access, result);
    }
    ::closedir(listing);
    return result;
}

} // namespace

void keep_new_files_private()
{
    ::umask(OTHERS_BITS);
}

PrivateFolderResult make_folder_private(const std::string& folder_utf8)
{
    return set_folder_access(folder_utf8, Access{}, {});
}

PrivateFolderResult share_folder_with_group(const std::string& folder_utf8, const std::string& group_name,
                                            const std::vector<std::string>& readable)
{
    Access access;
    std::vector<char> buffer(16384);
    group entry{};
    group* found = nullptr;
    const int error = ::getgrnam_r(group_name.c_str(), &entry, buffer.data(), buffer.size(), &found);
    if (found != nullptr) {
        access.shared = true;
        access.group = found->gr_gid;
    }
    PrivateFolderResult result = set_folder_access(folder_utf8, access, readable);
    if (found == nullptr)
        result.failures.push_back("group " + group_name + ": " +
                                  (error != 0 ? std::string(std::strerror(error)) : std::string("no such group")));
    return result;
}

} // namespace olvane::platform
