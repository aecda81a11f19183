#include "intake/listener_context.h"
#include "intake/udp_receiving.h"
#include "tests/support/connection_records.h"
#include "tests/support/intake_rig.h"
#include "tests/support/syslog_sender.h"
#include "tests/support/thread_names.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace olvane {
namespace {

using namespace std::chrono_literals;
using testing::IntakeRig;
using testing::threads_named;
using testing::wait_until;

const QByteArray RECORD = "Emergency call blocked! Dialled:911 Usr:201:\"Front Desk\" Extn:201:12:TDM:M1P2";

int process_threads()
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("Threads:", 0) == 0)
            return std::stoi(line.substr(8));
    return -1;
}

// The rule that makes room is tried on a table of this many; the program holds far more.
constexpr int READER_LIMIT = 64;

ListenerTimings limited_readers()
{
    ListenerTimings timings;
    timings.tcp_reader_limit = READER_LIMIT;
    return timings;
}

// The readers' clock, a hundred times faster than the steady clock from its first reading.
std::chrono::steady_clock::time_point hundredfold_clock()
{
    static const auto start = std::chrono::steady_clock::now();
    return start + (std::chrono::steady_clock::now() - start) * 100;
}

TEST(TcpFaults, AQuietConnectionIsNeverClosedForSilence)
{
    ListenerTimings timings;
    timings.clock = hundredfold_clock;
    IntakeRig rig(timings);
    ASSERT_TRUE(rig.start());
    testing::TcpSender phone(rig.tcp_port());
    ASSERT_TRUE(phone.send(RECORD));
    ASSERT_TRUE(wait_until([&] { return rig.database->count() == 1; }, 5s));

    // Over six minutes on the readers' clock, with a receive time-out every second of it.
    EXPECT_FALSE(phone.wait_closed_by_peer(3700)) << "closed for silence";
    ASSERT_TRUE(phone.send("Emergency call blocked! Dialled:911 Usr:202:\"Night Desk\" Extn:202:12:TDM:M1P3"));
    ASSERT_TRUE(wait_until([&] { return rig.database->count() == 2; }, 5s));
    EXPECT_EQ(rig.listeners->shared()->tcp_readers.load(), 1);
    EXPECT_TRUE(rig.log.messages(QStringLiteral("INFO")).filter(QStringLiteral("TCP connection")).isEmpty())
        << rig.log.text().toStdString();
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

// Loopback connections that stay open, each of which has sent its first bytes (one routine byte unless told).
class PeerCrowd
{
public:
    explicit PeerCrowd(std::uint16_t port) : port_(port) {}
    ~PeerCrowd()
    {
        for (const Peer& peer : peers_)
            if (peer.fd >= 0)
                ::close(peer.fd);
    }
    PeerCrowd(const PeerCrowd&) = delete;
    PeerCrowd& operator=(const PeerCrowd&) = delete;

    int size() const { return static_cast<int>(peers_.size()); }
    // One more byte on every connection, without waiting.
    void trickle()
    {
        for (const Peer& peer : peers_)
            if (!peer.closed)
                ::send(peer.fd, ".", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    }

    int fd(int k) const { return peers_.at(static_cast<std::size_t>(k)).fd; }
    bool closed(int k)
    {
        closed();
        return peers_.at(static_cast<std::size_t>(k)).closed;
    }
    void close_all()
    {
        for (Peer& peer : peers_) {
            ::close(peer.fd);
            peer.fd = -1;
            peer.closed = true;
        }
    }

    // Opens `count` connections from the loopback address `from` together and waits until they are
    // established. The first bytes matter: with SYN cookies a client can count as connected while the
    // server dropped its part for a full accept queue, and only data makes the client repeat it.
    bool open(int count, std::chrono::milliseconds timeout, const char* from = "127.0.0.1",
              const QByteArray& first = "x")
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port_);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sockaddr_in source{};
        source.sin_family = AF_INET;
        if (::inet_pton(AF_INET, from, &source.sin_addr) != 1)
            return false;
        std::vector<pollfd> opening;
        for (int k = 0; k < count; ++k) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            if (fd < 0)
                return false;
            if (::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0) {
                ::close(fd);
                return false;
            }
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
            all = all && ready == 1 && error == 0 &&
                  ::send(entry.fd, first.constData(), static_cast<std::size_t>(first.size()), MSG_NOSIGNAL) ==
                      first.size();
            peers_.push_back({entry.fd, false});
        }
        return all;
    }

    // How many connections the other side has closed so far (end of stream or reset).
    int closed()
    {
        for (Peer& peer : peers_) {
            if (peer.closed || peer.fd < 0)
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

// Readers in place: a reader asked to make room no longer counts, and its successor counts only once it
// has been logged and added, so this never counts a hand-over in the middle.
int readers_in_place(IntakeRig& rig)
{
    return rig.listeners->shared()->tcp_reader_table.active();
}

TEST(TcpFaults, TwoHundredConnectionsAtOnceKeepTheReaderCapAndUdpWorking)
{
    constexpr int CONNECTIONS = 200;
    constexpr int UDP_RECORDS = 30;
    constexpr int BACKLOG = 8;
    IntakeRig rig(limited_readers());
    ASSERT_TRUE(rig.start());
    // The UDP port is bound before the other receiving threads start: count them in before.
    ASSERT_TRUE(
        wait_until([] { return threads_named("listen_udp") == listener_internals::udp_receiving_threads(); }, 5s));
    const int threads_before = process_threads();

    std::atomic<int> most_readers{0};
    std::atomic<int> most_threads{0};
    std::jthread watcher([&](std::stop_token stop) {
        while (!stop.stop_requested()) {
            // Connections whose reading is over (a drain cut short or ended) are closed as soon as the
            // reading thread comes to them: they no longer count.
            most_readers =
                std::max(most_readers.load(),
                         rig.listeners->shared()->tcp_reader_table.reading(std::chrono::steady_clock::now()));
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
        ASSERT_TRUE(wait_until([&] { return readers_in_place(rig) + crowd.closed() == crowd.size(); }, 5s))
            << readers() << " readers, " << crowd.closed() << " closed of " << crowd.size();
    }
    // Each one beyond the cap took the place of an older one; the rest stay open, however quiet.
    EXPECT_EQ(crowd.closed(), CONNECTIONS - READER_LIMIT);
    EXPECT_TRUE(wait_until([&] { return readers() == READER_LIMIT; }, 5s)) << readers();
    udp_sender.join();
    watcher.request_stop();
    watcher.join();

    // Connections in place and draining.
    constexpr int MOST_READERS = READER_LIMIT + TcpReaderTable::MAX_DRAINING;
    EXPECT_LE(most_readers.load(), MOST_READERS);
    // The watcher and the UDP sender, plus a little slack for the runtime.
    EXPECT_LE(most_threads.load(), threads_before + 2 + 6) << "no thread per connection";

    crowd.close_all();
    ASSERT_TRUE(wait_until([&] { return rig.listeners->shared()->tcp_readers == 0; }, 5s));
    // Replacements are written at most once a second, each with the count it stands for.
    const auto replaced = [&] {
        return rig.log.messages(QStringLiteral("INFO")).filter(QStringLiteral("closed to make room"));
    };
    EXPECT_TRUE(wait_until([&] { return testing::connections_reported(replaced()) == CONNECTIONS - READER_LIMIT; }, 5s))
        << testing::connections_reported(replaced());
    EXPECT_LT(replaced().size(), 30) << "a churn of connections does not flood the log";
    EXPECT_TRUE(rig.log.messages(QStringLiteral("WARNING")).filter(QStringLiteral("TCP connection")).isEmpty());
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

// Opens connections in waves the listen backlog takes, each wave taken by the acceptor before the next.
bool open_in_waves(PeerCrowd& crowd, IntakeRig& rig, int count)
{
    while (crowd.size() < count) {
        if (!crowd.open(std::min(8, count - crowd.size()), 5s))
            return false;
        if (!wait_until([&] { return readers_in_place(rig) + crowd.closed() == crowd.size(); }, 5s))
            return false;
    }
    return true;
}

TEST(TcpFaults, TricklingPeersCannotLockOutAFreshSender)
{
    IntakeRig rig(limited_readers());
    ASSERT_TRUE(rig.start());
    PeerCrowd crowd(rig.tcp_port());
    ASSERT_TRUE(open_in_waves(crowd, rig, READER_LIMIT));
    // A byte every 0.3 s each: never the one-second pause that would hand anything over.
    std::jthread trickler([&](std::stop_token stop) {
        while (!stop.stop_requested()) {
            crowd.trickle();
            std::this_thread::sleep_for(300ms);
        }
    });
    ASSERT_TRUE(wait_until([&] { return rig.listeners->shared()->tcp_readers == READER_LIMIT; }, 5s));

    testing::TcpSender fresh(rig.tcp_port());
    ASSERT_TRUE(fresh.send(RECORD));
    ASSERT_TRUE(wait_until([&] { return rig.database->count() == 1; }, 10s));
    EXPECT_EQ(rig.database->fetch_all().at(0).text(QStringLiteral("raw_message")), QString::fromLatin1(RECORD));
    EXPECT_EQ(rig.log.messages(QStringLiteral("INFO"))
                  .filter(QStringLiteral("TCP connection from 127.0.0.1 closed to make room for a new connection"))
                  .size(),
              1);
    EXPECT_EQ(crowd.closed(), 1) << "one trickler made room";
    trickler.request_stop();
}

const QByteArray ROUTINE_LINE = "<13>routine status line of the switch\n";

// Every connection opened so far has a reader or was closed by the listener.
bool all_taken(IntakeRig& rig, std::initializer_list<PeerCrowd*> crowds)
{
    return wait_until(
        [&] {
            int opened = 0;
            int closed = 0;
            for (PeerCrowd* crowd : crowds) {
                opened += crowd->size();
                closed += crowd->closed();
            }
            return readers_in_place(rig) + closed == opened;
        },
        5s);
}

TEST(TcpFaults, AFreshSenderGetsInWhileSixtyFourPeersHoldEveryReaderAfterARoutineLine)
{
    IntakeRig rig(limited_readers());
    ASSERT_TRUE(rig.start());
    PeerCrowd crowd(rig.tcp_port());
    // Each hands its line over after the pause, then only stays open.
    while (crowd.size() < READER_LIMIT) {
        ASSERT_TRUE(crowd.open(8, 5s, "127.0.0.1", ROUTINE_LINE));
        ASSERT_TRUE(all_taken(rig, {&crowd}));
    }
    ASSERT_TRUE(wait_until([&] { return rig.pipeline->discarded_messages() == READER_LIMIT; }, 10s));

    // The phone system reconnecting from its own address, keeping the connection open.
    PeerCrowd phone(rig.tcp_port());
    const auto connecting = std::chrono::steady_clock::now();
    ASSERT_TRUE(phone.open(1, 5s, "127.0.0.2", RECORD));
    ASSERT_TRUE(wait_until([&] { return crowd.closed() == 1; }, 5s));
    const auto reader_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - connecting).count();
    ASSERT_TRUE(wait_until([&] { return rig.database->count() == 1; }, 10s));
    const auto stored_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - connecting).count();
    // Figures for the record; the one-second pause that ends the payload is part of the second.
    RecordProperty("reader_ms", static_cast<int>(reader_ms));
    RecordProperty("stored_ms", static_cast<int>(stored_ms));
    std::printf("fresh sender: a reader after %lld ms, its record stored after %lld ms\n",
                static_cast<long long>(reader_ms), static_cast<long long>(stored_ms));

    EXPECT_EQ(rig.database->fetch_all().at(0).text(QStringLiteral("raw_message")), QString::fromLatin1(RECORD));
    EXPECT_EQ(crowd.closed(), 1) << "one peer made room";
    EXPECT_FALSE(phone.closed(0));
    EXPECT_EQ(rig.log.messages(QStringLiteral("INFO"))
                  .filter(QStringLiteral("TCP connection from 127.0.0.1 closed to make room for a new connection "
                                         "from 127.0.0.2 ("))
                  .size(),
              1);
}

// On Linux the whole of 127.0.0.0/8 is loopback: each attacker gets an address of its own.
TEST(TcpFaults, AQuietConnectionFromAnAddressWithOneReaderSurvivesAnAttackFromSixtyThreeOthers)
{
    constexpr int ATTACKERS = READER_LIMIT - 1;
    constexpr int ROUNDS = 3;
    const auto attacker = [](int k) { return "127.0.0." + std::to_string(3 + k); };
    IntakeRig rig(limited_readers());
    ASSERT_TRUE(rig.start());
    PeerCrowd phone(rig.tcp_port());
    ASSERT_TRUE(phone.open(1, 5s, "127.0.0.2", RECORD));
    ASSERT_TRUE(wait_until([&] { return rig.database->count() == 1; }, 5s));

    // The first attacker's first connection holds part of a record when it is replaced: a byte at a time,
    // never the pause that would hand it over.
    PeerCrowd holder(rig.tcp_port());
    ASSERT_TRUE(holder.open(1, 5s, attacker(0).c_str(), "Emergency call blocked! Dialled:911 Usr:333:"));
    const int dripping_fd = holder.fd(0);
    std::jthread dripping([dripping_fd](std::stop_token stop) {
        for (const char byte : QByteArray("\"Dripping Desk\" Extn:333:12:TDM:M1P4")) {
            if (stop.stop_requested() || ::send(dripping_fd, &byte, 1, MSG_NOSIGNAL) != 1)
                return;
            std::this_thread::sleep_for(200ms);
        }
    });

    PeerCrowd crowd(rig.tcp_port());
    for (int round = 0; round < ROUNDS; ++round) {
        for (int k = round == 0 ? 1 : 0; k < ATTACKERS; ++k) {
            ASSERT_TRUE(crowd.open(1, 5s, attacker(k).c_str(), ROUTINE_LINE));
            if (k % 8 == 7 || k == ATTACKERS - 1) {
                ASSERT_TRUE(all_taken(rig, {&phone, &holder, &crowd})) << "round " << round << ", attacker " << k;
            }
        }
    }
    dripping.request_stop();
    dripping.join();

    EXPECT_TRUE(holder.closed(0));
    EXPECT_EQ(crowd.closed(), (ROUNDS - 2) * ATTACKERS + (ATTACKERS - 1)) << "each address replaced its own";
    EXPECT_FALSE(phone.closed(0));
    // What the last second held back is written once the churn stops.
    const auto replaced = [&] {
        return rig.log.messages(QStringLiteral("INFO")).filter(QStringLiteral("closed to make room"));
    };
    EXPECT_TRUE(wait_until([&] { return testing::connections_reported(replaced()) == (ROUNDS - 1) * ATTACKERS; }, 5s))
        << testing::connections_reported(replaced());
    EXPECT_TRUE(replaced().filter(QStringLiteral("TCP connection from 127.0.0.2 ")).isEmpty());

    // What the replaced holder had was handed over, and the quiet phone system is still heard.
    ASSERT_TRUE(wait_until([&] { return rig.database->count() == 2; }, 5s));
    EXPECT_TRUE(rig.database->fetch_all()
                    .at(0)
                    .text(QStringLiteral("raw_message"))
                    .startsWith(QStringLiteral("Emergency call blocked! Dialled:911 Usr:333:\"")));
    const QByteArray again = "Emergency call blocked! Dialled:911 Usr:202:\"Night Desk\" Extn:202:12:TDM:M1P3";
    ASSERT_EQ(::send(phone.fd(0), again.constData(), static_cast<std::size_t>(again.size()), MSG_NOSIGNAL),
              again.size());
    ASSERT_TRUE(wait_until([&] { return rig.database->count() == 3; }, 5s));
    EXPECT_EQ(rig.database->fetch_all().at(0).text(QStringLiteral("raw_message")), QString::fromLatin1(again));
    EXPECT_EQ(rig.database->fetch_all().at(0).text(QStringLiteral("source_ip")), QStringLiteral("127.0.0.2 (TCP)"));
}

// An emergency record with its own marker, so every call can be found again.
QByteArray marked_record(int marker)
{
    return "Emergency call blocked! Dialled:911 Usr:" + QByteArray::number(500 + marker) + ":\"Desk " +
           QByteArray::number(marker) + "\" Extn:" + QByteArray::number(500 + marker) + ":12:TDM:M1P2";
}

// Where the attack comes from: addresses of its own, or the phone system's own (a relay or a NAT).
class TcpEvictionAttack : public ::testing::TestWithParam<bool>
{
};

TEST_P(TcpEvictionAttack, APhoneSystemThatDeliveredCallsKeepsItsConnectionAndLosesNone)
{
    const bool from_phone_address = GetParam();
    constexpr int ATTACKERS = 62;
    constexpr int CALLS = 6;
    constexpr int NEWCOMERS_PER_CALL = 4;
    const char* phone_address = "127.0.0.2";
    const auto attacker = [&](int k) {
        return from_phone_address ? std::string(phone_address) : "127.0.0." + std::to_string(3 + k);
    };
    IntakeRig rig(limited_readers());
    ASSERT_TRUE(rig.start());
    PeerCrowd phone(rig.tcp_port());
    ASSERT_TRUE(phone.open(1, 5s, phone_address, marked_record(0)));
    ASSERT_TRUE(wait_until([&] { return rig.database->count() == 1; }, 5s));

    // Every reader busy: the attackers' connections, each one having handed over a routine line.
    PeerCrowd crowd(rig.tcp_port());
    for (int k = 0; k <= ATTACKERS; ++k) {
        ASSERT_TRUE(crowd.open(1, 5s, attacker(k % ATTACKERS).c_str(), ROUTINE_LINE));
        if (k % 8 == 7 || k == ATTACKERS) {
            ASSERT_TRUE(all_taken(rig, {&phone, &crowd}));
        }
    }
    ASSERT_EQ(readers_in_place(rig), READER_LIMIT);

    // A naive sender counts a successful send as delivered. Between its calls the attackers keep talking
    // and newcomers keep coming, from fresh addresses or from the phone system's own.
    PeerCrowd churn(rig.tcp_port());
    int sent = 1;
    for (int call = 1; call <= CALLS; ++call) {
        const QByteArray record = marked_record(call);
        EXPECT_EQ(::send(phone.fd(0), record.constData(), static_cast<std::size_t>(record.size()), MSG_NOSIGNAL),
                  record.size());
        ++sent;
        crowd.trickle();
        for (int k = 0; k < NEWCOMERS_PER_CALL; ++k) {
            const std::string from =
                from_phone_address ? std::string(phone_address) : "127.0.1." + std::to_string(call * 10 + k);
            ASSERT_TRUE(churn.open(1, 5s, from.c_str(), ROUTINE_LINE));
            ASSERT_TRUE(all_taken(rig, {&phone, &crowd, &churn})) << "call " << call << ", newcomer " << k;
        }
        // The pause that ends the call's payload.
        std::this_thread::sleep_for(1100ms);
    }

    ASSERT_TRUE(wait_until([&] { return rig.database->count() == sent; }, 10s))
        << rig.database->count() << " of " << sent << " calls stored";
    EXPECT_FALSE(phone.closed(0));
    std::set<QString> markers;
    for (const StoredRow& row : rig.database->fetch_all()) {
        EXPECT_EQ(row.text(QStringLiteral("source_ip")), QStringLiteral("127.0.0.2 (TCP)"));
        markers.insert(row.text(QStringLiteral("raw_message")));
    }
    EXPECT_EQ(static_cast<int>(markers.size()), sent) << "each call is an event of its own";
    const auto replaced = [&] {
        return rig.log.messages(QStringLiteral("INFO")).filter(QStringLiteral("closed to make room"));
    };
    EXPECT_TRUE(wait_until([&] { return testing::connections_reported(replaced()) == CALLS * NEWCOMERS_PER_CALL; }, 5s))
        << testing::connections_reported(replaced());
    EXPECT_LE(replaced().size(), CALLS * 2 + 2) << "at most one record a second";
    EXPECT_TRUE(rig.log.messages(QStringLiteral("WARNING")).filter(QStringLiteral("TCP connection")).isEmpty());
}

INSTANTIATE_TEST_SUITE_P(Sources, TcpEvictionAttack, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? std::string("FromThePhoneSystemsAddress")
                                               : std::string("FromSixtyTwoAddresses");
                         });

TEST(TcpFaults, ARecordSentAfterItsConnectionWasReplacedIsStillRead)
{
    IntakeRig rig(limited_readers());
    ASSERT_TRUE(rig.start());
    PeerCrowd crowd(rig.tcp_port());
    while (crowd.size() < READER_LIMIT) {
        ASSERT_TRUE(crowd.open(8, 5s, "127.0.0.5"));
        ASSERT_TRUE(all_taken(rig, {&crowd}));
    }
    // A sender that connects for one record, and whose connection is replaced before the record comes.
    PeerCrowd sender(rig.tcp_port());
    ASSERT_TRUE(sender.open(1, 5s, "127.0.0.5", "<14>"));
    ASSERT_TRUE(all_taken(rig, {&crowd, &sender}));
    PeerCrowd newcomer(rig.tcp_port());
    ASSERT_TRUE(newcomer.open(1, 5s, "127.0.0.5"));
    ASSERT_TRUE(wait_until([&] { return sender.closed(0); }, 5s)) << "the youngest makes room";

    const QByteArray record = RECORD + '\n';
    ASSERT_EQ(::send(sender.fd(0), record.constData(), static_cast<std::size_t>(record.size()), MSG_NOSIGNAL),
              record.size());
    ASSERT_TRUE(wait_until([&] { return rig.database->count() == 1; }, 10s));
    EXPECT_TRUE(
        rig.database->fetch_all().at(0).text(QStringLiteral("raw_message")).contains(QString::fromLatin1(RECORD)));
    EXPECT_FALSE(newcomer.closed(0));
    // The drain ends by itself, with the sender still connected.
    EXPECT_TRUE(wait_until([&] { return readers_in_place(rig) == rig.listeners->shared()->tcp_readers; }, 10s));
}

TEST(TcpFaults, RecordAcrossTheHandoverMarkIsRecognisedWhole)
{
    constexpr auto MARK = static_cast<qsizetype>(SyslogListeners::TCP_HANDOVER_BYTES);
    QByteArray stream;
    int line = 0;
    const auto routine = [&] { return "<13>routine status line " + QByteArray::number(++line) + " of the switch\n"; };
    // The mark falls inside the record's first word; routine lines without a pause before and after it.
    while (stream.size() + 60 < MARK - 4)
        stream += routine();
    stream += QByteArray(MARK - 4 - stream.size() - 1, 'x') + '\n';
    stream += RECORD + '\n';
    while (stream.size() < MARK + 300 * 1024)
        stream += routine();

    IntakeRig rig;
    ASSERT_TRUE(rig.start());
    testing::TcpSender sender(rig.tcp_port());
    ASSERT_TRUE(sender.send(stream));
    sender.close();
    ASSERT_TRUE(
        wait_until([&] { return rig.database->count() == 1 && rig.listeners->shared()->tcp_readers == 0; }, 20s));
    ASSERT_TRUE(rig.intake->wait_idle(30000));
    ASSERT_EQ(rig.database->count(), 1);
    const QString raw = rig.database->fetch_all().at(0).text(QStringLiteral("raw_message"));
    EXPECT_TRUE(raw.contains(QString::fromLatin1(RECORD)));
    // The line without a header belongs to the record before it; the next header starts the next payload.
    EXPECT_TRUE(raw.endsWith(QString::fromLatin1(RECORD))) << "the payload ends at a line break";
    EXPECT_TRUE(raw.startsWith(QStringLiteral("<13>routine status line "))) << raw.left(80).toStdString();
    EXPECT_GE(rig.pipeline->discarded_messages(), 1) << "the rest went on as the next payload";
}

// A phone system's syslog line for one call, with its own marker.
QByteArray syslog_call(int marker)
{
    return "<10>" + marked_record(marker) + "\n";
}

TEST(TcpFaults, FourThousandNinetySixIdleConnectionsAreAllHeldWithoutAThreadEachAndTheLastIsStillReadPromptly)
{
    constexpr int HELD = SyslogListeners::MAX_TCP_READERS;
    constexpr int WAVE = 128; // the smallest listen backlog the system allows (checked below)
    // Both ends of every connection are this process's descriptors.
    const long long files = net::raise_open_file_limit();
    if (files >= 0 && files < 2 * HELD + 256)
        GTEST_SKIP() << "the open-file limit is " << files;
    ASSERT_GE(net::max_listen_backlog(), WAVE);
    IntakeRig rig;
    ASSERT_TRUE(rig.start());
    ASSERT_TRUE(
        wait_until([] { return threads_named("listen_udp") == listener_internals::udp_receiving_threads(); }, 5s));
    const int threads_before = process_threads();

    PeerCrowd crowd(rig.tcp_port());
    while (crowd.size() < HELD) {
        ASSERT_TRUE(crowd.open(std::min(WAVE, HELD - crowd.size()), 5s, "127.0.0.1", ROUTINE_LINE));
        ASSERT_TRUE(all_taken(rig, {&crowd})) << crowd.size() << " opened, " << crowd.closed() << " closed";
    }
    EXPECT_EQ(rig.listeners->shared()->tcp_readers.load(), HELD);
    EXPECT_EQ(crowd.closed(), 0);
    EXPECT_LE(process_threads(), threads_before + 2) << "no thread per connection";
    ASSERT_TRUE(wait_until([&] { return rig.pipeline->discarded_messages() == HELD; }, 10s))
        << rig.pipeline->discarded_messages() << " routine lines handed over";

    // A call on the youngest connection, while every other one stays open and quiet.
    const QByteArray call = syslog_call(4096);
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_EQ(::send(crowd.fd(HELD - 1), call.constData(), static_cast<std::size_t>(call.size()), MSG_NOSIGNAL),
              call.size());
    ASSERT_TRUE(wait_until([&] { return rig.database->count() == 1; }, 5s));
    const auto stored_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent).count();
    RecordProperty("stored_ms", static_cast<int>(stored_ms));
    // The one-second pause that ends the payload is part of it.
    std::printf("a call on the last of %d held connections stored after %lld ms\n", HELD,
                static_cast<long long>(stored_ms));
    EXPECT_TRUE(rig.database->fetch_all()
                    .at(0)
                    .text(QStringLiteral("raw_message"))
                    .contains(QString::fromLatin1(marked_record(4096))));

    // One more: the table is full, and the youngest that may go (not the one that delivered the call) goes.
    PeerCrowd newcomer(rig.tcp_port());
    ASSERT_TRUE(newcomer.open(1, 5s, "127.0.0.2", ROUTINE_LINE));
    ASSERT_TRUE(wait_until([&] { return crowd.closed() == 1; }, 5s)) << crowd.closed();
    EXPECT_TRUE(crowd.closed(HELD - 2));
    EXPECT_FALSE(crowd.closed(HELD - 1));
    EXPECT_FALSE(newcomer.closed(0));
    EXPECT_EQ(readers_in_place(rig), HELD);
}

TEST(TcpFaults, AConnectionWaitingForQueueRoomHoldsBackNoRecordOnAnother)
{
    constexpr std::size_t QUEUE_BYTES = 1024 * 1024;
    constexpr qsizetype STREAM_BYTES = 32 * 1024 * 1024;
    // The large lane's classifier is kept on the flood's payloads until released, so its lane fills.
    std::mutex mutex;
    std::condition_variable released;
    bool held = true;
    std::atomic<long long> flood_examined{0};
    IntakeRig rig({}, 0, 60s, QUEUE_BYTES);
    rig.pipeline->set_examine_hook([&](QByteArrayView payload) {
        const std::string_view text(payload.data(), static_cast<std::size_t>(payload.size()));
        if (text.find("Dialled:911") != std::string_view::npos)
            return;
        flood_examined += payload.size();
        if (text.find("flood#") == std::string_view::npos)
            return;
        std::unique_lock lock(mutex);
        released.wait(lock, [&] { return !held; });
    });
    ASSERT_TRUE(rig.start());

    QByteArray stream;
    stream.reserve(STREAM_BYTES + 32);
    for (int unit = 0; stream.size() < STREAM_BYTES; ++unit)
        stream += "flood#" + QByteArray::number(unit).rightJustified(8, '0') + ' ';
    stream.truncate(STREAM_BYTES);
    testing::TcpSender flood(rig.tcp_port());
    ASSERT_TRUE(flood.connected());
    std::atomic<long long> flood_sent{0};
    std::jthread flooding([&] {
        constexpr qsizetype CHUNK = 64 * 1024;
        for (qsizetype at = 0; at < stream.size(); at += CHUNK) {
            if (!flood.send(stream.mid(at, CHUNK)))
                return;
            flood_sent += std::min(CHUNK, stream.size() - at);
        }
    });
    // The flood's sender stops once the queue and the socket buffers are full.
    long long before = -1;
    ASSERT_TRUE(wait_until(
        [&] {
            const long long now = flood_sent.load();
            const bool still = now == before;
            before = now;
            std::this_thread::sleep_for(200ms);
            return still && flood_examined > 0;
        },
        10s));

    testing::TcpSender caller(rig.tcp_port());
    const QByteArray call = syslog_call(7);
    ASSERT_TRUE(caller.send(call));
    EXPECT_TRUE(wait_until([&] { return rig.database->count() == 1; }, 5s)) << "the call waited behind the flood";
    EXPECT_LT(flood_sent.load(), STREAM_BYTES) << "the flood's connection was read on while the queue was full";
    EXPECT_EQ(rig.listeners->shared()->tcp_readers.load(), 2);

    {
        std::lock_guard lock(mutex);
        held = false;
    }
    released.notify_all();
    flooding.join();
    ASSERT_EQ(flood_sent.load(), STREAM_BYTES);
    flood.close();
    caller.close();
    ASSERT_TRUE(wait_until([&] { return rig.listeners->shared()->tcp_readers == 0; }, 20s));
    ASSERT_TRUE(rig.intake->wait_idle(30000));
    EXPECT_EQ(flood_examined.load(), STREAM_BYTES) << "every byte of the flood was handed over";
    EXPECT_EQ(rig.intake->refused_payloads(), 0);
    EXPECT_EQ(rig.database->count(), 1);
}

TEST(TcpFaults, RecordsWrittenInOneBurstAreEachAnEventOfTheirOwn)
{
    IntakeRig rig;
    ASSERT_TRUE(rig.start());
    testing::TcpSender sender(rig.tcp_port());
    ASSERT_TRUE(
        sender.send(syslog_call(1) + syslog_call(2) + "<13>routine status line of the switch\n" + syslog_call(3)));
    ASSERT_TRUE(wait_until([&] { return rig.database->count() == 3; }, 5s)) << rig.database->count();
    ASSERT_TRUE(rig.intake->wait_idle(5000));
    EXPECT_EQ(rig.database->count(), 3);
    std::set<QString> raw;
    for (const StoredRow& row : rig.database->fetch_all()) {
        EXPECT_EQ(row.text(QStringLiteral("raw_message")).count(QStringLiteral("Dialled:911")), 1);
        raw.insert(row.text(QStringLiteral("raw_message")));
    }
    EXPECT_EQ(raw.size(), 3u);
    EXPECT_EQ(rig.pipeline->discarded_messages(), 1) << "the routine line went its own way";
}

// The readers held up, as a stalled machine holds them, while calls keep coming on one connection: each
// call is still an event of its own, dated by the kernel, not by the read that came after the stall.
TEST(TcpFaults, CallsThatArriveWhileTheReaderIsHeldUpStayApartAndKeepTheirTime)
{
    constexpr int CALLS = 5;
    std::mutex mutex;
    std::condition_variable released;
    bool held = false;
    ListenerTimings timings;
    timings.before_receive = [&] {
        std::unique_lock lock(mutex);
        released.wait(lock, [&] { return !held; });
    };
    IntakeRig rig(timings);
    ASSERT_TRUE(rig.start());
    testing::TcpSender sender(rig.tcp_port());
    ASSERT_TRUE(sender.connected());
    ASSERT_TRUE(wait_until([&] { return rig.listeners->shared()->tcp_readers == 1; }, 5s));
    {
        std::lock_guard lock(mutex);
        held = true; // the reader, waiting in its receive, is held after its next read
    }
    std::vector<qint64> sent_ms;
    for (int call = 0; call < CALLS; ++call) {
        if (call > 0)
            std::this_thread::sleep_for(1100ms);
        sent_ms.push_back(QDateTime::currentMSecsSinceEpoch());
        ASSERT_TRUE(sender.send(syslog_call(call)));
    }
    std::this_thread::sleep_for(1500ms);
    const qint64 released_ms = QDateTime::currentMSecsSinceEpoch();
    {
        std::lock_guard lock(mutex);
        held = false;
    }
    released.notify_all();

    ASSERT_TRUE(wait_until([&] { return rig.database->count() == CALLS; }, 10s)) << rig.database->count();
    ASSERT_TRUE(rig.intake->wait_idle(5000));
    EXPECT_EQ(rig.database->count(), CALLS);
    for (const StoredRow& row : rig.database->fetch_all()) {
        const QString raw = row.text(QStringLiteral("raw_message"));
        EXPECT_EQ(raw.count(QStringLiteral("Dialled:911")), 1) << raw.toStdString();
        // Shown to the second: no call is dated by the read after the stall.
        const qint64 shown =
            QDateTime::fromString(row.text(QStringLiteral("received_at")), QStringLiteral("yyyy-MM-dd hh:mm:ss AP"))
                .toMSecsSinceEpoch();
        SCOPED_TRACE(row.text(QStringLiteral("received_at")).toStdString());
        EXPECT_LT(shown, released_ms - 1000);
        EXPECT_GE(shown, sent_ms.front() - 1000);
    }
    sender.close();
}

// The listener's end of the loopback connection whose client end is `client`, among this process's
// descriptors; -1 when there is none.
int accepted_end_of(int client)
{
    sockaddr_in own{};
    socklen_t length = sizeof own;
    ::getsockname(client, reinterpret_cast<sockaddr*>(&own), &length);
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::atoi(entry.path().filename().c_str());
        sockaddr_in peer{};
        length = sizeof peer;
        if (fd != client && ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0 &&
            peer.sin_family == AF_INET && peer.sin_port == own.sin_port && peer.sin_addr.s_addr == own.sin_addr.s_addr)
            return fd;
    }
    return -1;
}

