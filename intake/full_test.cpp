/*
 * Sends the fixed test record through a short-lived UDP socket to a port on this same machine.
 */
#include "intake/full_test.h"

#include "platform/platform_socket.h"

#include <cstring>

namespace olvane {

bool send_full_test(std::uint16_t port, std::string& error_text)
{
    net::SocketError failure;
    bool sent = false;
    if (net::initialize_sockets(failure)) {
        const net::SocketHandle socket = net::create_udp_socket(failure);
        if (socket != net::INVALID_SOCKET_HANDLE) {
            sent = net::send_to(socket, FULL_TEST_RECORD, std::strlen(FULL_TEST_RECORD), "127.0.0.1", port, failure);
            net::close_socket(socket);
        }
    }
    // Each step reports into the same failure, so error_text names the step that stopped the
    // chain.
    if (!sent)
        error_text = failure.text;
    return sent;
}

} // namespace olvane
