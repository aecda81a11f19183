#include "platform/service_secret.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace olvane::platform {
namespace {

// A password, not a document: anything larger is not one.
constexpr std::size_t MAX_SECRET_BYTES = 64 * 1024;

std::string system_text(int error_number)
{
    return std::strerror(error_number);
}

std::string join(const std::string& folder, const char* name)
{
    if (!folder.empty() && folder.back() == '/')
        return folder + name;
    return folder + "/" + name;
}

// One line end left by an editor or `echo` is not part of the password.
void strip_line_end(std::string& text)
{
    if (!text.empty() && text.back() == '\n') {
        text.pop_back();
        if (!text.empty() && text.back() == '\r')
            text.pop_back();
    }
}

// owner_only: the file must belong to this process's user and be closed to the group and others, since a
// password another user could have written or can read is no secret of the service's.
bool read_secret_file(const std::string& path, bool owner_only, std::string& secret, std::string& error, bool& found)
{
    found = false;
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (descriptor < 0) {
        if (errno == ENOENT)
            return true;
        error = path + ": " + (errno == ELOOP ? std::string("a symbolic link, not read") : system_text(errno));
        return false;
    }
    found = true;
    struct stat status = {};
    bool ok = ::fstat(descriptor, &status) == 0;
    if (!ok)
        error = path + ": " + system_text(errno);
    else if (!S_ISREG(status.st_mode))
        error = path + ": not a regular file";
    else if (owner_only && status.st_uid != ::geteuid())
        error = path + ": owned by another user (uid " + std::to_string(status.st_uid) + ")";
    else if (owner_only && (status.st_mode & 077) != 0)
        error = path + ": readable or writable by others (mode " + std::to_string((status.st_mode >> 6) & 7) +
                std::to_string((status.st_mode >> 3) & 7) + std::to_string(status.st_mode & 7) + "; 600 needed)";
    else if (static_cast<unsigned long long>(status.st_size) > MAX_SECRET_BYTES)
        error = path + ": larger than a password";
    ok = ok && error.empty();
    std::string bytes;
    while (ok) {
        char buffer[4096];
        const ssize_t count = ::read(descriptor, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0) {
            error = path + ": " + system_text(errno);
            ok = false;
        } else if (count == 0) {
            break;
        } else if (bytes.size() + static_cast<std::size_t>(count) > MAX_SECRET_BYTES) {
            error = path + ": larger than a password";
            ok = false;
        } else {
            bytes.append(buffer, static_cast<std::size_t>(count));
        }
    }
    ::close(descriptor);
    if (!ok)
        return false;
    strip_line_end(bytes);
    secret = std::move(bytes);
    return true;
}

bool write_all(int descriptor, const std::string& bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t count = ::write(descriptor, bytes.data() + done, bytes.size() - done);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            return false;
        done += static_cast<std::size_t>(count);
    }
    return true;
}

void sync_folder(const std::string& folder)
{
    const int descriptor = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor >= 0) {
        ::fsync(descriptor);
        ::close(descriptor);
    }
}

} // namespace

std::string service_secret_credential()
{
    const char* folder = std::getenv("CREDENTIALS_DIRECTORY");
    if (folder == nullptr || *folder == '\0')
        return {};
    std::string path = join(folder, SERVICE_SECRET_FILE_NAME);
    struct stat status = {};
    if (::lstat(path.c_str(), &status) != 0)
        return {};
    return path;
}

bool read_service_secret(const std::string& data_folder, std::string& secret, std::string& error)
{
    secret.clear();
    error.clear();
    bool found = false;
    // The service manager's credential is made for this service alone (read-only, its own mount).
    if (const std::string credential = service_secret_credential(); !credential.empty()) {
        if (!read_secret_file(credential, false, secret, error, found))
            return false;
        if (found)
            return true;
    }
    return read_secret_file(join(data_folder, SERVICE_SECRET_FILE_NAME), true, secret, error, found);
}

bool write_service_secret(const std::string& data_folder, const std::string& secret, std::string& error)
{
    error.clear();
    const std::string path = join(data_folder, SERVICE_SECRET_FILE_NAME);
    if (secret.empty()) {
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
            error = path + ": " + system_text(errno);
            return false;
        }
        sync_folder(data_folder);
        return true;
    }
    const std::string temporary = path + ".new";
    // A leftover of a write cut short, never a link someone put there: unlink removes the link itself.
    ::unlink(temporary.c_str());
    const int descriptor =
        ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
    if (descriptor < 0) {
        error = temporary + ": " + system_text(errno);
        return false;
    }
    // The mode asked for above is cut by the umask only, never widened; say 0600 whatever it is.
    bool ok = ::fchmod(descriptor, 0600) == 0 && write_all(descriptor, secret) && ::fsync(descriptor) == 0;
    const int write_error = errno;
    ok = ::close(descriptor) == 0 && ok;
    if (ok && ::rename(temporary.c_str(), path.c_str()) != 0) {
        error = path + ": " + system_text(errno);
        ::unlink(temporary.c_str());
        return false;
    }
    if (!ok) {
        error = temporary + ": " + system_text(write_error);
        ::unlink(temporary.c_str());
        return false;
    }
    sync_folder(data_folder);
    return true;
}

} // namespace olvane::platform
