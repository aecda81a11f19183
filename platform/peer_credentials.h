#pragma once

#include <cstdint>
#include <string>

namespace olvane::platform {

// Who may use the service's console channel: root (Administrators on Windows), the service's own account,
// or a member of the operators' group.
struct ConsolePeerPolicy
{
    std::string operators_group;
    // Off only in tests, which run the server and its peers as one user.
    bool allow_own_user = true;
};

struct ConsolePeer
{
    bool allowed = false;
    // The peer's account name, for the log and the acknowledgement record; empty when unknown.
    std::string user;
    // Why the peer is refused, in a sentence for the log and for the peer; empty when allowed.
    std::string reason;
};

// Checks the peer of an accepted local connection by the credentials the system gives for it, never by
// anything the peer says. connection: the socket descriptor (POSIX) or the named pipe's handle (Windows).
ConsolePeer check_console_peer(std::intptr_t connection, const ConsolePeerPolicy& policy);

// The console's side: whether the server at the other end of a connected channel is the service, by the
// credentials the system gives for it, before anything it says is believed or anything is sent to it.
// Trusted: root or the service's user (service_user, by name; empty for none) or this process's own user on
// POSIX; on Windows the server process's account when it is LocalSystem, LocalService, NetworkService, this
// process's own user or a member of Administrators. A server that cannot be identified is refused. allowed,
// user (the account found, or its id) and reason as for a console. connection: the socket descriptor (POSIX)
// or the pipe's handle (Windows).
ConsolePeer check_console_server(std::intptr_t connection, const std::string& service_user);

// Gives the socket file at path to the operators' group, read and write for its owner and the group only.
// On Windows path is the listening pipe (\\.\pipe\NAME): its access list then gives SYSTEM, Administrators
// and the service's account full access and the group read and write, nobody else; the pipe is opened once
// as a client for it, so the server sees one connection that closes at once. False with the reason in error.
bool give_socket_to_group(const std::string& path, const std::string& group, std::string& error);

} // namespace olvane::platform
