#include "platform/peer_credentials.h"

namespace olvane::platform {

// The named pipe's client is checked through its impersonation token (ImpersonateNamedPipeClient,
// CheckTokenMembership); until that lands every peer is refused, so an unchecked client is never let in.
ConsolePeer check_console_peer(std::intptr_t /*connection*/, const ConsolePeerPolicy& /*policy*/)
{
    ConsolePeer peer;
    peer.reason = "the console's account cannot be checked on this system yet";
    return peer;
}

bool give_socket_to_group(const std::string& /*path*/, const std::string& /*group*/, std::string& /*error*/)
{
    // The pipe's DACL does this on Windows.
    return true;
}

} // namespace olvane::platform
