/*
 * Runs the socket layer against the real kernel over IPv4 loopback: binding rules, time-outs,
 * waking by shutdown, data in both protocols, kernel receive times, readiness, drop counts and
 * limits. Listening and receiving sockets start on port 0, so the kernel picks a free port, which
 * local_port then gives to the sending or connecting side. OwnedSocket closes handles at scope
 * end, also when an ASSERT leaves a test early. Blocking calls that must be woken run in a second
 * thread, while the test thread measures from outside whether they are still waiting.
 */
#include "platform/platform_socket.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

namespace olvane::net {
namespace {

using namespace std::chrono_literals;

// A socket that is closed at the end of the test, whatever happens.
class OwnedSocket
{
public:
    // Takes over the handle: from here on nobody else may close it.
    explicit OwnedSocket(SocketHandle handle) : handle_(handle) {}
    ~OwnedSocket() { close_socket(handle_); }
    // Two owners would close one handle twice, and by the second close the number could belong to
    // another socket. With no move either, a container has to hold these through unique_ptr.
    OwnedSocket(const OwnedSocket&) = delete;
    OwnedSocket& operator=(const OwnedSocket&) = delete;
    SocketHandle get() const { return handle_; }

private:
    SocketHandle handle_;
};

// Port 0 leaves the choice to the kernel; callers ask for the result with local_port. EXPECT is
// used since ASSERT returns without a value and so does not compile in a function that returns
// one. The caller owns the handle.
SocketHandle bound_udp(std::uint16_t port = 0)
{
    SocketError error;
    const SocketHandle socket = create_udp_socket(error);
    EXPECT_NE(socket, INVALID_SOCKET_HANDLE) << error.text;
    EXPECT_TRUE(set_exclusive_address_use(socket, error)) << error.text;
    EXPECT_TRUE(bind_ipv4(socket, "127.0.0.1", port, error)) << error.text;
    return socket;
}

SocketHandle listening_tcp(std::uint16_t port = 0)
{
    SocketError error;
    const SocketHandle socket = create_tcp_socket(error);
    EXPECT_NE(socket, INVALID_SOCKET_HANDLE) << error.text;
    EXPECT_TRUE(set_exclusive_address_use(socket, error)) << error.text;
    // Has to come before the bind, which is when the kernel looks at the option.
    EXPECT_TRUE(set_reuse_address(socket, error)) << error.text;
    EXPECT_TRUE(bind_ipv4(socket, "127.0.0.1", port, error)) << error.text;
    EXPECT_TRUE(listen_on(socket, 8, error)) << error.text;
    return socket;
}

// A plain client connection, made with the OS calls the listener side does not use.
SocketHandle connect_to(std::uint16_t port)
{
    // Connecting needs no accept running: the kernel completes the handshake into the listener's
    // backlog. That is why a test can connect and then accept in one thread.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // Port and address go into the structure in network byte order; local_port gives the port in
    // host order.
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    return fd;
}

// Also with the address reuse that the TCP listener asks for: on Linux it does not admit a second listener.
TEST(PlatformSocket, SecondBindOfABoundPortFailsWithAddressInUse)
{
    for (const bool udp : {true, false}) {
        SCOPED_TRACE(udp ? "UDP" : "TCP");
        // Must stay open through the second bind below, as it is what holds the port.
        OwnedSocket first(udp ? bound_udp() : listening_tcp());
        const std::uint16_t port = local_port(first.get());
        // With port 0 the second bind would be given a fresh port and succeed, so the test stops
        // here.
        ASSERT_NE(port, 0);

        SocketError error;
        OwnedSocket second(udp ? create_udp_socket(error) : create_tcp_socket(error));
        // The second socket gets the same options as the first, so the port already in use is the
        // only thing left to refuse it.
        ASSERT_TRUE(set_exclusive_address_use(second.get(), error));
        if (!udp) {
            ASSERT_TRUE(set_reuse_address(second.get(), error));
        }
        EXPECT_FALSE(bind_ipv4(second.get(), "127.0.0.1", port, error));
        EXPECT_EQ(error.code, EADDRINUSE);
        EXPECT_FALSE(error.winsock);
        EXPECT_FALSE(error.text.empty());
    }
}

TEST(PlatformSocket, BadAddressIsReportedNotBound)
{
    SocketError error;
    OwnedSocket socket(create_udp_socket(error));
    // Port 0 rules out a port clash, so only the address text can be the cause of the failure.
    EXPECT_FALSE(bind_ipv4(socket.get(), "not an address", 0, error));
    EXPECT_EQ(error.code, EINVAL);
}

TEST(PlatformSocket, ReceiveTimesOut)
{
    OwnedSocket udp(bound_udp());
    SocketError error;
    // The time-out is in seconds: 0.2 is 200 ms.
    ASSERT_TRUE(set_receive_timeout(udp.get(), 0.2, error)) << error.text;
    char buffer[64];
    // Starts at a value no empty read would leave, so the 0 expected below shows that the call
    // itself resets it on a time-out.
    std::size_t received = 99;
    std::string peer;
    EXPECT_EQ(receive_from(udp.get(), buffer, sizeof buffer, received, peer, error), IoStatus::timeout);
    EXPECT_EQ(received, 0u);

    OwnedSocket listener(listening_tcp());
    // The receive time-out of a listening socket bounds its accept as well.
    ASSERT_TRUE(set_receive_timeout(listener.get(), 0.2, error));
    SocketHandle connection = INVALID_SOCKET_HANDLE;
    EXPECT_EQ(accept_connection(listener.get(), connection, peer, error), IoStatus::timeout);
    EXPECT_EQ(connection, INVALID_SOCKET_HANDLE);
}

// The listener loops rely on this to end at shutdown: the time-out here is far longer than the wait.
TEST(PlatformSocket, ShutdownWakesBlockedReceiveAndAccept)
{
    OwnedSocket udp(bound_udp());
    OwnedSocket listener(listening_tcp());
    SocketError error;
    ASSERT_TRUE(set_receive_timeout(udp.get(), 30.0, error));
    ASSERT_TRUE(set_receive_timeout(listener.get(), 30.0, error));

    // launch::async forces a thread of its own; a deferred task would only run at get() and
    // wait_for would never report a time-out. Buffers and errors are local to each task, so the
    // threads share nothing but the sockets. If an ASSERT below leaves early, the future's
    // destructor waits for its thread, which the 30 s time-out ends at the latest.
    auto udp_result = std::async(std::launch::async, [&] {
        char buffer[64];
        std::size_t received = 0;
        std::string peer;
        SocketError failure;
        return receive_from(udp.get(), buffer, sizeof buffer, received, peer, failure);
    });
    auto tcp_result = std::async(std::launch::async, [&] {
        SocketHandle connection = INVALID_SOCKET_HANDLE;
        std::string peer;
        SocketError failure;
        return accept_connection(listener.get(), connection, peer, failure);
    });
    // Both threads must be inside their calls before the shutdown, or the test proves nothing.
    EXPECT_EQ(udp_result.wait_for(300ms), std::future_status::timeout);
    // No further waiting is needed: this thread had the same 300 ms to get into its call.
    EXPECT_EQ(tcp_result.wait_for(0ms), std::future_status::timeout);

    // Shutdown leaves the handle open, so the number cannot be given to another socket while a
    // thread is still using it. OwnedSocket closes it after the threads have ended.
    shutdown_socket(udp.get());
    shutdown_socket(listener.get());
    // Checked before get(), which would otherwise block for as long as the call does.
    ASSERT_EQ(udp_result.wait_for(5s), std::future_status::ready);
    ASSERT_EQ(tcp_result.wait_for(5s), std::future_status::ready);
    // An error, not a time-out: a loop that simply tries again after a time-out can tell the two
    // apart.
    EXPECT_EQ(udp_result.get(), IoStatus::error);
    EXPECT_EQ(tcp_result.get(), IoStatus::error);
}

TEST(PlatformSocket, UdpRoundTripCarriesPayloadAndSender)
{
    OwnedSocket receiver(bound_udp());
    OwnedSocket sender(bound_udp());
    SocketError error;
    ASSERT_TRUE(set_receive_timeout(receiver.get(), 5.0, error));
    // The result is the size in bytes that was granted. The system may give less than the 1 MiB
    // asked for, so only a positive size is required.
    EXPECT_GE(request_receive_buffer(receiver.get(), 1 << 20), 1);

    // The length is given because a plain C string would end at the zero byte: 8 characters, the
    // zero and 16 more make 25.
    const std::string payload("911 call\0with a zero byte", 25);
    ASSERT_TRUE(send_to(sender.get(), payload.data(), payload.size(), "127.0.0.1", local_port(receiver.get()), error))
        << error.text;
    // An empty datagram is data too, not the end of the socket.
    ASSERT_TRUE(send_to(sender.get(), "", 0, "127.0.0.1", local_port(receiver.get()), error)) << error.text;

    // Larger than the biggest UDP payload over IPv4 (65,507 bytes), so no datagram can be cut
    // short.
    char buffer[65535];
    std::size_t received = 0;
    std::string peer;
    ASSERT_EQ(receive_from(receiver.get(), buffer, sizeof buffer, received, peer, error), IoStatus::data);
    EXPECT_EQ(std::string(buffer, received), payload);
    EXPECT_EQ(peer, "127.0.0.1");
    ASSERT_EQ(receive_from(receiver.get(), buffer, sizeof buffer, received, peer, error), IoStatus::data);
    // The count has to fall from 25 to 0; the status alone would not show that the second datagram
    // was the empty one.
    EXPECT_EQ(received, 0u);
}

TEST(PlatformSocket, BatchReceiveTakesWaitingDatagramsInOrderAndWakesOnShutdown)
{
    OwnedSocket receiver(bound_udp());
    OwnedSocket sender(bound_udp());
    SocketError error;
    ASSERT_TRUE(set_receive_timeout(receiver.get(), 5.0, error));
    const std::uint16_t port = local_port(receiver.get());
    // All three are queued before the first read. The empty one stands in the middle, so losing it
    // or merging it with a neighbour would show in the list.
    for (const std::string payload : {"first", "", "third datagram"})
        ASSERT_TRUE(send_to(sender.get(), payload.data(), payload.size(), "127.0.0.1", port, error)) << error.text;

    constexpr std::size_t SLOT = 1024;
    // Room for 8 datagrams in slots of 1024 bytes. Datagram i starts at i * SLOT whatever the
    // sizes before it, so the third of a batch is at offset 2048.
    std::vector<char> buffer(8 * SLOT);
    std::vector<std::string> seen;
    // One call may return fewer datagrams than are waiting, so batches are collected until there
    // are three. If one went missing, the 5 s time-out would fail the ASSERT and end the loop.
    while (seen.size() < 3) {
        std::vector<Datagram> datagrams;
        ASSERT_EQ(receive_many(receiver.get(), buffer.data(), SLOT, 8, datagrams, error), IoStatus::data);
        for (std::size_t i = 0; i < datagrams.size(); ++i) {
            EXPECT_EQ(datagrams[i].peer_ip, "127.0.0.1");
            // The size comes from the datagram, as the slot may hold older bytes behind it.
            seen.emplace_back(buffer.data() + i * SLOT, datagrams[i].size);
        }
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"first", "", "third datagram"}));

