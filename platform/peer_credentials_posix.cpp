/*
 * Decides whether the two ends of a local Unix socket accept each other, and opens the socket file
 * to the operators' group. Both checks start from the uid and gid that the kernel reports for the
 * connection, then consult the account database only as far as the decision or the refusal message
 * needs it. The lookup helpers return false both for a missing entry and for a failed lookup, so
 * either one ends in a refusal unless another rule admits the peer. No state is kept between
 * calls.
 */
#include "platform/peer_credentials.h"

#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace olvane::platform {
namespace {

// sysconf gives -1 when the system names no size, so 16384 is then the start. The size is only a
// first guess, which the callers double while the lookup reports ERANGE.
std::vector<char> entry_buffer(int kind)
{
    const long size = sysconf(kind);
    return std::vector<char>(size > 0 ? static_cast<std::size_t>(size) : 16384);
}

bool find_group(const std::string& name, gid_t& gid)
{
    std::vector<char> buffer = entry_buffer(_SC_GETGR_R_SIZE_MAX);
    group entry{};
    group* found = nullptr;
    // An entry with many members may not fit: 16384 bytes become 32768, and so on. The strings of
    // entry live in buffer, so only the plain gid is taken out.
    while (getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) == ERANGE)
        buffer.resize(buffer.size() * 2);
    if (!found)
        return false;
    gid = found->gr_gid;
    return true;
}

// On failure name and primary keep what the caller put in them; both checks rely on this for their
// fallback gid.
bool find_user(uid_t uid, std::string& name, gid_t& primary)
{
    std::vector<char> buffer = entry_buffer(_SC_GETPW_R_SIZE_MAX);
    passwd entry{};
    passwd* found = nullptr;
    while (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == ERANGE)
        buffer.resize(buffer.size() * 2);
    if (!found || !found->pw_name)
        return false;
    name = found->pw_name;
    primary = found->pw_gid;
    return true;
}

bool find_uid(const std::string& name, uid_t& uid)
{
    std::vector<char> buffer = entry_buffer(_SC_GETPW_R_SIZE_MAX);
    passwd entry{};
    passwd* found = nullptr;
    while (getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) == ERANGE)
        buffer.resize(buffer.size() * 2);
    if (!found)
        return false;
    uid = found->pw_uid;
    return true;
}

// On Linux the credentials come from SO_PEERCRED, elsewhere from getpeereid. uid and gid are set
// only on success, so callers must not use them after false.
bool read_peer(int descriptor, uid_t& uid, gid_t& gid, std::string& error)
{
#if defined(SO_PEERCRED) && defined(__linux__)
    ucred credentials{};
    socklen_t length = sizeof(credentials);
    if (getsockopt(descriptor, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || length != sizeof(credentials)) {
        error = std::strerror(errno);
        return false;
    }
    uid = credentials.uid;
    gid = credentials.gid;
#else
    if (getpeereid(descriptor, &uid, &gid) != 0) {
        error = std::strerror(errno);
        return false;
    }
#endif
    return true;
}

// Compares wanted with the primary group first, which needs no lookup, then with the user's full
// group list. If the list still does not fit after eight tries, the answer is no.
bool member_of(const std::string& user, gid_t primary, gid_t wanted)
{
    if (primary == wanted)
        return true;
    std::vector<gid_t> groups(64);
    for (int attempt = 0; attempt < 8; ++attempt) {
        int count = static_cast<int>(groups.size());
        if (getgrouplist(user.c_str(), primary, groups.data(), &count) >= 0) {
            for (int k = 0; k < count; ++k) {
                if (groups[static_cast<std::size_t>(k)] == wanted)
                    return true;
            }
            return false;
        }
        // Too small: count now holds what it needs.
        groups.resize(static_cast<std::size_t>(count) > groups.size() ? static_cast<std::size_t>(count)
                                                                      : groups.size() * 2);
    }
    return false;
}

} // namespace

