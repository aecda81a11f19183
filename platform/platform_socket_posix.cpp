/*
 * Implements the socket interface with POSIX calls, turning a failed call's errno into a
 * SocketError and a receive's outcome into an IoStatus. A listener goes from create through its
 * options to bind_ipv4, listen_on and accept_connection; a datagram socket skips the last two and
 * goes on to the receive calls. Receives retry when a signal interrupts them and report an empty
 * wait as a time-out. ReadinessWatch has two bodies chosen at compile time, epoll on Linux and
 * poll() elsewhere; after open() and add(), its wait() hands back keys, and the caller does the
 * reading. Apart from that class, the only state kept here is receive_many's per-thread arrays.
 */
#include "platform/platform_socket.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#ifdef __linux__
#include <linux/sock_diag.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#else
#include <map>
#include <poll.h>
#endif

namespace olvane::net {

namespace {

// Descriptors are ints, so the narrowing loses nothing, and INVALID_SOCKET_HANDLE stays -1, which
// the system calls refuse with EBADF.
int fd_of(SocketHandle socket)
{
    return static_cast<int>(socket);
}

// Either flavour of strerror_r: GNU returns the text, XSI fills the buffer.
[[maybe_unused]] const char* error_text(int result, const char* buffer)
{
    // The return type of strerror_r picks the overload at compile time, which leaves the other one
    // unused. The XSI form returns 0 once the buffer holds the text.
    return result == 0 ? buffer : "Unknown error";
}
[[maybe_unused]] const char* error_text(const char* result, const char*)
{
    return result;
}

// The code comes by value, so the caller's errno is already saved before strerror_r, which may
// change errno itself, runs.
void set_error(SocketError& error, int code)
{
    error.code = code;
    // Marks the number as an errno; is_transient and is_connection_failure look at this flag
    // before they compare codes.
    error.winsock = false;
    // strerror_r rather than std::system_category(): the text is the same, and it needs nothing that can
    // fail while the process is out of descriptors.
    char buffer[256] = {};
    error.text = error_text(strerror_r(code, buffer, sizeof buffer), buffer);
}

// Call it straight after the failed system call, since any call in between may overwrite errno. It
// always returns false, so a caller can fill the error and leave in one statement.
bool fail(SocketError& error)
{
    set_error(error, errno);
    return false;
}

// Gives an empty string when the address cannot be formatted; the receive calls still deliver
// their data then.
std::string dotted(const sockaddr_in& address)
{
    char text[INET_ADDRSTRLEN] = {};
    if (inet_ntop(AF_INET, &address.sin_addr, text, sizeof text) == nullptr) {
        return {};
    }
    return text;
}

#ifdef __linux__
// Room for the one control message a datagram carries: its receive time.
struct StampSpace
{
    // The CMSG macros read this space through a cmsghdr pointer, so plain char alignment would not
    // do. CMSG_SPACE counts the header and the padding as well as the timespec.
    alignas(cmsghdr) char bytes[CMSG_SPACE(sizeof(timespec))];
};

// Walks the control messages the kernel attached and returns the first receive time, or 0 when
// there is none, as on a socket that never asked for stamps. The const_casts only satisfy
// CMSG_NXTHDR's signature; nothing is written.
std::int64_t receive_stamp(const msghdr& header)
{
#ifdef SO_TIMESTAMPNS
    for (const cmsghdr* message = CMSG_FIRSTHDR(&header); message != nullptr;
         message = CMSG_NXTHDR(const_cast<msghdr*>(&header), const_cast<cmsghdr*>(message))) {
        if (message->cmsg_level == SOL_SOCKET && message->cmsg_type == SCM_TIMESTAMPNS &&
            message->cmsg_len >= CMSG_LEN(sizeof(timespec))) {
            // Copied out rather than read in place, because CMSG_DATA does not promise an address
            // aligned for a timespec.
            timespec stamp{};
            std::memcpy(&stamp, CMSG_DATA(message), sizeof stamp);
            // Widened before multiplying, so a 32-bit time_t cannot overflow: 2 s and 500 ns give
            // 2000000500.
            return static_cast<std::int64_t>(stamp.tv_sec) * 1000000000 + stamp.tv_nsec;
        }
    }
#else
    (void)header;
#endif
    return 0;
}
#endif

// A passed SO_RCVTIMEO and an empty non-blocking socket give the same errno, so both end up as
// IoStatus::timeout. The two names may share one value, which would not compile as two cases of a
// switch.
bool is_timeout(int code)
{
    return code == EAGAIN || code == EWOULDBLOCK;
}

SocketHandle create_socket(int type, SocketError& error)
{
    // Close-on-exec is set in the creating call itself; setting it afterwards would leave a moment
    // in which another thread's fork and exec could pass the descriptor on.
    const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        fail(error);
        return INVALID_SOCKET_HANDLE;
    }
    return fd;
}

} // namespace