TEST(TcpFaults, EveryAcceptedConnectionProbesAVanishedPeerWithinAboutAMinute)
{
    IntakeRig rig;
    ASSERT_TRUE(rig.start());
    PeerCrowd peers(rig.tcp_port());
    ASSERT_TRUE(peers.open(2, 5s));
    ASSERT_TRUE(all_taken(rig, {&peers}));
    for (int k = 0; k < peers.size(); ++k) {
        SCOPED_TRACE(k);
        const int accepted = accepted_end_of(peers.fd(k));
        ASSERT_GE(accepted, 0);
        const auto option = [accepted](int level, int name) {
            int value = -1;
            socklen_t size = sizeof value;
            return ::getsockopt(accepted, level, name, &value, &size) == 0 ? value : -1;
        };
        EXPECT_EQ(option(SOL_SOCKET, SO_KEEPALIVE), 1);
        // First probe after 30 s of silence, then every 10 s, given up after 3: a minute in all.
        EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPIDLE), 30);
        EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPINTVL), 10);
        EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPCNT), 3);
    }
}

TEST(TcpFaults, TheListenBacklogIsTheSystemsLargestAndABurstOfConnectionsAllGetIn)
{
    IntakeRig rig;
    ASSERT_TRUE(rig.start());
    {
        // For a listening socket Linux reports its accept queue's bound in tcpi_sacked.
        ListenerShared& shared = *rig.listeners->shared();
        std::lock_guard lock(shared.socket_mutex);
        tcp_info info{};
        socklen_t size = sizeof info;
        ASSERT_EQ(::getsockopt(static_cast<int>(shared.tcp_sock), IPPROTO_TCP, TCP_INFO, &info, &size), 0);
        EXPECT_EQ(static_cast<int>(info.tcpi_sacked), net::max_listen_backlog());
        EXPECT_GE(info.tcpi_sacked, 128u);
    }
    // Fifty at once, as a busy relay or a reconnecting crowd opens them.
    PeerCrowd burst(rig.tcp_port());
    ASSERT_TRUE(burst.open(50, 5s));
    EXPECT_TRUE(all_taken(rig, {&burst}));
    EXPECT_EQ(burst.closed(), 0);
}

