#pragma once

#include "intake/listener_context.h"
#include "platform/platform_socket.h"

#include <optional>

namespace olvane::listener_internals {

// The UDP listener's loop on its bound socket: the datagrams go to the intake queue.
std::optional<net::SocketError> receive_datagrams(const ListenerContext& context, net::SocketHandle socket);
// How many threads receive on the one UDP socket, the listener's own among them.
int udp_receiving_threads();

} // namespace olvane::listener_internals