bool initialize_sockets(SocketError&)
{
    return true;
}

SocketHandle create_udp_socket(SocketError& error)
{
    return create_socket(SOCK_DGRAM, error);
}

SocketHandle create_tcp_socket(SocketError& error)
{
    return create_socket(SOCK_STREAM, error);
}

bool set_exclusive_address_use(SocketHandle, SocketError&)
{
    // Without SO_REUSEADDR a second bind of the same port already fails with EADDRINUSE.
    return true;
}

// The option is looked at when the port is bound, so it has to be set before bind_ipv4.
bool set_reuse_address(SocketHandle socket, SocketError& error)
{
    const int on = 1;
    if (::setsockopt(fd_of(socket), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
        return fail(error);
    }
    return true;
}

std::optional<std::uint32_t> dropped_datagrams(SocketHandle socket)
{
#if defined(__linux__) && defined(SO_MEMINFO)
    std::uint32_t counters[SK_MEMINFO_VARS] = {};
    // In: the room offered. Out: the bytes the kernel filled in, which is checked below because a
    // kernel may know fewer counters. The drop count has index 8, so at least 9 * 4 = 36 bytes
    // must have come back.
    socklen_t length = sizeof counters;
    if (::getsockopt(fd_of(socket), SOL_SOCKET, SO_MEMINFO, counters, &length) != 0 ||
        length < (SK_MEMINFO_DROPS + 1) * sizeof(std::uint32_t))
        return std::nullopt;
    return counters[SK_MEMINFO_DROPS];
#else
    (void)socket;
    return std::nullopt;
#endif
}

long long raise_open_file_limit()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return -1;
    }
    // Raising the soft limit as far as the hard one needs no privilege.
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) {
            // Taken over only when setrlimit succeeded, so the value returned is the limit really
            // in force.
            limit = raised;
        }
    }
    // An unlimited setting has no number to give and also comes back as -1.
    return limit.rlim_cur == RLIM_INFINITY ? -1 : static_cast<long long>(limit.rlim_cur);
}

// Covers shortages of descriptors or memory itself and leaves the rest to is_connection_failure,
// so every connection failure is transient too. A listener that treats the two differently must
// ask is_connection_failure first. Winsock numbers belong to another code space and never match
// here.
bool is_transient(const SocketError& error)
{
    if (error.winsock) {
        return false;
    }
    switch (error.code) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNREFUSED:
    case EAGAIN:
    case EINTR:
        return true;
    default:
        return is_connection_failure(error);
    }
}

bool is_connection_failure(const SocketError& error)
{
    if (error.winsock) {
        return false;
    }
    // Linux's accept reports the network errors already pending on the new connection (accept(2)).
    switch (error.code) {
    case ECONNABORTED:
    case ECONNRESET:
    case EPROTO:
    case EPERM: // a firewall rule refused the connection
    case ENETDOWN:
    case ENETUNREACH:
    case EHOSTUNREACH:
    case EHOSTDOWN:
    case ENOPROTOOPT:
    case EOPNOTSUPP:
    case ETIMEDOUT:
#ifdef ENONET
    case ENONET:
#endif
        return true;
    default:
        return false;
    }
}

int max_listen_backlog()
{
#ifdef __linux__
    // The kernel cuts a larger backlog down to this; SOMAXCONN is only the default of older kernels.
    if (std::FILE* file = std::fopen("/proc/sys/net/core/somaxconn", "re")) {
        // Stays 0 when the file holds no number, which leads to the SOMAXCONN fallback below.
        int limit = 0;
        const bool read = std::fscanf(file, "%d", &limit) == 1;
        std::fclose(file);
        if (read && limit > 0) {
            return limit;
        }
    }
#endif
    return SOMAXCONN;
}

