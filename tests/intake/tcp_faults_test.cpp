#include "tests/support/intake_rig.h"
#include "tests/support/syslog_sender.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace olvane {
namespace {

using namespace std::chrono_literals;
using testing::IntakeRig;
using testing::wait_until;

const QByteArray RECORD = "Emergency call blocked! Dialled:911 Usr:201:\"Front Desk\" Extn:201:12:TDM:M1P2";
const QString IDLE_CLOSE = QStringLiteral("TCP connection from 127.0.0.1 closed after %1 seconds without data");

int process_threads()
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("Threads:", 0) == 0)
            return std::stoi(line.substr(8));
    return -1;
}

TEST(TcpFaults, SilentPeersAreClosedAfterTheIdleLimitAndWhatTheySentIsKept)
{
    IntakeRig rig(2);
    ASSERT_TRUE(rig.start());
    testing::TcpSender talker(rig.tcp_port());
    testing::TcpSender mute(rig.tcp_port());
    ASSERT_TRUE(talker.connected() && mute.connected());
    ASSERT_TRUE(talker.send(RECORD));

    EXPECT_TRUE(mute.wait_closed_by_peer(6000));
    EXPECT_TRUE(talker.wait_closed_by_peer(6000));
    ASSERT_TRUE(wait_until([&] { return rig.listeners->shared()->tcp_readers == 0; }, 3s));
    EXPECT_EQ(rig.log.messages(QStringLiteral("INFO")).count(IDLE_CLOSE.arg(2)), 2);
    ASSERT_TRUE(wait_until([&] { return rig.database->count() == 1; }, 3s));
    EXPECT_EQ(rig.database->fetch_all().at(0).text(QStringLiteral("raw_message")), QString::fromLatin1(RECORD));
}

TEST(TcpFaults, FiveMegabytesWithoutAPauseArriveInBoundedPayloads)
{
    // Units without white space or long Base64-like runs, so every payload is stored as sent, and
    // numbered, so no two payloads look like repeats of each other.
    constexpr qsizetype TOTAL = 5 * 1024 * 1024;
    QByteArray stream;
    stream.reserve(TOTAL + 32);
    for (int unit = 0; stream.size() < TOTAL; ++unit)
        stream += "emergency#" + QByteArray::number(unit).rightJustified(7, '0') + ';';
    stream.truncate(TOTAL);

    IntakeRig rig;
    ASSERT_TRUE(rig.start());
    testing::TcpSender sender(rig.tcp_port());
    ASSERT_TRUE(sender.connected());
    ASSERT_TRUE(sender.send(stream));
    sender.close();
    ASSERT_TRUE(wait_until([&] { return rig.listeners->shared()->tcp_readers == 0; }, 20s));
    ASSERT_TRUE(rig.intake->wait_idle(60000));

    auto rows = rig.database->fetch_all();
    std::reverse(rows.begin(), rows.end());
    ASSERT_GE(rows.size(), 4u);
    QByteArray arrived;
    for (const StoredRow& row : rows) {
        const QByteArray payload = row.text(QStringLiteral("raw_message")).toLatin1();
        EXPECT_LE(static_cast<std::size_t>(payload.size()), SyslogListeners::TCP_HANDOVER_BYTES + 65535);
        arrived += payload;
    }
    EXPECT_EQ(arrived.size(), TOTAL);
    EXPECT_TRUE(arrived == stream) << "the payloads, in order, are the stream";
    EXPECT_EQ(rig.pipeline->discarded_messages(), 0);
}

// Loopback connections that stay open, each of which has sent one routine byte.
class PeerCrowd
{
public:
    explicit PeerCrowd(std::uint16_t port) : port_(port) {}
    ~PeerCrowd()
    {
        for (const Peer& peer : peers_)
            ::close(peer.fd);
    }
    PeerCrowd(const PeerCrowd&) = delete;
    PeerCrowd& operator=(const PeerCrowd&) = delete;

    int size() const { return static_cast<int>(peers_.size()); }

    // Opens `count` connections together and waits until they are established. The byte matters: with SYN
    // cookies a client can count as connected while the server dropped its part for a full accept queue,
    // and only data makes the client repeat it.
    bool open(int count, std::chrono::milliseconds timeout)
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port_);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        std::vector<pollfd> opening;
        for (int k = 0; k < count; ++k) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            if (fd < 0)
                return false;
            if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 && errno != EINPROGRESS) {
                ::close(fd);
                return false;
            }
            opening.push_back({fd, POLLOUT, 0});
        }
        bool all = true;
        for (pollfd& entry : opening) {
            const int ready = ::poll(&entry, 1, static_cast<int>(timeout.count()));
            int error = 0;
            socklen_t size = sizeof error;
            ::getsockopt(entry.fd, SOL_SOCKET, SO_ERROR, &error, &size);
            all = all && ready == 1 && error == 0 && ::send(entry.fd, "x", 1, MSG_NOSIGNAL) == 1;
            peers_.push_back({entry.fd, false});
        }
        return all;
    }

    // How many connections the other side has closed so far (end of stream or reset).
    int closed()
    {
        for (Peer& peer : peers_) {
            if (peer.closed)
                continue;
            pollfd entry{peer.fd, POLLIN, 0};
            if (::poll(&entry, 1, 0) != 1)
                continue;
            char byte = 0;
            const ssize_t got = ::recv(peer.fd, &byte, 1, MSG_DONTWAIT);
            peer.closed = got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
        }
        return static_cast<int>(std::count_if(peers_.begin(), peers_.end(), [](const Peer& p) { return p.closed; }));
    }

