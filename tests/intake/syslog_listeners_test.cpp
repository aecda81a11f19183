/*
 * Exercises the UDP and TCP syslog listeners over loopback sockets, from the bytes sent to the row
 * in the history database. A fixture chains listeners, intake queue, pipeline and database; a
 * payload ends either as a stored row or in the pipeline's count of discarded messages. The work
 * happens on other threads, so the tests poll those results, the listener statuses and the
 * captured log instead of expecting them at once. Tests that talk to the running listeners call
 * start() first, since the ports are known only then. Two tests bypass the listeners: one runs the
 * receive loop on its own socket, one checks arrival times with fixed clock readings.
 */
#include "intake/syslog_listeners.h"

#include "base/message_queue.h"
#include "history/history_database.h"
#include "intake/event_parsing.h"
#include "intake/intake_pipeline.h"
#include "intake/intake_queue.h"
#include "intake/listener_context.h"
#include "intake/udp_receiving.h"
#include "notify/notification_settings.h"
#include "platform/platform_socket.h"
#include "tests/support/connection_records.h"
#include "tests/support/log_capture.h"
#include "tests/support/syslog_sender.h"
#include "tests/support/temp_folder.h"
#include "tests/support/wait_until.h"

#include <QHostAddress>
#include <QTcpServer>
#include <QUdpSocket>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <set>
#include <thread>

namespace olvane {
namespace {

using namespace std::chrono_literals;
using testing::wait_until;

// The rule that makes room is tried on a table of this many; the program holds far more.
constexpr int READER_LIMIT = 64;

const QByteArray RECORD = "Emergency call blocked! Dialled:911 Usr:201:\"Front "
                          "Desk\" Extn:201:12:TDM:M1P2";

// Members are destroyed in reverse order of declaration, so the listeners go before the queue,
// pipeline and database they feed, and the folder outlives the database file in it. Keep that
// order when adding members.
class SyslogListenersTest : public ::testing::Test
{
protected:
    void TearDown() override
    {
        // The listeners stop before the queue, so none of them is still handing payloads to a
        // queue that has stopped. The dot calls the handle's own stop(), which also copes with a
        // test that never called start().
        listeners.stop();
        intake->stop();
    }

    // Starts both listeners and waits for their status messages.
    void start(std::uint16_t port = 0)
    {
        // Port 0 lets the system pick a free port, so tests running side by side do not collide;
        // udp_port() and tcp_port() tell what was picked.
        listeners = SyslogListenersHandle(intake, messages, port);
        listeners->start_udp();
        listeners->start_tcp();
        // Failed statuses count too: the port-in-use test relies on start() returning once both
        // listeners have reported, whatever they report.
        ASSERT_TRUE(wait_until([&] { return collect_statuses() >= 2; }, 5s));
    }

    // Called repeatedly while polling. Each call moves on what has arrived since the last one, so
    // the statuses gather in the member and the returned count is the total so far. Messages of
    // other kinds are dropped.
    std::size_t collect_statuses()
    {
        for (auto& message : messages->take_all())
            if (auto* status = std::get_if<ListenerStatusMessage>(&message))
                statuses.push_back(*status);
        return statuses.size();
    }

    std::uint16_t udp_port() const { return listeners->shared()->udp_port; }
    std::uint16_t tcp_port() const { return listeners->shared()->tcp_port; }

    // The newest row comes first: with two rows stored, the older one is rows()[1].
    std::vector<StoredRow> rows() { return database->fetch_all(); }

    // Owns the listeners so the test can rebuild them on another port.
    struct SyslogListenersHandle
    {
        // Leaves the pointer null until start() assigns a real handle, so operator-> must not be
        // used before that.
        SyslogListenersHandle() = default;
        SyslogListenersHandle(std::shared_ptr<IntakeQueue> intake, std::shared_ptr<MessageQueue> messages,
                              std::uint16_t port)
            : value(std::make_shared<SyslogListeners>(std::move(intake), std::move(messages), port, "127.0.0.1",
                                                      limited()))
        {
        }
        static ListenerTimings limited()
        {
            ListenerTimings timings;
            timings.tcp_reader_limit = READER_LIMIT;
            return timings;
        }
        SyslogListeners* operator->() const { return value.get(); }
        void stop()
        {
            // Null when the test never started the listeners. The pointer is kept after stopping,
            // so a test that stops them itself has stop() called on the same object again by
            // TearDown.
            if (value)
                value->stop();
        }
        std::shared_ptr<SyslogListeners> value;
    };