bool bind_ipv4(SocketHandle socket, const char* ip, std::uint16_t port, SocketError& error)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // The address structure wants network byte order: port 8080 (0x1F90) is stored as the bytes 1F
    // 90 on any machine.
    address.sin_port = htons(port);
    // Takes dotted IPv4 text only, no host names. Malformed text returns 0 without setting errno,
    // so EINVAL is given explicitly instead of going through fail().
    if (inet_pton(AF_INET, ip, &address.sin_addr) != 1) {
        set_error(error, EINVAL);
        return false;
    }
    if (::bind(fd_of(socket), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        return fail(error);
    }
    return true;
}

bool enable_keepalive(SocketHandle socket, SocketError& error)
{
    const int on = 1;
    if (::setsockopt(fd_of(socket), SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0) {
        return fail(error);
    }
#if defined(TCP_KEEPIDLE) && defined(TCP_KEEPINTVL) && defined(TCP_KEEPCNT)
    // These replace the system-wide times for this socket alone. A peer that vanishes is given up
    // after about 30 + 3 * 10 = 60 seconds of silence. Where the three options are not defined,
    // keep-alive runs with the system's own times.
    const int idle = KEEPALIVE_IDLE_SECONDS;
    const int interval = KEEPALIVE_INTERVAL_SECONDS;
    const int probes = KEEPALIVE_PROBES;
    if (::setsockopt(fd_of(socket), IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) != 0 ||
        ::setsockopt(fd_of(socket), IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) != 0 ||
        ::setsockopt(fd_of(socket), IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes) != 0) {
        return fail(error);
    }
#endif
    return true;
}

bool listen_on(SocketHandle socket, int backlog, SocketError& error)
{
    if (::listen(fd_of(socket), backlog) != 0) {
        return fail(error);
    }
    return true;
}

bool set_receive_timeout(SocketHandle socket, double seconds, SocketError& error)
{
    // Written as a negation so that NaN, for which every comparison is false, is refused along
    // with negative values.
    if (!(seconds >= 0.0)) {
        set_error(error, EINVAL);
        return false;
    }
    // Splits the time into whole seconds and microseconds: 2.25 becomes tv_sec 2 and tv_usec
    // 250000. Exactly 0 passes through as a zero timeval, so receives then block without limit.
    const double whole = std::floor(seconds);
    timeval timeout{};
    timeout.tv_sec = static_cast<time_t>(whole);
    timeout.tv_usec = static_cast<suseconds_t>((seconds - whole) * 1e6);
    // Anything under a microsecond is cut to zero above, for instance 0.0000005 s, and is lifted
    // to the shortest real time-out.
    if (timeout.tv_sec == 0 && timeout.tv_usec == 0 && seconds > 0.0) {
        timeout.tv_usec = 1; // a zero timeval would mean "block forever"
    }
    if (::setsockopt(fd_of(socket), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0) {
        return fail(error);
    }
    return true;
}

bool request_receive_timestamps(SocketHandle socket)
{
#if defined(__linux__) && defined(SO_TIMESTAMPNS)
    const int on = 1;
    return ::setsockopt(fd_of(socket), SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) == 0;
#else
    (void)socket;
    return false;
#endif
}

namespace {

// Returns 0 when the size cannot be read. Linux reports double the size set with SO_RCVBUF, as it
// counts its own bookkeeping, so the figure can exceed the request.
int receive_buffer_of(int fd)
{
    int granted = 0;
    socklen_t length = sizeof granted;
    return ::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &granted, &length) == 0 ? granted : 0;
}

} // namespace

int request_receive_buffer(SocketHandle socket, int bytes)
{
    const int fd = fd_of(socket);
#if defined(__linux__) && defined(SO_RCVBUFFORCE)
    // Beyond net.core.rmem_max where the process may (CAP_NET_ADMIN, root): a burst of calls while the
    // machine is busy must find room.
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) == 0)
        return receive_buffer_of(fd);
#endif
    // Linux caps SO_RCVBUF at rmem_max by itself; other systems refuse a size beyond their limit, so the
    // request steps down, never below what the socket has already.
    const int before = receive_buffer_of(fd);
    // Halves until a size is accepted or the next half would not exceed the present buffer. With
    // 212992 in place and 1000000 refused, it tries 500000 and 250000, then stops because 125000
    // is too small. If the present size reads as 0, the loop still ends, at size 1.
    for (int size = bytes;; size /= 2) {
        if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size) == 0 || size / 2 <= before)
            break;
    }
    return receive_buffer_of(fd);
}

