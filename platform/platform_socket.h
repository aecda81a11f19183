#pragma once

// IPv4 sockets for the listeners and the full test, over POSIX or Winsock. Standard library and OS only,
// so the Windows side can be cross-compiled and tested under Wine.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace olvane::net {

using SocketHandle = std::intptr_t;
inline constexpr SocketHandle INVALID_SOCKET_HANDLE = -1;

struct SocketError
{
    int code = 0;         // errno, or the Winsock error number
    bool winsock = false; // code is a Windows socket error number (10013, 10048, ...)
    std::string text;     // the system's description
};

enum class IoStatus
{
    data,    // bytes arrived (or a connection was accepted)
    timeout, // the receive time-out passed
    closed,  // the peer closed the connection (stream sockets)
    error    // any other failure, also a socket shut down by another thread
};

// Winsock needs start-up once per process; a no-op elsewhere. Safe to call more than once.
bool initialize_sockets(SocketError& error);

SocketHandle create_udp_socket(SocketError& error);
SocketHandle create_tcp_socket(SocketError& error);

// Sets SO_EXCLUSIVEADDRUSE where the platform defines it (Windows); elsewhere sets nothing and succeeds.
bool set_exclusive_address_use(SocketHandle socket, SocketError& error);
// For a TCP listener: lets a restarted program bind its port while old connections sit in TIME_WAIT.
// POSIX SO_REUSEADDR (on Linux it still refuses a second listener on the port); a no-op on Windows, where
// SO_REUSEADDR would let another program take the port over.
bool set_reuse_address(SocketHandle socket, SocketError& error);
// The socket's running count of datagrams the kernel dropped, mostly for a full receive buffer (Linux
// SO_MEMINFO); nothing where the platform cannot tell (Windows keeps no such count per socket). One call reads it:
// nothing rides on each datagram.
std::optional<std::uint32_t> dropped_datagrams(SocketHandle socket);
// Raises this process's soft limit of open files to its hard limit (POSIX); a no-op on Windows, whose
// sockets are not counted against such a limit. Returns the limit now in effect, or -1 when unknown.
long long raise_open_file_limit();
bool bind_ipv4(SocketHandle socket, const char* ip, std::uint16_t port, SocketError& error);
// TCP keep-alive on a connection, so a peer that vanished without a word is noticed in about a minute:
// the first probe after KEEPALIVE_IDLE_SECONDS of silence, then every KEEPALIVE_INTERVAL_SECONDS, and the
// connection fails after KEEPALIVE_PROBES unanswered (on Windows 10 and later as well; older Windows sends
// its own fixed number of probes).
inline constexpr int KEEPALIVE_IDLE_SECONDS = 30;
inline constexpr int KEEPALIVE_INTERVAL_SECONDS = 10;
inline constexpr int KEEPALIVE_PROBES = 3;
bool enable_keepalive(SocketHandle socket, SocketError& error);
bool listen_on(SocketHandle socket, int backlog, SocketError& error);
bool set_receive_timeout(SocketHandle socket, double seconds, SocketError& error);
// Asks the kernel to stamp each datagram with the wall-clock time it reached the machine (Linux
// SO_TIMESTAMPNS), so a backlog read late keeps its real arrival. Set it before binding, or datagrams
// already queued may carry the time they are read. False where the platform cannot (Windows).
bool request_receive_timestamps(SocketHandle socket);
// Best effort: asks for a kernel receive buffer of `bytes`, or as much of it as the system allows (Linux:
// SO_RCVBUFFORCE where the process may, else SO_RCVBUF up to net.core.rmem_max; elsewhere smaller sizes
// in turn), never less than the socket has; returns the size the system reports.
int request_receive_buffer(SocketHandle socket, int bytes);
// The port the socket is bound to (for tests that bind port 0), or 0.
std::uint16_t local_port(SocketHandle socket);

IoStatus receive_from(SocketHandle socket, char* buffer, std::size_t capacity, std::size_t& received,
                      std::string& peer_ip, SocketError& error);
// One datagram of a batch: its bytes sit at slot * slot_size in the caller's buffer.
struct Datagram
{
    std::size_t size = 0;
    std::string peer_ip;
    // When the kernel received it: wall clock, nanoseconds since the epoch; 0 when it was not stamped.
    std::int64_t kernel_wall_ns = 0;
};
// Waits up to the receive time-out for a first datagram, then takes whatever else is already waiting,
// up to `slots` in all, with one system call where the platform allows it (Linux recvmmsg). `buffer`
// holds slots * slot_size bytes. `datagrams` is resized to what arrived.
IoStatus receive_many(SocketHandle socket, char* buffer, std::size_t slot_size, std::size_t slots,
                      std::vector<Datagram>& datagrams, SocketError& error);
// True for a receive or accept failure that passes (descriptors, buffers or memory short, a connection
// aborted before it was taken): the caller waits a little and tries again.
bool is_transient(const SocketError& error);
// True for an accept failure that concerns only the connection being taken (reset or aborted by its peer
// before it was accepted, a network error already pending on it): the listener takes the next one at once.
bool is_connection_failure(const SocketError& error);
// The largest listen backlog the system allows (on Linux net.core.somaxconn; Winsock's SOMAXCONN).
int max_listen_backlog();

IoStatus receive(SocketHandle socket, char* buffer, std::size_t capacity, std::size_t& received, SocketError& error);
// The same for a stream whose receive times were asked for (request_receive_timestamps): `kernel_wall_ns`
// is when the kernel received the newest bytes of this read (wall clock, nanoseconds since the epoch), 0
// where the platform gives no time (Windows).
IoStatus receive_stamped(SocketHandle socket, char* buffer, std::size_t capacity, std::size_t& received,
                         std::int64_t& kernel_wall_ns, SocketError& error);
IoStatus accept_connection(SocketHandle listener, SocketHandle& connection, std::string& peer_ip, SocketError& error);
bool send_to(SocketHandle socket, const char* data, std::size_t size, const char* ip, std::uint16_t port,
             SocketError& error);

// A connection whose receive returns at once when nothing is waiting (IoStatus::timeout), for a thread
// that reads many connections as they become ready.
bool set_nonblocking(SocketHandle socket, SocketError& error);

// Stream sockets watched by one thread for bytes to read, their end or an error: epoll on Linux, WSAPoll
// on Windows, poll() elsewhere. Each socket is known by a key of the caller's. Only wake() may be called
// from other threads.
class ReadinessWatch
{
public:
    ReadinessWatch();
    ~ReadinessWatch();
    ReadinessWatch(const ReadinessWatch&) = delete;
    ReadinessWatch& operator=(const ReadinessWatch&) = delete;

    // False when the system would not give what the watch needs (a descriptor, its wake-up socket).
    bool open(SocketError& error);
    bool add(SocketHandle socket, std::uint64_t key, SocketError& error);
    // The socket is no longer watched (before it is closed, or while its reader may not read).
    void remove(SocketHandle socket);
    // Waits up to `timeout_ms` for a watched socket to be ready, or for wake(), and gives the keys of the
    // ready ones (at most `most`). The same socket is given again while it stays ready.
    bool wait(int timeout_ms, std::size_t most, std::vector<std::uint64_t>& ready, SocketError& error);
    // Ends the current or next wait early.
    void wake();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// Wakes a thread blocked on the socket, without releasing the handle (its owner thread closes it).
void shutdown_socket(SocketHandle socket);
// Half-closes a connection: the peer sees the end of the stream, and what it still sends can be read.
void shutdown_sending(SocketHandle socket);
// Errors while closing are ignored.
void close_socket(SocketHandle socket);

} // namespace olvane::net
