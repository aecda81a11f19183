#include "platform/platform_socket.h"
#include "platform/windows_text.h"

#include "platform/windows_api.h"

#include <winsock2.h>
#include <ws2tcpip.h>

// After the two above, which it needs.
#include <mstcpip.h>

#include <cmath>
#include <map>

namespace olvane::net {

namespace {

SOCKET raw(SocketHandle socket)
{
    return static_cast<SOCKET>(socket);
}

std::string system_text(DWORD code)
{
    return windows::system_error_text(code, "Windows socket error ");
}

void set_error(SocketError& error, int code)
{
    error.code = code;
    error.winsock = true;
    error.text = system_text(static_cast<DWORD>(code));
}

bool fail(SocketError& error)
{
    set_error(error, WSAGetLastError());
    return false;
}

std::string dotted(const sockaddr_in& address)
{
    char text[INET_ADDRSTRLEN] = {};
    if (inet_ntop(AF_INET, &address.sin_addr, text, sizeof text) == nullptr) {
        return {};
    }
    return text;
}

bool fill_address(sockaddr_in& address, const char* ip, std::uint16_t port, SocketError& error)
{
    address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    if (inet_pton(AF_INET, ip, &address.sin_addr) != 1) {
        set_error(error, WSAEINVAL);
        return false;
    }
    return true;
}

SocketHandle create_socket(int type, int protocol, SocketError& error)
{
    if (!initialize_sockets(error)) {
        return INVALID_SOCKET_HANDLE;
    }
    const SOCKET socket = ::socket(AF_INET, type, protocol);
    if (socket == INVALID_SOCKET) {
        fail(error);
        return INVALID_SOCKET_HANDLE;
    }
    return static_cast<SocketHandle>(socket);
}

// Winsock's accept ignores SO_RCVTIMEO, so the listener's time-out is applied by waiting for readiness.
// Returns 1 when ready, 0 on time-out, -1 on error.
int wait_readable(SOCKET socket, SocketError& error)
{
    DWORD milliseconds = 0;
    int length = sizeof milliseconds;
    if (getsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<char*>(&milliseconds), &length) != 0) {
        fail(error);
        return -1;
    }
    if (milliseconds == 0) {
        return 1; // no time-out set: block in the call itself
    }
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(socket, &readable);
    timeval timeout{};
    timeout.tv_sec = static_cast<long>(milliseconds / 1000);
    timeout.tv_usec = static_cast<long>((milliseconds % 1000) * 1000);
    const int ready = select(0, &readable, nullptr, nullptr, &timeout);
    if (ready == SOCKET_ERROR) {
        fail(error);
        return -1;
    }
    return ready > 0 ? 1 : 0;
}

} // namespace

bool initialize_sockets(SocketError& error)
{
    // Thread-safe once: the result of the one start-up is kept for every later caller.
    static const int startup_result = [] {
        WSADATA data{};
        return WSAStartup(MAKEWORD(2, 2), &data);
    }();
    if (startup_result != 0) {
        set_error(error, startup_result);
        return false;
    }
    return true;
}

SocketHandle create_udp_socket(SocketError& error)
{
    return create_socket(SOCK_DGRAM, IPPROTO_UDP, error);
}

SocketHandle create_tcp_socket(SocketError& error)
{
    return create_socket(SOCK_STREAM, IPPROTO_TCP, error);
}

