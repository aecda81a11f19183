/*
 * Sends bytes to a listener on the IPv4 loopback address, as single UDP datagrams or over the TCP
 * connection a TcpSender holds. The TCP steps block in Qt's waitFor calls, which drive the socket
 * without an event loop. A failed connection is not reported by the constructor; connected()
 * tells.
 */
#include "tests/support/syslog_sender.h"

#include <QHostAddress>
#include <QUdpSocket>

#include <algorithm>
#include <chrono>

namespace olvane::testing {

bool send_udp(std::uint16_t port, const QByteArray& payload)
{
    QUdpSocket socket;
    return socket.writeDatagram(payload, QHostAddress::LocalHost, port) == payload.size();
}

bool send_udp_from(const char* source_ip, std::uint16_t port, const QByteArray& payload)
{
    QUdpSocket socket;
    // Port 0 lets the system pick a free source port.
    if (!socket.bind(QHostAddress(QString::fromLatin1(source_ip)), 0))
        return false;
    return socket.writeDatagram(payload, QHostAddress::LocalHost, port) == payload.size();
}

TcpSender::TcpSender(std::uint16_t port) : socket_(std::make_unique<QTcpSocket>())
{
    socket_->connectToHost(QHostAddress::LocalHost, port);
    socket_->waitForConnected(5000);
}

bool TcpSender::connected() const
{
    return socket_->state() == QAbstractSocket::ConnectedState;
}

bool TcpSender::send(const QByteArray& bytes)
{
    if (socket_->write(bytes) != bytes.size())
        return false;
    // write() only fills Qt's buffer; this loop hands it to the system. The 5 s limit holds for
    // each wait, not for the whole send.
    while (socket_->bytesToWrite() > 0)
        if (!socket_->waitForBytesWritten(5000))
            return false;
    return true;
}

void TcpSender::close()
{
    socket_->disconnectFromHost();
    // With nothing left to write the socket may be unconnected already, and there is nothing to
    // wait for.
    if (socket_->state() != QAbstractSocket::UnconnectedState)
        socket_->waitForDisconnected(2000);
}

bool TcpSender::wait_closed_by_peer(int timeout_ms)
{
    if (socket_->state() == QAbstractSocket::UnconnectedState)
        return true;
    // Waits for the end of stream or a reset; bytes from the peer (it sends none) do not count as either.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    // The state changes only while the socket is being waited on, so even a timeout of 0 polls
    // once. The clamp to 0 matters because Qt takes -1 as waiting without limit.
    do {
        socket_->waitForReadyRead(static_cast<int>(std::max<long long>(
            0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                   .count())));
        socket_->readAll();
        if (socket_->state() == QAbstractSocket::UnconnectedState)
            return true;
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

} // namespace olvane::testing