    testing::TempFolder folder;
    testing::LogCapture log;
    std::shared_ptr<HistoryDatabase> database =
        std::make_shared<HistoryDatabase>(folder.file(QStringLiteral("history.db")));
    std::shared_ptr<MessageQueue> messages = std::make_shared<MessageQueue>();
    std::shared_ptr<SettingsHolder> settings = std::make_shared<SettingsHolder>();
    std::shared_ptr<IntakePipeline> pipeline = std::make_shared<IntakePipeline>(
        database, messages, auto_send_in_effect(settings), IntakePipeline::AlertJobStarter{});
    std::shared_ptr<IntakeQueue> intake = IntakeQueue::create(pipeline);
    SyslogListenersHandle listeners;
    std::vector<ListenerStatusMessage> statuses;
};

TEST_F(SyslogListenersTest, BothListenersReportAndAUdpRecordBecomesAnEvent)
{
    start();
    for (const auto& status : statuses) {
        EXPECT_TRUE(status.success) << status.text.toStdString();
        EXPECT_EQ(status.text, QStringLiteral("Listening"));
    }
    ASSERT_TRUE(testing::send_udp(udp_port(), RECORD));
    ASSERT_TRUE(wait_until([&] { return rows().size() == 1; }, 5s));
    // The stored source is the sender's address with the protocol in brackets, which tells UDP
    // events from TCP ones.
    EXPECT_EQ(rows()[0].text(QStringLiteral("source_ip")), QStringLiteral("127.0.0.1 (UDP)"));
    EXPECT_EQ(rows()[0].text(QStringLiteral("user_name")), QStringLiteral("Front Desk"));
}

// A burst backs the socket up, so more than one thread receives it: each datagram is handled once, and
// none is lost or counted twice (the burst fits in the smallest receive buffer a system grants).
TEST_F(SyslogListenersTest, ABurstIsHandledOnceWhicheverThreadReceivesEachDatagram)
{
    start();
    // With every 16th datagram an emergency, k = 0, 16, ... 240 give 16 records and the other 240
    // are routine. The number appended to each record keeps the texts distinct, so none is dropped
    // as a duplicate of another.
    constexpr int DATAGRAMS = 256;
    constexpr int EVERY = 16;
    std::vector<QByteArray> payloads;
    for (int k = 0; k < DATAGRAMS; ++k)
        payloads.push_back(k % EVERY == 0 ? RECORD + " Call " + QByteArray::number(k)
                                          : "<134>Dec 21 05:00:00 pbx routine line number " + QByteArray::number(k));
    // One socket and a system call a datagram: faster than one thread takes them in.
    net::SocketError error;
    const net::SocketHandle sender = net::create_udp_socket(error);
    ASSERT_NE(sender, net::INVALID_SOCKET_HANDLE) << error.text;
    for (const QByteArray& payload : payloads)
        ASSERT_TRUE(
            net::send_to(sender, payload.constData(), std::size_t(payload.size()), "127.0.0.1", udp_port(), error))
            << error.text;
    net::close_socket(sender);
    // Each datagram ends in exactly one of the two counts, so their sum reaches 256 when all are
    // handled. The comparison is >= so that a datagram counted twice ends the wait and is caught
    // by the exact checks below.
    ASSERT_TRUE(wait_until(
        [&] { return pipeline->discarded_messages() + static_cast<long long>(rows().size()) >= DATAGRAMS; }, 20s));
    intake->wait_idle(5000);
    EXPECT_EQ(pipeline->discarded_messages(), DATAGRAMS - DATAGRAMS / EVERY);
    std::set<QString> texts;
    for (const StoredRow& row : rows())
        texts.insert(row.text(QStringLiteral("raw_message")));
    EXPECT_EQ(rows().size(), std::size_t(DATAGRAMS / EVERY));
    // The row count alone would miss one record lost while another is stored twice: that is still
    // 16 rows, but only 15 distinct texts.
    EXPECT_EQ(texts.size(), std::size_t(DATAGRAMS / EVERY));
}

// The socket is bound as the listener binds it, but nothing reads it yet, as in a stopped process: what
// waited in it keeps the time it came, for the time shown and for the duplicate window.
TEST_F(SyslogListenersTest, DatagramsReadLateKeepTheirArrivalForTheTimeShownAndTheDuplicateWindow)
{
#ifdef _WIN32
    GTEST_SKIP() << "Windows gives no receive time: datagrams are timed when they are read";
#endif
    net::SocketError error;
    const net::SocketHandle socket = net::create_udp_socket(error);
    ASSERT_NE(socket, net::INVALID_SOCKET_HANDLE) << error.text;
    // Asked for before the bind, so no datagram can reach the socket before stamping has been
    // requested.
    ASSERT_TRUE(net::request_receive_timestamps(socket));
    ASSERT_TRUE(net::bind_ipv4(socket, "127.0.0.1", 0, error)) << error.text;
    ASSERT_TRUE(net::set_receive_timeout(socket, 1.0, error)) << error.text;
    const std::uint16_t port = net::local_port(socket);
    // The first socket that asks turns stamping on for the system a moment later (Linux defers it).
    std::this_thread::sleep_for(100ms);

    // Taken before the send, so the arrival can be slightly later but not earlier. The check of
    // the shown time allows for that.
    const QDateTime first_sent = QDateTime::currentDateTime();
    ASSERT_TRUE(testing::send_udp(port, RECORD));
    // Past the duplicate window: the same record again is a new event, though both are read together.
    std::this_thread::sleep_for(8500ms);
    ASSERT_TRUE(testing::send_udp(port, RECORD));
    // Reading starts about nine seconds after the first send. A time taken at the read would
    // therefore miss the two seconds accepted below by a wide margin.
    std::this_thread::sleep_for(500ms);

    auto shared = std::make_shared<ListenerShared>();
    const listener_internals::ListenerContext context{intake, messages, shared, port, "127.0.0.1", {}};
    std::thread receiving([&] { listener_internals::receive_datagrams(context, socket); });
    // The result is only kept here and asserted after the join: leaving the test with the thread
    // still joinable would end the whole process.
    const bool stored = wait_until([&] { return rows().size() == 2; }, 5s);
    // The flag is cleared before the shutdown, so a receiver woken by it finds that it should
    // stop. The socket is closed only after the join, since its descriptor could otherwise be
    // reused while the thread still reads from it.
    shared->running = false;
    net::shutdown_socket(socket);
    receiving.join();
    net::close_socket(socket);
    ASSERT_TRUE(stored) << rows().size() << " stored; " << log.text().toStdString();

    const QString shown = rows()[1].text(QStringLiteral("received_at"));
    // The time is shown to the second, so a send at 10:00:00.990 that arrives at 10:00:01.005 is
    // shown as one second later. Both seconds are right.
    EXPECT_TRUE(shown == format_received_at(first_sent) || shown == format_received_at(first_sent.addSecs(1)))
        << shown.toStdString() << ", sent at " << format_received_at(first_sent).toStdString();
    EXPECT_TRUE(log.messages(QStringLiteral("INFO")).filter(QStringLiteral("Duplicate")).isEmpty());
}

TEST(ArrivalFromStamp, LiesAsFarBeforeNowOnTheSteadyClockAsTheStampOnTheWallClock)
{
    const ClockReading now{1'700'000'000'123'456'789, 5000.0};
    // 19.4 s before the reading: the wall clock gives 1,699,999,980.723 s, cut to whole
    // milliseconds, and the steady clock gives 4980.6 s.
    const Arrival earlier = arrival_from_stamp(now.wall_ns - 19'400'000'000, now);
    EXPECT_EQ(earlier.wall_ms, 1'699'999'980'723);
    EXPECT_DOUBLE_EQ(earlier.monotonic, 5000.0 - 19.4);
    // The wall clock set back since the datagram came: it counts as just now, never as later.
    const Arrival ahead = arrival_from_stamp(now.wall_ns + 3'000'000'000, now);
    EXPECT_EQ(ahead.wall_ms, 1'700'000'000'123);
    EXPECT_DOUBLE_EQ(ahead.monotonic, 5000.0);
}

TEST_F(SyslogListenersTest, TcpPayloadEndsAtAOneSecondPauseOrAtTheClose)
{
    start();
    testing::TcpSender kept_open(tcp_port());
    ASSERT_TRUE(kept_open.connected());
    // Two writes half a second apart are one payload, handled after the pause.
    ASSERT_TRUE(kept_open.send("first part 911 call from extension 201 "));
    std::this_thread::sleep_for(500ms);
    ASSERT_TRUE(kept_open.send("second part"));
    ASSERT_TRUE(wait_until([&] { return rows().size() == 1; }, 5s));
    // If the half-second gap had split the payload, the first part would still be stored, because
    // it holds "911 call" by itself. Only the full text shows that the two writes were joined.
    EXPECT_EQ(rows()[0].text(QStringLiteral("raw_message")),
              QStringLiteral("first part 911 call from extension 201 second part"));
    EXPECT_EQ(rows()[0].text(QStringLiteral("source_ip")), QStringLiteral("127.0.0.1 (TCP)"));

    testing::TcpSender closing(tcp_port());
    ASSERT_TRUE(closing.send("Emergency at extension 305"));
    closing.close();
    ASSERT_TRUE(wait_until([&] { return rows().size() == 2; }, 5s));
}

TEST_F(SyslogListenersTest, PortInUseReportsEachListenerOnceWithTheFirewallEnding)
{
    // A free UDP port whose TCP twin is free too: tests beside this one may hold thousands of ports.
    QUdpSocket udp_holder;
    QTcpServer tcp_holder;
    std::uint16_t port = 0;
    // The system picks a free UDP port, then the same number is tried for TCP. If that is taken,
    // the UDP socket is closed and another number is tried, up to 20 times. On success both
    // holders stay open for the rest of the test, which keeps the port busy.
    for (int attempt = 0; attempt < 20 && port == 0; ++attempt) {
        udp_holder.close();
        ASSERT_TRUE(udp_holder.bind(QHostAddress::LocalHost, 0));
        if (tcp_holder.listen(QHostAddress::LocalHost, udp_holder.localPort()))
            port = udp_holder.localPort();
    }
    ASSERT_NE(port, 0);

    start(port);
    ASSERT_EQ(statuses.size(), 2u);
    for (const auto& status : statuses) {
        EXPECT_FALSE(status.success);
        EXPECT_TRUE(
            status.text.startsWith(QStringLiteral("Unable to listen on %1 port %2: ").arg(status.protocol).arg(port)))
            << status.text.toStdString();
        EXPECT_TRUE(status.text.endsWith(QStringLiteral("\n\nConfirm Windows Defender Firewall allows inbound "
                                                        "TCP and UDP port %1.")
                                             .arg(port)));
    }
    auto errors = log.messages(QStringLiteral("ERROR"));
    // The two listeners may log in either order, so the list is sorted before it is compared.
    errors.sort();
    EXPECT_EQ(errors, (QStringList{QStringLiteral("TCP listener failed"), QStringLiteral("UDP listener failed")}));
    EXPECT_EQ(log.text().count(QStringLiteral("\nAddress already in use (error %1)\n").arg(EADDRINUSE)), 2)
        << log.text().toStdString();
}

TEST_F(SyslogListenersTest, NewConnectionTakesTheYoungestReadersPlaceAndAnEmergencySenderStays)
{
    start();
    // A sender that has delivered an emergency record keeps its connection open and goes quiet.
    testing::TcpSender sender(tcp_port());
    ASSERT_TRUE(sender.send(RECORD));
    ASSERT_TRUE(wait_until([&] { return rows().size() == 1; }, 5s));
    std::vector<std::unique_ptr<testing::TcpSender>> held;
    // Starts at 1 because the emergency sender already holds one reader: 63 more fill the table of
    // 64. Waiting for the count after each connection makes the order in held the order of age,
    // with the youngest last.
    for (int i = 1; i < READER_LIMIT; ++i) {
        held.push_back(std::make_unique<testing::TcpSender>(tcp_port()));
        ASSERT_TRUE(held.back()->connected());
        ASSERT_TRUE(wait_until([&] { return listeners->shared()->tcp_readers == i + 1; }, 5s));
    }

    // Each newcomer delivers an emergency record, stays, and replaces the youngest of the others.
    std::vector<std::unique_ptr<testing::TcpSender>> newcomers;
    for (int k = 0; k < 3; ++k) {
        newcomers.push_back(std::make_unique<testing::TcpSender>(tcp_port()));
        // Users 300, 301 and 302 keep the three records distinct, so each becomes a row.
        ASSERT_TRUE(newcomers.back()->send("Emergency call blocked! Dialled:911 Usr:30" + QByteArray::number(k) +
                                           ":\"Lobby\""));
        // Waiting for the row matters for the next round: by then this newcomer has delivered an
        // emergency and is passed over, although it is the youngest connection.
        ASSERT_TRUE(wait_until([&] { return rows().size() == static_cast<std::size_t>(2 + k); }, 5s));
        // With 63 connections in held, the rounds expect indexes 62, 61 and 60 to be closed, from
        // the youngest backwards.
        EXPECT_TRUE(held[held.size() - 1 - static_cast<std::size_t>(k)]->wait_closed_by_peer(3000)) << k;
    }
    // One log line can stand for several replacements, so the connections reported are added up
    // instead of counting lines. The zero bytes fit because the held connections never sent
    // anything.
    EXPECT_EQ(testing::connections_reported(log.messages(QStringLiteral("INFO"))
                                                .filter(QStringLiteral("TCP connection from 127.0.0.1 closed to make "
                                                                       "room for a new connection from 127.0.0.1 (0 "
                                                                       "bytes in the last 10 seconds)"))),
              3)
        << log.text().toStdString();
    ASSERT_TRUE(sender.send("911 call again from extension 201"));
    // Five rows: the sender's first record, three from the newcomers and this last one over the
    // connection that was kept.
    EXPECT_TRUE(wait_until([&] { return rows().size() == 5; }, 5s)) << "the sender was not replaced";
    for (const auto& newcomer : newcomers)
        EXPECT_FALSE(newcomer->wait_closed_by_peer(0));
}

TEST_F(SyslogListenersTest, WhenEveryReaderSendsRoutineRecordsANewConnectionTakesThePlaceOfTheYoungest)
{
    start();
    std::vector<std::unique_ptr<testing::TcpSender>> held;
    for (int i = 0; i < READER_LIMIT; ++i) {
        held.push_back(std::make_unique<testing::TcpSender>(tcp_port()));
        ASSERT_TRUE(held.back()->send("<13>routine status line " + QByteArray::number(i)));
        ASSERT_TRUE(wait_until([&] { return listeners->shared()->tcp_readers == i + 1; }, 5s));
    }
    // Every line must be handed over before the newcomer comes, so that all 64 readers are in the
    // same state and only age decides which one goes.
    ASSERT_TRUE(wait_until([&] { return pipeline->discarded_messages() == READER_LIMIT; }, 10s));

    testing::TcpSender extra(tcp_port());
    ASSERT_TRUE(extra.send(RECORD));
    EXPECT_TRUE(held.back()->wait_closed_by_peer(3000));
    ASSERT_TRUE(wait_until([&] { return rows().size() == 1; }, 5s));
    EXPECT_FALSE(extra.wait_closed_by_peer(0));
    // Runs over all but the last, which is the one replaced; a zero wait only looks at whether the
    // connection is closed by now.
    for (int i = 0; i + 1 < READER_LIMIT; ++i)
        EXPECT_FALSE(held[static_cast<std::size_t>(i)]->wait_closed_by_peer(0)) << i;
    EXPECT_EQ(log.messages(QStringLiteral("INFO"))
                  .filter(QStringLiteral("TCP connection from 127.0.0.1 closed to make room for a new connection"))
                  .size(),
              1);
    EXPECT_TRUE(log.messages(QStringLiteral("WARNING")).filter(QStringLiteral("TCP connection")).isEmpty())
        << log.text().toStdString();

    // UDP goes on while the readers are full.
    ASSERT_TRUE(testing::send_udp(udp_port(), "911 call from extension 409"));
    EXPECT_TRUE(wait_until([&] { return rows().size() == 2; }, 5s));
}

TEST_F(SyslogListenersTest, StopWakesBothListenersAndReleasesThePorts)
{
    start();
    // Copied while the listeners run, because the numbers are needed after they have stopped.
    const std::uint16_t udp = udp_port();
    const std::uint16_t tcp = tcp_port();
    listeners.stop();
    QUdpSocket udp_again;
    QTcpServer tcp_again;
    // The bind itself is the condition, so it is tried again until the port is free or three
    // seconds have passed.
    EXPECT_TRUE(wait_until([&] { return udp_again.bind(QHostAddress::LocalHost, udp); }, 3s));
    EXPECT_TRUE(wait_until([&] { return tcp_again.listen(QHostAddress::LocalHost, tcp); }, 3s));
}

} // namespace
} // namespace olvane