ConsolePeer check_console_peer(std::intptr_t connection, const ConsolePeerPolicy& policy)
{
    ConsolePeer peer;
    uid_t uid = 0;
    gid_t gid = 0;
    std::string error;
    if (!read_peer(static_cast<int>(connection), uid, gid, error)) {
        peer.reason = "the peer's credentials cannot be read: " + error;
        return peer;
    }
    // Starts as the connection's gid, so an account without a database entry still has a group to
    // be checked with.
    gid_t primary = gid;
    if (!find_user(uid, peer.user, primary))
        peer.user = "uid " + std::to_string(uid);
    // Decided before the group lookup, so root and the service's own user get in even when the
    // operators' group does not exist.
    if (uid == 0 || (policy.allow_own_user && uid == geteuid())) {
        peer.allowed = true;
        return peer;
    }
    gid_t operators = 0;
    if (!find_group(policy.operators_group, operators)) {
        peer.reason = "the operators' group \"" + policy.operators_group + "\" does not exist on this system";
        return peer;
    }
    // The connection's gid is the group the peer ran with, which can differ from the account's
    // primary group; either it or a listed membership is enough.
    if (gid == operators || member_of(peer.user, primary, operators)) {
        peer.allowed = true;
        return peer;
    }
    peer.reason = "user " + peer.user + " is not a member of the operators' group \"" + policy.operators_group + "\"";
    return peer;
}

// The credentials of a Unix socket's server are those it had when it listened: whoever made the socket, not
// whoever owns its file.
ConsolePeer check_console_server(std::intptr_t connection, const std::string& service_user)
{
    ConsolePeer server;
    uid_t uid = 0;
    gid_t gid = 0;
    std::string error;
    if (!read_peer(static_cast<int>(connection), uid, gid, error)) {
        server.reason = "the server's credentials cannot be read: " + error;
        return server;
    }
    // The console runs on the GUI thread: root and its own uid need no account lookup (which may ask a
    // directory service), and the server's name is looked up only to say why it is refused.
    uid_t service_uid = 0;
    // The order matters: find_uid runs only when the cheap tests fail and a name is given, and
    // service_uid is compared only after it was found, so its initial 0 never counts as a match.
    // An allowed server leaves user empty.
    if (uid == 0 || uid == geteuid() ||
        (!service_user.empty() && find_uid(service_user, service_uid) && uid == service_uid)) {
        server.allowed = true;
        return server;
    }
    gid_t primary = gid;
    if (!find_user(uid, server.user, primary))
        server.user = "uid " + std::to_string(uid);
    server.reason = "the server runs as user " + server.user + ", not as root" +
                    (service_user.empty() ? std::string() : ", the service's user " + service_user) +
                    " or this console's own user";
    return server;
}

// The steps run in order and stop at the first failure without undoing earlier ones: if chmod
// fails, the group has already changed.
bool give_socket_to_group(const std::string& path, const std::string& group, std::string& error)
{
    gid_t gid = 0;
    if (!find_group(group, gid)) {
        error = "the operators' group \"" + group + "\" does not exist on this system";
        return false;
    }
    // Only the socket itself: a link put in its place must not hand something else to the group.
    struct stat status
    {
    };
    // lstat looks at the link itself where stat would follow it, so a symbolic link fails the
    // S_ISSOCK test even if it points to a socket.
    if (lstat(path.c_str(), &status) != 0 || !S_ISSOCK(status.st_mode)) {
        error = path + " is not a socket";
        return false;
    }
    // An owner of -1 leaves the owner as it is; only the group changes.
    if (lchown(path.c_str(), static_cast<uid_t>(-1), gid) != 0) {
        error = "cannot give " + path + " to the group \"" + group + "\": " + std::strerror(errno);
        return false;
    }
    // Set after the group, so that group access is not opened to the file's previous group. 0660
    // is read and write for owner and group, nothing for others.
    if (chmod(path.c_str(), 0660) != 0) {
        error = "cannot set the mode of " + path + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

} // namespace olvane::platform
