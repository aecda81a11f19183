#pragma once

// The operator's text for a listener that could not start. Standard library only, so the Windows test
// program can check the Winsock cases under Wine.

#include "platform/platform_socket.h"

#include <cstdint>
#include <string>

namespace olvane {

// Winsock error numbers that get their own advice.
inline constexpr int WINSOCK_ACCESS_DENIED = 10013;  // WSAEACCES
inline constexpr int WINSOCK_ADDRESS_IN_USE = 10048; // WSAEADDRINUSE

// "Unable to listen on {protocol} port {port}: {description}" followed by advice chosen by the Winsock
// error number; errors of other systems always get the general firewall advice.
std::string listener_error_text(const std::string& protocol, const net::SocketError& failure, std::uint16_t port);

// The failure as the system words it, with its number, for the log: "Address already in use (error 98)";
// on Windows the system's text with the Winsock number.
std::string socket_error_details(const net::SocketError& failure);

} // namespace olvane
