/*
 * Words one socket failure in two ways, a message of several lines with advice and a single line
 * with the error number; both work only from their arguments and keep no state.
 */
#include "intake/listener_error_text.h"

namespace olvane {

std::string listener_error_text(const std::string& protocol, const net::SocketError& failure, std::uint16_t port)
{
    const std::string port_text = std::to_string(port);
    std::string description = failure.text;
    // A failure may carry no system text; the number then stands in, so code 98 gives "error 98"
    // rather than a line ending at the colon.
    if (description.empty()) {
        description = "error " + std::to_string(failure.code);
    }
    std::string text = "Unable to listen on " + protocol + " port " + port_text + ": " + description;
    if (failure.winsock && failure.code == WINSOCK_ACCESS_DENIED) {
        text += "\n\nWindows denied access. Allow this program through Windows Defender Firewall for " + protocol +
                " port " + port_text + ".";
    } else if (failure.winsock && failure.code == WINSOCK_ADDRESS_IN_USE) {
        text += "\n\nAnother copy of Olvane or another program is already using this port.";
    } else {
        text += "\n\nConfirm Windows Defender Firewall allows inbound TCP and UDP port " + port_text + ".";
    }
    return text;
}

std::string socket_error_details(const net::SocketError& failure)
{
    const std::string number = "error " + std::to_string(failure.code);
    // Without text the number stands alone, with no brackets around it.
    return failure.text.empty() ? number : failure.text + " (" + number + ")";
}

} // namespace olvane