    ASSERT_TRUE(set_receive_timeout(receiver.get(), 30.0, error));
    // The task writes to the shared buffer, so this thread leaves it alone until the task has
    // ended.
    auto blocked = std::async(std::launch::async, [&] {
        std::vector<Datagram> datagrams;
        SocketError failure;
        return receive_many(receiver.get(), buffer.data(), SLOT, 8, datagrams, failure);
    });
    EXPECT_EQ(blocked.wait_for(300ms), std::future_status::timeout);
    shutdown_socket(receiver.get());
    ASSERT_EQ(blocked.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(blocked.get(), IoStatus::error);
}

// Wall time, because it is compared with the kernel's receive stamps; a steady clock counts from
// another origin.
std::int64_t wall_ns()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Read well after they came, datagrams carry the time the kernel took them in, each its own; a socket
// that did not ask carries none.
TEST(PlatformSocket, DatagramsReadLateCarryTheKernelsReceiveTime)
{
    OwnedSocket stamped(bound_udp());
    OwnedSocket plain(bound_udp());
    OwnedSocket sender(bound_udp());
    SocketError error;
    // Asked for before anything is sent, since the stamp is made on arrival and not when the
    // datagram is read.
    ASSERT_TRUE(request_receive_timestamps(stamped.get()));
    // The first socket that asks turns stamping on for the system a moment later (Linux defers it).
    std::this_thread::sleep_for(100ms);
    std::vector<std::int64_t> sent;
    for (const std::string payload : {"early", "late"}) {
        // Taken before the sends, so a correct stamp cannot be earlier than this.
        sent.push_back(wall_ns());
        for (const SocketHandle receiver : {stamped.get(), plain.get()})
            ASSERT_TRUE(send_to(sender.get(), payload.data(), payload.size(), "127.0.0.1", local_port(receiver), error))
                << error.text;
        // Keeps the two stamps apart. The second datagram arrives at least 300 ms after sent[0],
        // outside the 100 ms allowed for the first, so one stamp shared by a batch would fail.
        std::this_thread::sleep_for(300ms);
    }
    // At reading, the first datagram is at least 1300 ms old and the second at least 1000 ms. A
    // time taken at the read would therefore miss both upper limits below.
    std::this_thread::sleep_for(700ms);
    const std::int64_t read_at = wall_ns();

    constexpr std::size_t SLOT = 1024;
    std::vector<char> buffer(8 * SLOT);
    for (const SocketHandle receiver : {stamped.get(), plain.get()}) {
        SCOPED_TRACE(receiver == stamped.get() ? "stamped" : "plain");
        ASSERT_TRUE(set_receive_timeout(receiver, 5.0, error));
        std::vector<Datagram> taken;
        while (taken.size() < 2) {
            std::vector<Datagram> datagrams;
            ASSERT_EQ(receive_many(receiver, buffer.data(), SLOT, 8, datagrams, error), IoStatus::data);
            // Only the descriptions are kept. The next batch may overwrite the payloads in the
            // buffer, which this test does not look at.
            taken.insert(taken.end(), datagrams.begin(), datagrams.end());
        }
        // Pairs taken[i] with sent[i], which relies on the datagrams being read in the order they
        // were sent.
        for (std::size_t i = 0; i < taken.size(); ++i) {
            if (receiver == stamped.get()) {
                EXPECT_GE(taken[i].kernel_wall_ns, sent[i]) << i;
                EXPECT_LT(taken[i].kernel_wall_ns, sent[i] + 100'000'000) << i << ": within 100 ms of the send";
                // The looser of the two limits: a stamp within 100 ms of the send is already about
                // 900 ms or more before read_at.
                EXPECT_LT(taken[i].kernel_wall_ns, read_at - 500'000'000) << i;
            } else {
                // Zero stands for "no stamp", so a caller can tell it from a real time.
                EXPECT_EQ(taken[i].kernel_wall_ns, 0) << i;
            }
        }
    }
}

TEST(PlatformSocket, TcpAcceptReceiveAndClose)
{
    OwnedSocket listener(listening_tcp());
    SocketError error;
    ASSERT_TRUE(set_receive_timeout(listener.get(), 5.0, error));
    OwnedSocket client(connect_to(local_port(listener.get())));

    SocketHandle accepted = INVALID_SOCKET_HANDLE;
    std::string peer;
    ASSERT_EQ(accept_connection(listener.get(), accepted, peer, error), IoStatus::data) << error.text;
    // Takes ownership only after the accept succeeded, when there is a handle to close.
    OwnedSocket connection(accepted);
    EXPECT_EQ(peer, "127.0.0.1");

    char buffer[64];
    std::size_t received = 0;
    // Without a time-out of its own the accepted connection blocks; give it one to test both states.
    ASSERT_TRUE(set_receive_timeout(connection.get(), 0.2, error));
    EXPECT_EQ(receive(connection.get(), buffer, sizeof buffer, received, error), IoStatus::timeout);

    // The raw call sends 5 bytes without a terminator, so the string below is built from the
    // received count.
    ASSERT_EQ(::send(static_cast<int>(client.get()), "hello", 5, 0), 5);
    ASSERT_EQ(receive(connection.get(), buffer, sizeof buffer, received, error), IoStatus::data);
    EXPECT_EQ(std::string(buffer, received), "hello");

    ::shutdown(static_cast<int>(client.get()), SHUT_WR);
    // The client shut down only its sending half and is still open; the end of its stream alone
    // must read as closed, not as a time-out or as data of length 0.
    EXPECT_EQ(receive(connection.get(), buffer, sizeof buffer, received, error), IoStatus::closed);
}

TEST(PlatformSocket, AReadinessWatchGivesTheConnectionsWithBytesOrAnEndAndWakesOnRequest)
{
    OwnedSocket listener(listening_tcp());
    SocketError error;
    ASSERT_TRUE(set_receive_timeout(listener.get(), 5.0, error));
    // Indexed from 0 while the keys given to the watch run from 1: connection(1) is reported as
    // key 2.
    std::vector<std::unique_ptr<OwnedSocket>> clients;
    std::vector<std::unique_ptr<OwnedSocket>> connections;
    // Declared after the connections, so it is destroyed before their handles are closed.
    ReadinessWatch watch;
    ASSERT_TRUE(watch.open(error)) << error.text;
    for (std::uint64_t key = 1; key <= 3; ++key) {
        clients.push_back(std::make_unique<OwnedSocket>(connect_to(local_port(listener.get()))));
        SocketHandle accepted = INVALID_SOCKET_HANDLE;
        std::string peer;
        ASSERT_EQ(accept_connection(listener.get(), accepted, peer, error), IoStatus::data) << error.text;
        connections.push_back(std::make_unique<OwnedSocket>(accepted));
        // Without this the read with nothing waiting, further down, would block, since no time-out
        // is set on the accepted sockets.
        ASSERT_TRUE(set_nonblocking(accepted, error)) << error.text;
        ASSERT_TRUE(watch.add(accepted, key, error)) << error.text;
    }
    const auto client = [&](int k) { return static_cast<int>(clients[static_cast<std::size_t>(k)]->get()); };
    const auto connection = [&](int k) { return connections[static_cast<std::size_t>(k)]->get(); };
    char buffer[64];
    std::size_t received = 0;
    std::vector<std::uint64_t> ready;

    // Nothing waiting: the read returns at once, and the wait runs out.
    EXPECT_EQ(receive(connection(0), buffer, sizeof buffer, received, error), IoStatus::timeout);
    ASSERT_TRUE(watch.wait(100, 16, ready, error)) << error.text;
    EXPECT_TRUE(ready.empty());

    ASSERT_EQ(::send(client(1), "two", 3, 0), 3);
    // The 5 s are only a bound for failure; the bytes just sent should end the wait at once.
    ASSERT_TRUE(watch.wait(5000, 16, ready, error));
    EXPECT_EQ(ready, std::vector<std::uint64_t>{2});
    // Given again while bytes are left, not after they are read.
    ASSERT_TRUE(watch.wait(0, 16, ready, error));
    EXPECT_EQ(ready, std::vector<std::uint64_t>{2});
    // One read empties the connection, 3 bytes into a buffer of 64, so the next wait has nothing
    // to give.
    ASSERT_EQ(receive(connection(1), buffer, sizeof buffer, received, error), IoStatus::data);
    ASSERT_TRUE(watch.wait(100, 16, ready, error));
    EXPECT_TRUE(ready.empty());

    // A removed connection is not given, whatever comes; an end is.
    watch.remove(connection(2));
    // Sent before the other client's end, so if key 3 were still watched it would be ready by the
    // time of the wait.
    ASSERT_EQ(::send(client(2), "three", 5, 0), 5);
    ::shutdown(client(0), SHUT_WR);
    ASSERT_TRUE(watch.wait(5000, 16, ready, error));
    EXPECT_EQ(ready, std::vector<std::uint64_t>{1});
    EXPECT_EQ(receive(connection(0), buffer, sizeof buffer, received, error), IoStatus::closed);
    // An ended connection stays readable. Left in the watch, it would make the long wait below
    // return at once with key 1, and wake() would not be tested.
    watch.remove(connection(0));

    // wake() from another thread ends a long wait early, with nothing given.
    const auto started = std::chrono::steady_clock::now();
    std::thread waker([&] {
        // Gives the main thread time to enter its wait first.
        std::this_thread::sleep_for(100ms);
        watch.wake();
    });
    ASSERT_TRUE(watch.wait(10000, 16, ready, error));
    waker.join();
    EXPECT_TRUE(ready.empty());
    // Far below the 10 s of the wait, so running out of time cannot pass for being woken.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

TEST(PlatformSocket, RestartedListenerBindsWhileTheOldConnectionIsInTimeWait)
{
    // Outlives the block, because the second listener must ask for exactly the port the first one
    // had.
    std::uint16_t port = 0;
    {
        OwnedSocket listener(listening_tcp());
        port = local_port(listener.get());
        SocketError error;
        ASSERT_TRUE(set_receive_timeout(listener.get(), 5.0, error));
        // Declared after the listener and so closed before it.
        OwnedSocket client(connect_to(port));
        SocketHandle accepted = INVALID_SOCKET_HANDLE;
        std::string peer;
        ASSERT_EQ(accept_connection(listener.get(), accepted, peer, error), IoStatus::data) << error.text;
        // The listening side closes first, so its end of the connection waits in TIME_WAIT.
        close_socket(accepted);
        char byte;
        // A result of 0 shows that the server's close has arrived. The client closes only
        // afterwards, at the end of the block, which makes the server's side the one that goes
        // into TIME_WAIT.
        EXPECT_EQ(::recv(static_cast<int>(client.get()), &byte, 1, 0), 0);
    }
    SocketError error;
    OwnedSocket again(create_tcp_socket(error));
    ASSERT_TRUE(set_exclusive_address_use(again.get(), error));
    // Without address reuse, Linux would refuse the bind with EADDRINUSE for as long as the old
    // connection is in TIME_WAIT.
    ASSERT_TRUE(set_reuse_address(again.get(), error));
    EXPECT_TRUE(bind_ipv4(again.get(), "127.0.0.1", port, error)) << error.text;
    EXPECT_TRUE(listen_on(again.get(), 8, error)) << error.text;
}

TEST(PlatformSocket, KernelDropsOfAFullReceiveBufferAreCounted)
{
    OwnedSocket receiver(bound_udp());
    OwnedSocket sender(bound_udp());
    // The count starts at zero, so the total read at the end belongs to this test alone.
    ASSERT_EQ(dropped_datagrams(receiver.get()), std::optional<std::uint32_t>(0));
    SocketError error;
    // The granted size is ignored: it only has to be far below the 500,000 payload bytes sent
    // next.
    request_receive_buffer(receiver.get(), 4096);
    // Far more than the smallest buffer holds, sent while nobody reads.
    const std::string payload(1000, 'x');
    // Each send must succeed even when the receiver has no room, as UDP does not tell the sender
    // about a drop.
    for (int k = 0; k < 500; ++k)
        ASSERT_TRUE(
            send_to(sender.get(), payload.data(), payload.size(), "127.0.0.1", local_port(receiver.get()), error));

    // What was queued is still there to read, and every datagram is either read or counted.
    constexpr std::size_t SLOT = 2048;
    std::vector<char> buffer(8 * SLOT);
    std::vector<Datagram> datagrams;
    std::size_t read = 0;
    // This time-out is what ends the read loop once the queue is empty.
    ASSERT_TRUE(set_receive_timeout(receiver.get(), 0.2, error));
    // The list is reused, so the sum is right only because each call fills it anew instead of
    // adding to it.
    while (receive_many(receiver.get(), buffer.data(), SLOT, 8, datagrams, error) == IoStatus::data)
        read += datagrams.size();
    // Read after the queue is drained and with no sender active, so neither number can still
    // change.
    const std::optional<std::uint32_t> drops = dropped_datagrams(receiver.get());
    ASSERT_TRUE(drops);
    EXPECT_GT(read, 0u);
    EXPECT_GT(*drops, 0u);
    // For example, 5 datagrams read must leave a count of 495.
    EXPECT_EQ(read + *drops, 500u);
}

#ifdef __linux__
// A burst of calls while the program is busy waits in the kernel: the buffer is what the process may have,
// beyond net.core.rmem_max where it has the right (root, CAP_NET_ADMIN), and a smaller request still
// shrinks it.
TEST(PlatformSocket, TheReceiveBufferIsAsLargeAsTheSystemAllows)
{
    constexpr int ASKED = 32 * 1024 * 1024;
    long long rmem_max = 0;
    if (std::FILE* file = std::fopen("/proc/sys/net/core/rmem_max", "r")) {
        if (std::fscanf(file, "%lld", &rmem_max) != 1)
            rmem_max = 0;
        std::fclose(file);
    }
    ASSERT_GT(rmem_max, 0);
    // A separate socket for trying out the privilege, so that the forced size does not touch the
    // receiver measured below.
    OwnedSocket probe(bound_udp());
    const int one_page = 4096;
    // SO_RCVBUFFORCE succeeds only with CAP_NET_ADMIN; the result decides which of the two limits
    // is expected.
    const bool may_force =
        ::setsockopt(static_cast<int>(probe.get()), SOL_SOCKET, SO_RCVBUFFORCE, &one_page, sizeof one_page) == 0;

    OwnedSocket receiver(bound_udp());
    // With an rmem_max of 212,992 and no privilege, the request is capped there and reported as
    // 425,984, which meets the 212,992 expected. With the privilege, the full 33,554,432 must be
    // reached.
    const int granted = request_receive_buffer(receiver.get(), ASKED);
    // Linux reports twice what was set, the room for its own bookkeeping.
    if (may_force)
        EXPECT_GE(granted, ASKED) << "beyond rmem_max " << rmem_max;
    else
        EXPECT_GE(granted, std::min<long long>(ASKED, rmem_max)) << "rmem_max " << rmem_max;
    // 4096 doubled is 8192, well under 65,536; a buffer that only ever grew would fail here.
    EXPECT_LT(request_receive_buffer(receiver.get(), 4096), 64 * 1024);
}
#endif

TEST(PlatformSocket, OpenFileLimitIsRaisedToTheHardLimit)
{
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
    rlimit lowered = before;
    // The soft limit may not exceed the hard one: with a hard limit of 4096 this gives 512, with
    // 256 it gives 256. The hard limit stays as it is, since an unprivileged process could not
    // raise it again.
    lowered.rlim_cur = std::min<rlim_t>(before.rlim_max, 512);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    const long long limit = raise_open_file_limit();
    rlimit after{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &after), 0);
    EXPECT_EQ(after.rlim_cur, before.rlim_max);
    // RLIM_INFINITY is no count of files, so the returned number is compared only when the limit
    // is finite.
    if (after.rlim_cur != RLIM_INFINITY) {
        EXPECT_EQ(limit, static_cast<long long>(after.rlim_cur));
    }
}

} // namespace
} // namespace olvane::net
