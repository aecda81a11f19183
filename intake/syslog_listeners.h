#pragma once

#include "base/constants.h"
#include "intake/tcp_readers.h"
#include "platform/platform_socket.h"

#include <QString>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace olvane {

class IntakeQueue;
class MessageQueue;

// The operator's text for a listener that could not start; the ending is chosen by the Winsock number.
QString listener_error(const QString& protocol, const net::SocketError& failure, std::uint16_t port = LISTEN_PORT);

// State shared by the listener threads and the GUI thread; it lives as long as any thread uses it.
struct ListenerShared
{
    std::atomic<bool> running{true};
    // The listening sockets belong to their listener threads, which close them; the GUI thread only wakes
    // them. The mutex keeps a handle from being woken after its owner closed it (and the number was reused).
    std::mutex socket_mutex;
    net::SocketHandle udp_sock = net::INVALID_SOCKET_HANDLE;
    net::SocketHandle tcp_sock = net::INVALID_SOCKET_HANDLE;
    std::atomic<std::uint16_t> udp_port{0}; // the bound port, once listening
    std::atomic<std::uint16_t> tcp_port{0};
    // Connections held (read or draining), counted from their accept to their close.
    std::atomic<int> tcp_readers{0};
    // Wall-clock milliseconds of the latest receive that brought data (0: none yet), stored once per
    // receive call, so the link can be supervised without a cost per datagram.
    std::atomic<std::int64_t> last_arrival_ms{0};
    TcpReaderTable tcp_reader_table;
    TcpArrivals tcp_arrivals;
    // stop() wakes listeners that wait before a retry.
    std::mutex wait_mutex;
    std::condition_variable stopped;
};

// How long the listeners wait before trying again; shorter in tests.
struct ListenerTimings
{
    // Between attempts to bind a port that could not be bound.
    std::chrono::milliseconds bind_retry{10000};
    // After an accept or receive failure that passes (descriptors or buffers short).
    std::chrono::milliseconds failure_pause{100};
    // Before a listener that ended unexpectedly starts again; doubles up to bind_retry while it keeps ending.
    std::chrono::milliseconds restart_backoff{1000};
    // The clock by which connection readers are judged for making room (a faster one in tests); null is
    // the steady clock.
    std::chrono::steady_clock::time_point (*clock)() = nullptr;
    // Tests: called before each receive from a connection, so a test can hold the reading up as a stalled
    // machine would. Null in the program.
    std::function<void()> before_receive = nullptr;
    // Tests: the connections held at once, so the rule that makes room can be tried on a few; 0 is
    // SyslogListeners::MAX_TCP_READERS.
    int tcp_reader_limit = 0;
};

// Starts the UDP listener thread (listen_udp), the TCP acceptor thread (listen_tcp) and the thread that
// reads every TCP connection as bytes come (read_tcp). The threads are detached; stop() clears the run
// flag and wakes them, and they end within their one-second time-outs.
// Payloads go to the intake queue, never straight to the database, so reception never waits on a commit.
// A listener thread ends only at stop(): a port that cannot be bound is tried again, a failure that
// passes is waited out, and a loop that ends for any other reason is reported and started again.
class SyslogListeners
{
public:
    // At most this many connections are read at once. One more connection is always taken: it takes the
    // place of one chosen by TcpReaderTable::make_room, which is logged. A connection is never closed for
    // silence: a phone system may keep one open and say nothing for hours. An idle connection costs no
    // thread and no buffer of its own, only its socket and its place in the table.
    static constexpr int MAX_TCP_READERS = 4096;
    // A TCP payload is handed over when this much is pending, then reading goes on.
    static constexpr std::size_t TCP_HANDOVER_BYTES = 1024 * 1024;

    SyslogListeners(std::shared_ptr<IntakeQueue> intake, std::shared_ptr<MessageQueue> messages,
                    std::uint16_t port = LISTEN_PORT, const char* listen_ip = LISTEN_IP, ListenerTimings timings = {});
    SyslogListeners(const SyslogListeners&) = delete;
    SyslogListeners& operator=(const SyslogListeners&) = delete;

    void start_udp();
    void start_tcp();
    // Clears the run flag and wakes both listening sockets; does not wait.
    void stop();

    const std::shared_ptr<ListenerShared>& shared() const { return shared_; }

private:
    std::shared_ptr<IntakeQueue> intake_;
    std::shared_ptr<MessageQueue> messages_;
    std::uint16_t port_;
    const char* listen_ip_;
    ListenerTimings timings_;
    std::shared_ptr<ListenerShared> shared_;
};

} // namespace olvane
