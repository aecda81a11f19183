#pragma once

#include <QByteArray>
#include <QTcpSocket>

#include <cstdint>
#include <memory>

namespace olvane::testing {

// Sends one datagram to 127.0.0.1; true when it left.
bool send_udp(std::uint16_t port, const QByteArray& payload);
// The same from another loopback address (127.0.0.N), as if from another host.
bool send_udp_from(const char* source_ip, std::uint16_t port, const QByteArray& payload);

// A TCP sender on 127.0.0.1 that writes with blocking calls (no event loop needed).
class TcpSender
{
public:
    explicit TcpSender(std::uint16_t port);
    bool connected() const;
    bool send(const QByteArray& bytes);
    void close();
    // True when the peer has closed the connection (or reset it) within the time.
    bool wait_closed_by_peer(int timeout_ms);

private:
    std::unique_ptr<QTcpSocket> socket_;
};

} // namespace olvane::testing