// A socket that is not bound yet also gives 0, since its port field is still zero.
std::uint16_t local_port(SocketHandle socket)
{
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (::getsockname(fd_of(socket), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return 0;
    }
    return ntohs(address.sin_port);
}

IoStatus receive_from(SocketHandle socket, char* buffer, std::size_t capacity, std::size_t& received,
                      std::string& peer_ip, SocketError& error)
{
    // Zero on every path but success; peer_ip is written only when a datagram arrived.
    received = 0;
    // Loops only for a signal that interrupted the call. Each retry starts the receive time-out
    // afresh.
    for (;;) {
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        const ssize_t count =
            ::recvfrom(fd_of(socket), buffer, capacity, 0, reinterpret_cast<sockaddr*>(&peer), &length);
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (is_timeout(errno)) {
                return IoStatus::timeout;
            }
            set_error(error, errno);
            return IoStatus::error;
        }
        // A datagram always comes with its sender; zero bytes without one is the wake-up of shutdown().
        if (count == 0 && length == 0) {
            set_error(error, ESHUTDOWN);
            return IoStatus::error;
        }
        // May be 0: an empty datagram that has a sender is still data. A datagram longer than the
        // capacity is cut to it, and its remainder is lost.
        received = static_cast<std::size_t>(count);
        peer_ip = dotted(peer);
        return IoStatus::data;
    }
}

IoStatus receive_many(SocketHandle socket, char* buffer, std::size_t slot_size, std::size_t slots,
                      std::vector<Datagram>& datagrams, SocketError& error)
{
#ifdef __linux__
    // Kept per thread: this runs once per batch under a flood, so it should not allocate each time.
    thread_local std::vector<mmsghdr> headers;
    thread_local std::vector<iovec> vectors;
    thread_local std::vector<sockaddr_in> peers;
    thread_local std::vector<StampSpace> stamps;
    // All four arrays get their size before any address is taken below, because a resize may move
    // the elements the headers point to.
    headers.resize(slots);
    vectors.resize(slots);
    peers.resize(slots);
    stamps.resize(slots);
    // Every header is rebuilt for each call, since the kernel overwrites the name and control
    // lengths with what it used; stale lengths would shrink the room for the next batch.
    for (std::size_t i = 0; i < slots; ++i) {
        // With a slot_size of 2048, slot 3 starts at byte 6144 of the caller's buffer.
        vectors[i] = iovec{buffer + i * slot_size, slot_size};
        headers[i] = mmsghdr{};
        headers[i].msg_hdr.msg_iov = &vectors[i];
        headers[i].msg_hdr.msg_iovlen = 1;
        headers[i].msg_hdr.msg_name = &peers[i];
        headers[i].msg_hdr.msg_namelen = sizeof(sockaddr_in);
        headers[i].msg_hdr.msg_control = stamps[i].bytes;
        headers[i].msg_hdr.msg_controllen = sizeof stamps[i].bytes;
    }
    for (;;) {
        // MSG_WAITFORONE: block (up to the time-out) for the first, then take only what is already there.
        const int count =
            ::recvmmsg(fd_of(socket), headers.data(), static_cast<unsigned>(slots), MSG_WAITFORONE, nullptr);
        if (count < 0) {
            if (errno == EINTR)
                continue;
            // On this path and on an error from the call, datagrams is left as it was, so the
            // caller must go by the status before reading it.
            if (is_timeout(errno))
                return IoStatus::timeout;
            set_error(error, errno);
            return IoStatus::error;
        }
        datagrams.resize(static_cast<std::size_t>(count));
        for (std::size_t i = 0; i < datagrams.size(); ++i) {
            // A datagram always comes with its sender; zero bytes without one is the wake-up of shutdown().
            if (headers[i].msg_len == 0 && headers[i].msg_hdr.msg_namelen == 0) {
                // Keeps the datagrams that came before the wake-up: with it at index 2, entries 0
                // and 1 are returned as data. Only a wake-up at index 0 is reported as an error.
                datagrams.resize(i);
                if (i == 0) {
                    set_error(error, ESHUTDOWN);
                    return IoStatus::error;
                }
                break;
            }
            datagrams[i].size = headers[i].msg_len;
            datagrams[i].kernel_wall_ns = receive_stamp(headers[i].msg_hdr);
            // A flood mostly comes from one sender: format its address once per batch.
            if (i > 0 && peers[i].sin_addr.s_addr == peers[i - 1].sin_addr.s_addr)
                datagrams[i].peer_ip = datagrams[i - 1].peer_ip;
            else
                datagrams[i].peer_ip = dotted(peers[i]);
        }
        return IoStatus::data;
    }
#else
    (void)slots;
    datagrams.resize(1);
    // The element may be left over from an earlier batch, and receive_from does not touch this
    // field.
    datagrams[0].kernel_wall_ns = 0;
    const IoStatus status = receive_from(socket, buffer, slot_size, datagrams[0].size, datagrams[0].peer_ip, error);
    if (status != IoStatus::data)
        datagrams.clear();
    return status;
#endif
}

