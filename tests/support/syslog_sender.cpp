#include "tests/support/syslog_sender.h"

#include <QHostAddress>
#include <QUdpSocket>

namespace olvane::testing {

bool send_udp(std::uint16_t port, const QByteArray& payload)
{
    QUdpSocket socket;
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
    while (socket_->bytesToWrite() > 0)
        if (!socket_->waitForBytesWritten(5000))
            return false;
    return true;
}

void TcpSender::close()
{
    socket_->disconnectFromHost();
    if (socket_->state() != QAbstractSocket::UnconnectedState)
        socket_->waitForDisconnected(2000);
}

bool TcpSender::wait_closed_by_peer(int timeout_ms)
{
    if (socket_->state() == QAbstractSocket::UnconnectedState)
        return true;
    socket_->waitForReadyRead(timeout_ms);
    return socket_->state() == QAbstractSocket::UnconnectedState || socket_->atEnd();
}

} // namespace olvane::testing
