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

// Gives the socket file at path to the operators' group, read and write for its owner and the group only.
// POSIX only; Windows secures its named pipe through its DACL instead. False with the reason in error.
bool give_socket_to_group(const std::string& path, const std::string& group, std::string& error);

} // namespace olvane::platform