// For stream sockets: a count of 0 means the peer has ended its side. The capacity must be above
// 0, because a read into no room also returns 0 and would pass for a close.
IoStatus receive(SocketHandle socket, char* buffer, std::size_t capacity, std::size_t& received, SocketError& error)
{
    received = 0;
    for (;;) {
        const ssize_t count = ::recv(fd_of(socket), buffer, capacity, 0);
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (is_timeout(errno)) {
                return IoStatus::timeout;
            }
            set_error(error, errno);
            return IoStatus::error;
        }
        if (count == 0) {
            return IoStatus::closed;
        }
        received = static_cast<std::size_t>(count);
        return IoStatus::data;
    }
}

IoStatus receive_stamped(SocketHandle socket, char* buffer, std::size_t capacity, std::size_t& received,
                         std::int64_t& kernel_wall_ns, SocketError& error)
{
#ifdef __linux__
    received = 0;
    kernel_wall_ns = 0;
    for (;;) {
        iovec vector{buffer, capacity};
        StampSpace stamp;
        // Built anew for each try, because recvmsg writes the lengths it used back into the
        // header.
        msghdr header{};
        header.msg_iov = &vector;
        header.msg_iovlen = 1;
        header.msg_control = stamp.bytes;
        header.msg_controllen = sizeof stamp.bytes;
        const ssize_t count = ::recvmsg(fd_of(socket), &header, 0);
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (is_timeout(errno)) {
                return IoStatus::timeout;
            }
            set_error(error, errno);
            return IoStatus::error;
        }
        if (count == 0) {
            return IoStatus::closed;
        }
        received = static_cast<std::size_t>(count);
        // Stays 0 unless request_receive_timestamps succeeded on this socket.
        kernel_wall_ns = receive_stamp(header);
        return IoStatus::data;
    }
#else
    kernel_wall_ns = 0;
    return receive(socket, buffer, capacity, received, error);
#endif
}

IoStatus accept_connection(SocketHandle listener, SocketHandle& connection, std::string& peer_ip, SocketError& error)
{
    // Set first, so that no path but success leaves an old handle in the caller's variable.
    connection = INVALID_SOCKET_HANDLE;
    for (;;) {
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        // accept4 without SOCK_NONBLOCK: the connection blocks, whatever the listener's time-out.
        const int fd = ::accept4(fd_of(listener), reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR) {
                continue;
            }
            // On Linux the listener's SO_RCVTIMEO limits accept as well, so no separate wait for
            // readiness is needed.
            if (is_timeout(errno)) {
                return IoStatus::timeout;
            }
            set_error(error, errno);
            return IoStatus::error;
        }
        // From here the connection belongs to the caller, who ends it with close_socket.
        connection = fd;
        peer_ip = dotted(peer);
        return IoStatus::data;
    }
}

bool send_to(SocketHandle socket, const char* data, std::size_t size, const char* ip, std::uint16_t port,
             SocketError& error)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    if (inet_pton(AF_INET, ip, &address.sin_addr) != 1) {
        set_error(error, EINVAL);
        return false;
    }
    for (;;) {
        // MSG_NOSIGNAL asks for an EPIPE error in place of SIGPIPE, whose default action ends the
        // process.
        const ssize_t count = ::sendto(fd_of(socket), data, size, MSG_NOSIGNAL,
                                       reinterpret_cast<const sockaddr*>(&address), sizeof address);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0) {
            return fail(error);
        }
        // A datagram counts as sent only when it went out whole. Negative counts are dealt with
        // above, so the cast is exact.
        if (static_cast<std::size_t>(count) != size) {
            set_error(error, EMSGSIZE);
            return false;
        }
        return true;
    }
}