bool set_exclusive_address_use(SocketHandle socket, SocketError& error)
{
    const BOOL on = TRUE;
    if (setsockopt(raw(socket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on) != 0) {
        return fail(error);
    }
    return true;
}

bool set_reuse_address(SocketHandle, SocketError&)
{
    // SO_EXCLUSIVEADDRUSE already decides who may bind; SO_REUSEADDR here would let anyone take the port.
    return true;
}

std::optional<std::uint32_t> dropped_datagrams(SocketHandle)
{
    return std::nullopt;
}

long long raise_open_file_limit()
{
    // Winsock sockets are kernel handles, not C runtime descriptors: no per-process limit to raise.
    return -1;
}

bool is_transient(const SocketError& error)
{
    if (!error.winsock) {
        return false;
    }
    switch (error.code) {
    case WSAEMFILE:
    case WSAENOBUFS:
    case WSAEINTR:
        return true;
    default:
        return is_connection_failure(error);
    }
}

bool is_connection_failure(const SocketError& error)
{
    if (!error.winsock) {
        return false;
    }
    switch (error.code) {
    case WSAECONNRESET:
    case WSAECONNABORTED:
    case WSAENOTCONN:    // a connection reset before it was accepted, under Wine at least
    case WSAEWOULDBLOCK: // ready a moment ago, gone since
    case WSAENETDOWN:
    case WSAENETUNREACH:
    case WSAEHOSTUNREACH:
    case WSAETIMEDOUT:
        return true;
    default:
        return false;
    }
}

int max_listen_backlog()
{
    // Winsock's "as many as the provider allows": the host's limit under Wine, and up to 200 on a desktop
    // Windows, against the 5 of a small number.
    return SOMAXCONN;
}

bool bind_ipv4(SocketHandle socket, const char* ip, std::uint16_t port, SocketError& error)
{
    sockaddr_in address;
    if (!fill_address(address, ip, port, error)) {
        return false;
    }
    if (bind(raw(socket), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        return fail(error);
    }
    return true;
}

bool enable_keepalive(SocketHandle socket, SocketError& error)
{
    // SIO_KEEPALIVE_VALS turns keep-alive on with its two times on every Windows; the probe count can only
    // be set with TCP_KEEPCNT (Windows 10 1703 and later), so an older system keeps its own count.
    tcp_keepalive values{};
    values.onoff = 1;
    values.keepalivetime = static_cast<ULONG>(KEEPALIVE_IDLE_SECONDS) * 1000;
    values.keepaliveinterval = static_cast<ULONG>(KEEPALIVE_INTERVAL_SECONDS) * 1000;
    DWORD returned = 0;
    if (WSAIoctl(raw(socket), SIO_KEEPALIVE_VALS, &values, sizeof values, nullptr, 0, &returned, nullptr, nullptr) !=
        0) {
        return fail(error);
    }
    // ws2ipdef.h's TCP_KEEPCNT, which older SDKs (and mingw-w64) lack; an older system refuses it.
    constexpr int keepalive_count_option = 16;
    const DWORD probes = KEEPALIVE_PROBES;
    setsockopt(raw(socket), IPPROTO_TCP, keepalive_count_option, reinterpret_cast<const char*>(&probes), sizeof probes);
    return true;
}

bool listen_on(SocketHandle socket, int backlog, SocketError& error)
{
    if (listen(raw(socket), backlog) != 0) {
        return fail(error);
    }
    return true;
}

bool set_receive_timeout(SocketHandle socket, double seconds, SocketError& error)
{
    if (!(seconds >= 0.0) || seconds > 4e6) {
        set_error(error, WSAEINVAL);
        return false;
    }
    DWORD milliseconds = static_cast<DWORD>(std::llround(seconds * 1000.0));
    if (milliseconds == 0 && seconds > 0.0) {
        milliseconds = 1; // zero would mean "block forever"
    }
    if (setsockopt(raw(socket), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&milliseconds),
                   sizeof milliseconds) != 0) {
        return fail(error);
    }
    return true;
}

bool request_receive_timestamps(SocketHandle)
{
    // Winsock gives plain sockets no receive time: datagrams are timed when they are read.
    return false;
}

namespace {

int receive_buffer_of(SOCKET socket)
{
    int granted = 0;
    int length = sizeof granted;
    return getsockopt(socket, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<char*>(&granted), &length) == 0 ? granted : 0;
}

} // namespace

int request_receive_buffer(SocketHandle socket, int bytes)
{
    // Winsock takes large sizes without special rights; where it refuses one (WSAENOBUFS), the request
    // steps down, never below what the socket has already, and what it granted is kept.
    const int before = receive_buffer_of(raw(socket));
    for (int size = bytes;; size /= 2) {
        if (setsockopt(raw(socket), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&size), sizeof size) == 0 ||
            size / 2 <= before)
            break;
    }
    return receive_buffer_of(raw(socket));
}