private:
    struct Peer
    {
        int fd;
        bool closed;
    };
    std::uint16_t port_;
    std::vector<Peer> peers_;
};

TEST(TcpFaults, TwoHundredConnectionsAtOnceKeepTheReaderCapAndUdpWorking)
{
    constexpr int IDLE_SECONDS = 3;
    constexpr int CONNECTIONS = 200;
    constexpr int UDP_RECORDS = 30;
    constexpr int BACKLOG = 8;
    IntakeRig rig(IDLE_SECONDS);
    ASSERT_TRUE(rig.start());
    const int threads_before = process_threads();

    std::atomic<int> most_readers{0};
    std::atomic<int> most_threads{0};
    std::jthread watcher([&](std::stop_token stop) {
        while (!stop.stop_requested()) {
            most_readers = std::max(most_readers.load(), rig.listeners->shared()->tcp_readers.load());
            most_threads = std::max(most_threads.load(), process_threads());
            std::this_thread::sleep_for(2ms);
        }
    });
    std::jthread udp_sender([&] {
        for (int k = 0; k < UDP_RECORDS; ++k) {
            testing::send_udp(rig.udp_port(), "911 call from extension " + QByteArray::number(1000 + k));
            std::this_thread::sleep_for(50ms);
        }
    });

    PeerCrowd crowd(rig.tcp_port());
    const auto readers = [&] { return rig.listeners->shared()->tcp_readers.load(); };
    // In waves as large as the listen backlog, each one taken by the acceptor before the next: a larger
    // burst would overflow the kernel's accept queue, which the program never sees.
    while (crowd.size() < CONNECTIONS) {
        ASSERT_TRUE(crowd.open(BACKLOG, 5s));
        ASSERT_TRUE(wait_until([&] { return readers() + crowd.closed() == crowd.size(); }, 5s))
            << readers() << " readers, " << crowd.closed() << " closed of " << crowd.size();
    }
    EXPECT_GE(crowd.closed(), CONNECTIONS - SyslogListeners::MAX_TCP_READERS) << "the ones beyond the cap at once";
    // The readers' ones after the idle limit.
    EXPECT_TRUE(wait_until([&] { return crowd.closed() == CONNECTIONS; }, 15s)) << crowd.closed();
    udp_sender.join();
    watcher.request_stop();
    watcher.join();

    EXPECT_LE(most_readers.load(), SyslogListeners::MAX_TCP_READERS);
    // Readers, plus the watcher and the UDP sender, plus a little slack for the runtime.
    EXPECT_LE(most_threads.load(), threads_before + SyslogListeners::MAX_TCP_READERS + 2 + 6);

    ASSERT_TRUE(wait_until([&] { return rig.listeners->shared()->tcp_readers == 0; }, 5s));
    // A flood of one record is summarised in the log; count both.
    const auto refused =
        rig.log.count(QStringLiteral("WARNING"), QStringLiteral("TCP connection from 127.0.0.1 closed: 64 "
                                                                "connection readers are already running"));
    const auto idled = rig.log.count(QStringLiteral("INFO"), IDLE_CLOSE.arg(IDLE_SECONDS));
    EXPECT_GE(idled, SyslogListeners::MAX_TCP_READERS);
    EXPECT_GE(refused, 1);
    EXPECT_EQ(refused + idled, CONNECTIONS) << "every connection got a reader or was refused";
    // The readers are gone again; the runtime may keep a helper thread of its own.
    EXPECT_TRUE(wait_until([&] { return process_threads() <= threads_before + 2; }, 5s))
        << process_threads() << " threads, " << threads_before << " before";

    ASSERT_TRUE(wait_until([&] { return rig.database->count() == UDP_RECORDS; }, 10s))
        << rig.database->count() << " UDP records stored";

    // The storm over, TCP intake works again.
    testing::TcpSender after(rig.tcp_port());
    ASSERT_TRUE(after.send(RECORD));
    after.close();
    EXPECT_TRUE(wait_until([&] { return rig.database->count() == UDP_RECORDS + 1; }, 10s));
}

} // namespace
} // namespace olvane