bool set_nonblocking(SocketHandle socket, SocketError& error)
{
    // F_SETFL replaces all the status flags, so the present ones are read first and kept.
    const int flags = ::fcntl(fd_of(socket), F_GETFL);
    if (flags < 0 || ::fcntl(fd_of(socket), F_SETFL, flags | O_NONBLOCK) != 0) {
        return fail(error);
    }
    return true;
}

#ifdef __linux__

// The kernel holds the watched sockets and their keys, so only the two descriptors and the result
// array are kept here. A descriptor of -1 has not been opened.
struct ReadinessWatch::State
{
    int epoll = -1;
    int wake = -1; // an eventfd
    std::vector<epoll_event> events;
};

// The wake-up's key; callers' keys are reader ids, which never come near it.
constexpr std::uint64_t WAKE_KEY = ~std::uint64_t{0};

ReadinessWatch::ReadinessWatch() : state_(std::make_unique<State>()) {}

// Closes whatever open() got, also when it stopped halfway. Watched sockets are left alone; they
// belong to the caller.
ReadinessWatch::~ReadinessWatch()
{
    if (state_->wake >= 0)
        ::close(state_->wake);
    if (state_->epoll >= 0)
        ::close(state_->epoll);
}

// Call it once, before add(), wait() or wake(): those use the descriptors as they find them, and
// this overwrites them without closing.
bool ReadinessWatch::open(SocketError& error)
{
    state_->epoll = ::epoll_create1(EPOLL_CLOEXEC);
    if (state_->epoll < 0)
        return fail(error);
    // Non-blocking, so that neither the read in wait() nor the write in wake() can hold up its
    // thread.
    state_->wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (state_->wake < 0)
        return fail(error);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = WAKE_KEY;
    if (::epoll_ctl(state_->epoll, EPOLL_CTL_ADD, state_->wake, &event) != 0)
        return fail(error);
    return true;
}

bool ReadinessWatch::add(SocketHandle socket, std::uint64_t key, SocketError& error)
{
    // Level-triggered: a socket with bytes left after a read is given again, so one read a turn is fair.
    epoll_event event{};
    // EPOLLRDHUP reports a peer that has closed its sending side; errors and hang-ups are reported
    // without being asked for. Adding a socket that is already watched fails with EEXIST.
    event.events = EPOLLIN | EPOLLRDHUP;
    event.data.u64 = key;
    if (::epoll_ctl(state_->epoll, EPOLL_CTL_ADD, fd_of(socket), &event) != 0)
        return fail(error);
    return true;
}

void ReadinessWatch::remove(SocketHandle socket)
{
    // Removed, not left in with no events: epoll reports a hang-up whatever the events asked for.
    epoll_event unused{};
    ::epoll_ctl(state_->epoll, EPOLL_CTL_DEL, fd_of(socket), &unused);
}

bool ReadinessWatch::wait(int timeout_ms, std::size_t most, std::vector<std::uint64_t>& ready, SocketError& error)
{
    ready.clear();
    state_->events.resize(std::max<std::size_t>(most, 1) + 1);
    const int count =
        ::epoll_wait(state_->epoll, state_->events.data(), static_cast<int>(state_->events.size()), timeout_ms);
    if (count < 0) {
        // A signal counts as a wait that found nothing: true, with ready empty.
        if (errno == EINTR)
            return true;
        return fail(error);
    }
    for (int k = 0; k < count; ++k) {
        const std::uint64_t key = state_->events[static_cast<std::size_t>(k)].data.u64;
        if (key == WAKE_KEY) {
            // One read sets the eventfd's counter back to zero, however many wake() calls added to
            // it. Left unread, it would stay ready and end every later wait at once.
            std::uint64_t wakes = 0;
            [[maybe_unused]] const ssize_t read = ::read(state_->wake, &wakes, sizeof wakes);
            continue;
        }
        ready.push_back(key);
    }
    return true;
}