std::uint16_t local_port(SocketHandle socket)
{
    sockaddr_in address{};
    int length = sizeof address;
    if (getsockname(raw(socket), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return 0;
    }
    return ntohs(address.sin_port);
}

IoStatus receive_from(SocketHandle socket, char* buffer, std::size_t capacity, std::size_t& received,
                      std::string& peer_ip, SocketError& error)
{
    received = 0;
    sockaddr_in peer{};
    int length = sizeof peer;
    const int size = capacity > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(capacity);
    const int count = recvfrom(raw(socket), buffer, size, 0, reinterpret_cast<sockaddr*>(&peer), &length);
    if (count == SOCKET_ERROR) {
        const int code = WSAGetLastError();
        // WSAETIMEDOUT is the SO_RCVTIMEO time-out. WSAECONNRESET on a datagram socket only reports that an
        // earlier datagram sent from this socket drew an ICMP "port unreachable"; the socket still works, so
        // the caller just tries again instead of ending its listener.
        if (code == WSAETIMEDOUT || code == WSAECONNRESET) {
            return IoStatus::timeout;
        }
        set_error(error, code);
        return IoStatus::error;
    }
    received = static_cast<std::size_t>(count);
    peer_ip = dotted(peer);
    return IoStatus::data;
}

IoStatus receive_many(SocketHandle socket, char* buffer, std::size_t slot_size, std::size_t slots,
                      std::vector<Datagram>& datagrams, SocketError& error)
{
    // Winsock has no batch receive for plain sockets; one datagram per call.
    (void)slots;
    datagrams.resize(1);
    const IoStatus status = receive_from(socket, buffer, slot_size, datagrams[0].size, datagrams[0].peer_ip, error);
    if (status != IoStatus::data)
        datagrams.clear();
    return status;
}

IoStatus receive(SocketHandle socket, char* buffer, std::size_t capacity, std::size_t& received, SocketError& error)
{
    received = 0;
    const int size = capacity > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(capacity);
    const int count = recv(raw(socket), buffer, size, 0);
    if (count == SOCKET_ERROR) {
        const int code = WSAGetLastError();
        // WSAEWOULDBLOCK: a non-blocking connection with nothing waiting.
        if (code == WSAETIMEDOUT || code == WSAEWOULDBLOCK) {
            return IoStatus::timeout;
        }
        set_error(error, code);
        return IoStatus::error;
    }
    if (count == 0) {
        return IoStatus::closed;
    }
    received = static_cast<std::size_t>(count);
    return IoStatus::data;
}

IoStatus receive_stamped(SocketHandle socket, char* buffer, std::size_t capacity, std::size_t& received,
                         std::int64_t& kernel_wall_ns, SocketError& error)
{
    // Winsock gives a stream no receive time: the caller times the read.
    kernel_wall_ns = 0;
    return receive(socket, buffer, capacity, received, error);
}

IoStatus accept_connection(SocketHandle listener, SocketHandle& connection, std::string& peer_ip, SocketError& error)
{
    connection = INVALID_SOCKET_HANDLE;
    const int ready = wait_readable(raw(listener), error);
    if (ready < 0) {
        return IoStatus::error;
    }
    if (ready == 0) {
        return IoStatus::timeout;
    }
    sockaddr_in peer{};
    int length = sizeof peer;
    const SOCKET accepted = accept(raw(listener), reinterpret_cast<sockaddr*>(&peer), &length);
    if (accepted == INVALID_SOCKET) {
        // A peer that gave up between readiness and accept is the caller's to count (is_connection_failure).
        set_error(error, WSAGetLastError());
        return IoStatus::error;
    }
    // The accepted socket inherits the listener's time-out; the reader sets its own, else it blocks.
    const DWORD no_timeout = 0;
    setsockopt(accepted, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&no_timeout), sizeof no_timeout);
    connection = static_cast<SocketHandle>(accepted);
    peer_ip = dotted(peer);
    return IoStatus::data;
}