// Lowers the soft open-file limit and holds every descriptor left but `spare`, until released.
class DescriptorsExhausted
{
public:
    explicit DescriptorsExhausted(int spare)
    {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit low = saved_;
        low.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, 256);
        ::setrlimit(RLIMIT_NOFILE, &low);
        for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
            held_.push_back(fd);
        exhausted_ = errno == EMFILE && static_cast<int>(held_.size()) > spare;
        for (int k = 0; k < spare && !held_.empty(); ++k) {
            ::close(held_.back());
            held_.pop_back();
        }
    }
    ~DescriptorsExhausted() { release(); }
    DescriptorsExhausted(const DescriptorsExhausted&) = delete;
    DescriptorsExhausted& operator=(const DescriptorsExhausted&) = delete;
    bool exhausted() const { return exhausted_; }
    void release()
    {
        for (int fd : held_)
            ::close(fd);
        held_.clear();
        ::setrlimit(RLIMIT_NOFILE, &saved_);
    }

private:
    rlimit saved_{};
    std::vector<int> held_;
    bool exhausted_ = false;
};

TEST(TcpFaults, AcceptWithoutDescriptorsIsLoggedWaitedOutAndALaterRecordIsStored)
{
    constexpr int SPARE = 3;
    constexpr int CLIENTS = 8;
    IntakeRig rig(ListenerTimings{10s, 50ms, 100ms});
    ASSERT_TRUE(rig.start());
    // The clients' own sockets exist before the descriptors run out; the accepted ends use them up.
    std::vector<int> clients;
    for (int k = 0; k < CLIENTS; ++k)
        clients.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(rig.tcp_port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    {
        DescriptorsExhausted exhausted(SPARE);
        ASSERT_TRUE(exhausted.exhausted());
        for (int fd : clients)
            ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        // The readers take what is left; reading the log needs a descriptor too, so the test only holds
        // on here for several retries.
        ASSERT_TRUE(wait_until([&] { return rig.listeners->shared()->tcp_readers >= SPARE; }, 5s));
        std::this_thread::sleep_for(700ms);
        EXPECT_LT(rig.listeners->shared()->tcp_readers.load(), CLIENTS);
    }
    // (The acceptor's own time-out can fall inside the filling above, so the exact number of episodes
    // varies; how often each is logged is the limiter's test.)
    const QStringList warnings =
        rig.log.messages(QStringLiteral("WARNING")).filter(QStringLiteral("TCP accept failed"));
    ASSERT_FALSE(warnings.isEmpty());
    EXPECT_EQ(warnings.filter(QStringLiteral("TCP accept failed: Too many open files (error 24); ")).size(),
              warnings.size());

    // Every connection gets its reader now, the last one too.
    ASSERT_TRUE(wait_until([&] { return rig.listeners->shared()->tcp_readers == CLIENTS; }, 5s));
    ASSERT_EQ(::send(clients.back(), RECORD.constData(), static_cast<std::size_t>(RECORD.size()), MSG_NOSIGNAL),
              RECORD.size());
    for (int fd : clients)
        ::close(fd);
    ASSERT_TRUE(wait_until([&] { return rig.database->count() == 1; }, 10s));
    const QStringList recovered =
        rig.log.messages(QStringLiteral("INFO")).filter(QStringLiteral("TCP accept works again"));
    ASSERT_FALSE(recovered.isEmpty());
    EXPECT_LE(recovered.size(), warnings.size()) << "each episode starts logged";
    // The last one spans the held-on time: many retries, few records.
    EXPECT_GE(recovered.back().section(QLatin1Char(' '), 5, 5).toInt(), 4) << recovered.back().toStdString();
    EXPECT_TRUE(rig.log.messages(QStringLiteral("ERROR")).isEmpty()) << "the listener never ended";
    for (const auto& status : rig.statuses())
        EXPECT_TRUE(status.success) << status.text.toStdString();
}

TEST(TcpFaults, ListenerThatEndsIsReportedRedAndStartedAgainOnItsPort)
{
    IntakeRig rig(ListenerTimings{10s, 50ms, 100ms});
    ASSERT_TRUE(rig.start());
    const std::uint16_t port = rig.tcp_port();
    {
        // Something that is not a socket in the listener's place: its next accept fails for good.
        ListenerShared& shared = *rig.listeners->shared();
        std::lock_guard lock(shared.socket_mutex);
        const int not_a_socket = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        ASSERT_GE(::dup3(not_a_socket, static_cast<int>(shared.tcp_sock), O_CLOEXEC), 0);
        ::close(not_a_socket);
    }
    ASSERT_TRUE(wait_until([&] { return rig.statuses().size() == 4; }, 10s));
    const auto statuses = rig.statuses();
    const ListenerStatusMessage& failed = statuses[2];
    EXPECT_EQ(failed.protocol, QStringLiteral("TCP"));
    EXPECT_FALSE(failed.success);
    EXPECT_FALSE(failed.show_box);
    EXPECT_TRUE(
        failed.text.startsWith(QStringLiteral("TCP listener stopped (Socket operation on non-socket (error 88)")))
        << failed.text.toStdString();
    EXPECT_TRUE(statuses[3].success && statuses[3].protocol == QStringLiteral("TCP"));
    EXPECT_EQ(rig.log.messages(QStringLiteral("ERROR")),
              QStringList{QStringLiteral("TCP listener stopped unexpectedly; starting it again in 100 ms")});
    EXPECT_EQ(rig.tcp_port(), port);

    testing::TcpSender sender(port);
    ASSERT_TRUE(sender.send(RECORD));
    sender.close();
    EXPECT_TRUE(wait_until([&] { return rig.database->count() == 1; }, 10s));
}

TEST(TcpFaults, PortThatCannotBeBoundIsTriedAgainAndTurnsGreenOnceFree)
{
    // Both protocols' port held by someone else at start.
    const int tcp_holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int udp_holder = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(tcp_holder, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(tcp_holder, 1), 0);
    socklen_t length = sizeof address;
    ::getsockname(tcp_holder, reinterpret_cast<sockaddr*>(&address), &length);
    const std::uint16_t port = ntohs(address.sin_port);
    ASSERT_EQ(::bind(udp_holder, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);

    IntakeRig rig(ListenerTimings{300ms, 50ms, 100ms}, port);
    rig.listeners->start_udp();
    rig.listeners->start_tcp();
    ASSERT_TRUE(wait_until([&] { return rig.statuses().size() == 2; }, 5s));
    // Several retries go by with no further box and no further record.
    std::this_thread::sleep_for(1s);
    ::close(tcp_holder);
    ::close(udp_holder);
    ASSERT_TRUE(wait_until([&] { return rig.udp_port() == port && rig.tcp_port() == port; }, 5s));
    ASSERT_TRUE(wait_until([&] { return rig.statuses().size() == 4; }, 5s));

    const auto statuses = rig.statuses();
    for (std::size_t k = 0; k < statuses.size(); ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(statuses[k].success, k >= 2);
        EXPECT_EQ(statuses[k].show_box, true);
    }
    auto errors = rig.log.messages(QStringLiteral("ERROR"));
    errors.sort();
    EXPECT_EQ(errors, (QStringList{QStringLiteral("TCP listener failed"), QStringLiteral("UDP listener failed")}));
    EXPECT_EQ(
        rig.log.messages(QStringLiteral("INFO")).filter(QStringLiteral("bound its port after trying again")).size(), 2);

    ASSERT_TRUE(testing::send_udp(port, RECORD));
    testing::TcpSender sender(port);
    ASSERT_TRUE(sender.send("911 call from extension 305"));
    sender.close();
    EXPECT_TRUE(wait_until([&] { return rig.database->count() == 2; }, 10s));
}

} // namespace
} // namespace olvane