void ReadinessWatch::wake()
{
    // An eventfd takes exactly eight bytes, added to its counter. The counter keeps its value
    // until it is read, so a wake() that comes before the wait still ends it.
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(state_->wake, &one, sizeof one);
}

#else

// poll() over every watched socket, with a pipe to be woken by.
struct ReadinessWatch::State
{
    int wake_read = -1;
    int wake_write = -1;
    // Descriptor to key. poll() keeps no set in the kernel, so wait() builds its list from this
    // map each time. It has no lock: add(), remove() and wait() belong to one thread.
    std::map<int, std::uint64_t> sockets;
    std::vector<pollfd> polled;
};

ReadinessWatch::ReadinessWatch() : state_(std::make_unique<State>()) {}

ReadinessWatch::~ReadinessWatch()
{
    if (state_->wake_read >= 0)
        ::close(state_->wake_read);
    if (state_->wake_write >= 0)
        ::close(state_->wake_write);
}

bool ReadinessWatch::open(SocketError& error)
{
    int ends[2] = {-1, -1};
    if (::pipe(ends) != 0)
        return fail(error);
    state_->wake_read = ends[0];
    state_->wake_write = ends[1];
    // Both ends are non-blocking: the draining loop in wait() ends only when a read finds the pipe
    // empty, and wake() must not stall on a full one.
    for (const int fd : ends) {
        const int flags = ::fcntl(fd, F_GETFL);
        ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    return true;
}

// Adding a socket again replaces its key. Nothing is checked here; a descriptor that is not open
// shows up as ready in wait() through POLLNVAL, and its reader then gets the error.
bool ReadinessWatch::add(SocketHandle socket, std::uint64_t key, SocketError&)
{
    state_->sockets[fd_of(socket)] = key;
    return true;
}

void ReadinessWatch::remove(SocketHandle socket)
{
    state_->sockets.erase(fd_of(socket));
}

bool ReadinessWatch::wait(int timeout_ms, std::size_t most, std::vector<std::uint64_t>& ready, SocketError& error)
{
    ready.clear();
    std::vector<pollfd>& polled = state_->polled;
    polled.clear();
    // Index 0 is the pipe in every round, which is why the scan for sockets starts at 1.
    polled.push_back({state_->wake_read, POLLIN, 0});
    for (const auto& [fd, key] : state_->sockets)
        polled.push_back({fd, POLLIN, 0});
    const int count = ::poll(polled.data(), static_cast<nfds_t>(polled.size()), timeout_ms);
    if (count < 0) {
        if (errno == EINTR)
            return true;
        return fail(error);
    }
    if (polled[0].revents != 0) {
        char drained[64];
        // Empties the pipe in one go: after 100 wake-ups it reads 64 bytes, then 36, then fails
        // with EAGAIN. Bytes left behind would end the next wait at once.
        while (::read(state_->wake_read, drained, sizeof drained) > 0) {
        }
    }
    // Goes through the sockets in ascending descriptor order and stops at `most` keys. Any nonzero
    // revents counts, so hang-ups and errors are given too. The key lookup adds no entry to the
    // map, as each descriptor was copied from it above.
    for (std::size_t k = 1; k < polled.size() && ready.size() < most; ++k)
        if (polled[k].revents != 0)
            ready.push_back(state_->sockets[polled[k].fd]);
    return true;
}

void ReadinessWatch::wake()
{
    // The value does not matter. When the pipe is full the write fails, but the bytes already in
    // it wake the waiter.
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(state_->wake_write, &byte, 1);
}

#endif

// A blocked receive() then reports closed. On Linux accept fails with EINVAL, which is_transient
// does not list, so it is not taken for a passing failure.
void shutdown_socket(SocketHandle socket)
{
    // On Linux this also wakes recvfrom on an unconnected UDP socket and accept on a listener.
    ::shutdown(fd_of(socket), SHUT_RDWR);
}

void shutdown_sending(SocketHandle socket)
{
    ::shutdown(fd_of(socket), SHUT_WR);
}

void close_socket(SocketHandle socket)
{
    // Lets a caller pass the result of a failed create or accept without a check. The handle comes
    // by value, so the caller must forget its own copy: the system may give the same number to the
    // next descriptor.
    if (socket != INVALID_SOCKET_HANDLE) {
        ::close(fd_of(socket));
    }
}

} // namespace olvane::net