bool send_to(SocketHandle socket, const char* data, std::size_t size, const char* ip, std::uint16_t port,
             SocketError& error)
{
    sockaddr_in address;
    if (!fill_address(address, ip, port, error)) {
        return false;
    }
    if (size > 0x7FFFFFFF) {
        set_error(error, WSAEMSGSIZE);
        return false;
    }
    const int count = sendto(raw(socket), data, static_cast<int>(size), 0, reinterpret_cast<const sockaddr*>(&address),
                             sizeof address);
    if (count == SOCKET_ERROR) {
        return fail(error);
    }
    if (static_cast<std::size_t>(count) != size) {
        set_error(error, WSAEMSGSIZE);
        return false;
    }
    return true;
}

bool set_nonblocking(SocketHandle socket, SocketError& error)
{
    u_long on = 1;
    if (ioctlsocket(raw(socket), FIONBIO, &on) != 0) {
        return fail(error);
    }
    return true;
}

// WSAPoll over every watched socket; it cannot wait on an event, so a datagram socket on loopback that
// wake() sends to is watched with them.
struct ReadinessWatch::State
{
    SOCKET wake = INVALID_SOCKET;
    sockaddr_in wake_address{};
    std::map<SOCKET, std::uint64_t> sockets;
    std::vector<WSAPOLLFD> polled;
};

ReadinessWatch::ReadinessWatch() : state_(std::make_unique<State>()) {}

ReadinessWatch::~ReadinessWatch()
{
    if (state_->wake != INVALID_SOCKET) {
        closesocket(state_->wake);
    }
}

bool ReadinessWatch::open(SocketError& error)
{
    const SocketHandle wake = create_udp_socket(error);
    if (wake == INVALID_SOCKET_HANDLE) {
        return false;
    }
    state_->wake = raw(wake);
    sockaddr_in address;
    if (!fill_address(address, "127.0.0.1", 0, error)) {
        return false;
    }
    int length = sizeof address;
    if (bind(state_->wake, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(state_->wake, reinterpret_cast<sockaddr*>(&state_->wake_address), &length) != 0) {
        return fail(error);
    }
    return set_nonblocking(wake, error);
}

bool ReadinessWatch::add(SocketHandle socket, std::uint64_t key, SocketError&)
{
    state_->sockets[raw(socket)] = key;
    return true;
}

void ReadinessWatch::remove(SocketHandle socket)
{
    state_->sockets.erase(raw(socket));
}

bool ReadinessWatch::wait(int timeout_ms, std::size_t most, std::vector<std::uint64_t>& ready, SocketError& error)
{
    ready.clear();
    std::vector<WSAPOLLFD>& polled = state_->polled;
    polled.clear();
    // POLLRDNORM only: WSAPoll refuses POLLPRI, which POLLIN would ask for on some SDKs.
    polled.push_back({state_->wake, POLLRDNORM, 0});
    for (const auto& [socket, key] : state_->sockets) {
        polled.push_back({socket, POLLRDNORM, 0});
    }
    const int count = WSAPoll(polled.data(), static_cast<ULONG>(polled.size()), timeout_ms);
    if (count == SOCKET_ERROR) {
        return fail(error);
    }
    if (polled[0].revents != 0) {
        char drained[64];
        while (recv(state_->wake, drained, sizeof drained, 0) > 0) {
        }
    }
    for (std::size_t k = 1; k < polled.size() && ready.size() < most; ++k) {
        if (polled[k].revents != 0) {
            ready.push_back(state_->sockets[polled[k].fd]);
        }
    }
    return true;
}

void ReadinessWatch::wake()
{
    const char byte = 1;
    sendto(state_->wake, &byte, 1, 0, reinterpret_cast<const sockaddr*>(&state_->wake_address),
           sizeof state_->wake_address);
}

void shutdown_socket(SocketHandle socket)
{
    shutdown(raw(socket), SD_BOTH);
    // shutdown() wakes neither a blocking recvfrom on an unconnected datagram socket nor the select() of
    // accept_connection; cancelling the I/O pending on the handle does (the call fails with
    // ERROR_OPERATION_ABORTED), and leaves the handle open for its owner to close.
    CancelIoEx(reinterpret_cast<HANDLE>(raw(socket)), nullptr);
}

void shutdown_sending(SocketHandle socket)
{
    shutdown(raw(socket), SD_SEND);
}

void close_socket(SocketHandle socket)
{
    if (socket != INVALID_SOCKET_HANDLE) {
        closesocket(raw(socket));
    }
}

} // namespace olvane::net
