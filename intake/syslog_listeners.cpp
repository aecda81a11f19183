#include "intake/syslog_listeners.h"

#include "base/background_thread.h"
#include "base/diagnostic_log.h"
#include "base/message_queue.h"
#include "intake/intake_queue.h"
#include "intake/listener_error_text.h"

#include <chrono>
#include <vector>

namespace olvane {
namespace {

// One receive call takes at most a whole datagram.
constexpr std::size_t RECEIVE_BYTES = 65535;
constexpr double RECEIVE_TIMEOUT_SECONDS = 1.0;
constexpr int TCP_BACKLOG = 8;
// Datagrams taken per receive call under a flood (each slot holds a whole datagram).
constexpr std::size_t UDP_BATCH_SLOTS = 32;
// Asked of the kernel for the UDP socket, so a burst waits there while the pipeline is busy; the system
// may grant less (Linux caps it at net.core.rmem_max).
constexpr int UDP_RECEIVE_BUFFER_BYTES = 8 * 1024 * 1024;

struct ListenerContext
{
    std::shared_ptr<IntakeQueue> intake;
    std::shared_ptr<MessageQueue> messages;
    std::shared_ptr<ListenerShared> shared;
    std::uint16_t port;
    const char* listen_ip;
    int tcp_idle_seconds;
};

QString error_details(const net::SocketError& failure)
{
    return QString::fromStdString(socket_error_details(failure));
}

void report_failure(const ListenerContext& context, const QString& protocol, const net::SocketError& failure)
{
    DiagnosticLog::instance().error(protocol + QStringLiteral(" listener failed"), error_details(failure));
    context.messages->post(ListenerStatusMessage{protocol, false, listener_error(protocol, failure, context.port)});
}

// Publishes the socket so stop() can wake it; false when shutdown began first.
void publish(ListenerShared& shared, net::SocketHandle ListenerShared::*slot, net::SocketHandle socket)
{
    std::lock_guard lock(shared.socket_mutex);
    shared.*slot = socket;
}

void release(ListenerShared& shared, net::SocketHandle ListenerShared::*slot)
{
    std::lock_guard lock(shared.socket_mutex);
    if (shared.*slot != net::INVALID_SOCKET_HANDLE)
        net::close_socket(shared.*slot);
    shared.*slot = net::INVALID_SOCKET_HANDLE;
}

// Creates, configures and binds; on failure reports and returns false (the socket stays published and is
// closed by the caller).
bool open_listening_socket(const ListenerContext& context, const QString& protocol, bool stream,
                           net::SocketHandle ListenerShared::*slot, net::SocketHandle& socket)
{
    net::SocketError failure;
    if (!net::initialize_sockets(failure)) {
        report_failure(context, protocol, failure);
        return false;
    }
    socket = stream ? net::create_tcp_socket(failure) : net::create_udp_socket(failure);
    if (socket == net::INVALID_SOCKET_HANDLE) {
        report_failure(context, protocol, failure);
        return false;
    }
    publish(*context.shared, slot, socket);
    const bool ok = net::set_exclusive_address_use(socket, failure) &&
                    net::bind_ipv4(socket, context.listen_ip, context.port, failure) &&
                    (!stream || net::listen_on(socket, TCP_BACKLOG, failure)) &&
                    net::set_receive_timeout(socket, RECEIVE_TIMEOUT_SECONDS, failure);
    if (!ok) {
        report_failure(context, protocol, failure);
        return false;
    }
    return true;
}

void listen_udp(const ListenerContext& context)
{
    net::SocketHandle socket = net::INVALID_SOCKET_HANDLE;
    if (open_listening_socket(context, QStringLiteral("UDP"), false, &ListenerShared::udp_sock, socket)) {
        net::request_receive_buffer(socket, UDP_RECEIVE_BUFFER_BYTES);
        context.shared->udp_port = net::local_port(socket);
        context.messages->post(ListenerStatusMessage{QStringLiteral("UDP"), true, QStringLiteral("Listening")});

        // A whole datagram per slot, several slots per system call under a flood.
        std::vector<char> buffer(RECEIVE_BYTES * UDP_BATCH_SLOTS);
        std::vector<net::Datagram> received;
        std::vector<IntakeQueue::Datagram> batch;
        std::string last_peer;
        QString peer_text;
        const QString protocol = QStringLiteral("UDP");
        while (context.shared->running.load()) {
            net::SocketError failure;
            const net::IoStatus status =
                net::receive_many(socket, buffer.data(), RECEIVE_BYTES, UDP_BATCH_SLOTS, received, failure);
            if (status == net::IoStatus::timeout)
                continue;
            if (status != net::IoStatus::data)
                break;
            batch.clear();
            for (std::size_t i = 0; i < received.size(); ++i) {
                if (received[i].peer_ip != last_peer) {
                    last_peer = received[i].peer_ip;
                    peer_text = QString::fromStdString(last_peer);
                }
                batch.push_back(
                    {QByteArray(buffer.data() + i * RECEIVE_BYTES, static_cast<qsizetype>(received[i].size)),
                     peer_text});
            }
            context.intake->submit_datagrams(batch, protocol);
        }
    }
    release(*context.shared, &ListenerShared::udp_sock);
}

void handle_tcp_connection(const ListenerContext& context, net::SocketHandle connection, const QString& source_ip)
{
    const QString protocol = QStringLiteral("TCP");
    net::SocketError failure;
    QByteArray pending;
    auto hand_over = [&] {
        context.intake->submit_waiting(std::move(pending), source_ip, protocol);
        pending = QByteArray();
    };
    bool idle = false;
    if (net::set_receive_timeout(connection, RECEIVE_TIMEOUT_SECONDS, failure)) {
        std::vector<char> buffer(RECEIVE_BYTES);
        // Only the time spent waiting for the peer counts as silence, not a wait for room in the intake.
        std::chrono::steady_clock::duration silent{};
        const auto idle_limit = std::chrono::seconds(context.tcp_idle_seconds);
        while (context.shared->running.load()) {
            std::size_t received = 0;
            const auto waiting_since = std::chrono::steady_clock::now();
            const net::IoStatus status = net::receive(connection, buffer.data(), buffer.size(), received, failure);
            if (status == net::IoStatus::timeout) {
                silent += std::chrono::steady_clock::now() - waiting_since;
                if (!pending.isEmpty())
                    hand_over();
                if (silent >= idle_limit) {
                    idle = true;
                    break;
                }
                continue;
            }
            if (status != net::IoStatus::data)
                break;
            silent = {};
            pending.append(buffer.data(), static_cast<qsizetype>(received));
            if (static_cast<std::size_t>(pending.size()) >= SyslogListeners::TCP_HANDOVER_BYTES)
                hand_over();
        }
    }
    if (!pending.isEmpty())
        hand_over();
    if (idle) {
        DiagnosticLog::instance().info(QStringLiteral("TCP connection from %1 closed after %2 seconds without data")
                                           .arg(source_ip)
                                           .arg(context.tcp_idle_seconds));
    }
    net::close_socket(connection);
}

void listen_tcp(const ListenerContext& context)
{
    net::SocketHandle socket = net::INVALID_SOCKET_HANDLE;
    if (open_listening_socket(context, QStringLiteral("TCP"), true, &ListenerShared::tcp_sock, socket)) {
        context.shared->tcp_port = net::local_port(socket);
        context.messages->post(ListenerStatusMessage{QStringLiteral("TCP"), true, QStringLiteral("Listening")});

        while (context.shared->running.load()) {
            net::SocketHandle connection = net::INVALID_SOCKET_HANDLE;
            std::string peer;
            net::SocketError failure;
            const net::IoStatus status = net::accept_connection(socket, connection, peer, failure);
            if (status == net::IoStatus::timeout)
                continue;
            if (status != net::IoStatus::data)
                break;
            const QString source_ip = QString::fromStdString(peer);
            if (context.shared->tcp_readers.load() >= SyslogListeners::MAX_TCP_READERS) {
                net::close_socket(connection);
                DiagnosticLog::instance().warning(
                    QStringLiteral("TCP connection from %1 closed: %2 connection readers are already running")
                        .arg(source_ip)
                        .arg(SyslogListeners::MAX_TCP_READERS));
                continue;
            }
            ++context.shared->tcp_readers;
            start_background_thread("handle_tcp_connection", [context, connection, source_ip] {
                handle_tcp_connection(context, connection, source_ip);
                --context.shared->tcp_readers;
            });
        }
    }
    release(*context.shared, &ListenerShared::tcp_sock);
}

} // namespace

QString listener_error(const QString& protocol, const net::SocketError& failure, std::uint16_t port)
{
    return QString::fromStdString(listener_error_text(protocol.toStdString(), failure, port));
}

SyslogListeners::SyslogListeners(std::shared_ptr<IntakeQueue> intake, std::shared_ptr<MessageQueue> messages,
                                 std::uint16_t port, const char* listen_ip, int tcp_idle_seconds)
    : intake_(std::move(intake)), messages_(std::move(messages)), port_(port), listen_ip_(listen_ip),
      tcp_idle_seconds_(tcp_idle_seconds), shared_(std::make_shared<ListenerShared>())
{
}

void SyslogListeners::start_udp()
{
    ListenerContext context{intake_, messages_, shared_, port_, listen_ip_, tcp_idle_seconds_};
    start_background_thread("listen_udp", [context] { listen_udp(context); });
}

void SyslogListeners::start_tcp()
{
    ListenerContext context{intake_, messages_, shared_, port_, listen_ip_, tcp_idle_seconds_};
    start_background_thread("listen_tcp", [context] { listen_tcp(context); });
}

void SyslogListeners::stop()
{
    shared_->running = false;
    std::lock_guard lock(shared_->socket_mutex);
    if (shared_->udp_sock != net::INVALID_SOCKET_HANDLE)
        net::shutdown_socket(shared_->udp_sock);
    if (shared_->tcp_sock != net::INVALID_SOCKET_HANDLE)
        net::shutdown_socket(shared_->tcp_sock);
}

} // namespace olvane
