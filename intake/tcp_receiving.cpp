#include "intake/tcp_receiving.h"

#include "base/diagnostic_log.h"
#include "intake/intake_queue.h"
#include "intake/tcp_readers.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <functional>
#include <map>
#include <set>
#include <utility>
#include <vector>

namespace olvane::listener_internals {
namespace {

// Ready connections taken from the watch at once; the rest are given on the next turn.
constexpr std::size_t READY_PER_TURN = 256;
// How often a hand-over that found the intake queue full is offered again.
constexpr int FULL_QUEUE_RETRY_MS = 10;
// How often the drains of replaced connections are looked at while one goes on, and otherwise.
constexpr auto DRAIN_CHECK_WHILE_DRAINING = std::chrono::milliseconds(100);
constexpr auto DRAIN_CHECK = std::chrono::seconds(1);

class TcpReading
{
public:
    explicit TcpReading(const ListenerContext& context) : context_(context), buffer_(RECEIVE_BYTES) {}

    // Reads until shutdown. Throws only what the loop itself could not handle (memory short); the
    // connections stay, and the next call goes on with them on a new watch.
    void run()
    {
        net::ReadinessWatch watch;
        net::SocketError failure;
        // Descriptors or memory short: the connections wait in their sockets meanwhile.
        if (!watch.open(failure)) {
            wait_out(context_, WHAT, failure, failures_);
            return;
        }
        recovered(WHAT, failures_);
        watch_ = &watch;
        struct Detach
        {
            TcpReading& reading;
            ~Detach()
            {
                reading.context_.shared->tcp_arrivals.attach(nullptr);
                reading.watch_ = nullptr;
                for (auto& [id, connection] : reading.connections_)
                    connection.watched = false;
            }
        } detach{*this};
        context_.shared->tcp_arrivals.attach(&watch);
        for (auto& [id, connection] : connections_)
            if (!connection.ended && connection.waiting.empty())
                start_watching(connection);

        std::vector<std::uint64_t> ready;
        while (context_.running()) {
            for (TcpArrivals::Connection& arrived : context_.shared->tcp_arrivals.take())
                adopt(std::move(arrived));
            if (!watch.wait(wait_ms(), READY_PER_TURN, ready, failure)) {
                // Only a broken watch fails here; a new one is made.
                wait_out(context_, WHAT, failure, failures_);
                return;
            }
            if (!context_.running())
                break;
            for (const std::uint64_t id : ready) {
                const auto found = connections_.find(id);
                if (found != connections_.end() && found->second.watched)
                    read_once(found->second);
            }
            offer_held_back();
            end_pauses();
            end_drains();
        }
    }

    // The program's end: what every connection holds is handed over (waiting for room, as nothing else
    // needs this thread now), and each is closed.
    void finish_all()
    {
        for (TcpArrivals::Connection& arrived : context_.shared->tcp_arrivals.close()) {
            context_.shared->tcp_reader_table.remove(arrived.id);
            --context_.shared->tcp_readers;
            net::close_socket(arrived.socket);
        }
        while (!connections_.empty()) {
            Connection& connection = connections_.begin()->second;
            if (!connection.pending.isEmpty())
                add_pending(connection, connection.pending.size());
            context_.intake->offer_waiting(connection.waiting);
            finish(connection);
        }
    }

private:
    struct Connection
    {
        net::SocketHandle socket = net::INVALID_SOCKET_HANDLE;
        QString peer;
        std::uint64_t id = 0;
        QByteArray pending;
        // When the pending data's last byte came: the payload's arrival.
        Arrival last_byte_at;
        // What the intake queue had no room for yet; the connection is not read while it holds any.
        IntakeQueue::StreamHandover waiting;
        bool watched = false;
        bool ended = false;
        // When the pending bytes are handed over for the pause after them (steady seconds; 0: none).
        double pause_ends = 0.0;
    };

    int wait_ms() const
    {
        double wait = RECEIVE_TIMEOUT_SECONDS;
        if (!pause_ends_.empty())
            wait = std::min(wait, pause_ends_.begin()->first - monotonic_seconds());
        int milliseconds = static_cast<int>(std::ceil(std::max(wait, 0.0) * 1000.0));
        if (!held_back_.empty())
            milliseconds = std::min(milliseconds, FULL_QUEUE_RETRY_MS);
        if (draining_)
            milliseconds = std::min(milliseconds, static_cast<int>(DRAIN_CHECK_WHILE_DRAINING.count()));
        return milliseconds;
    }

    void adopt(TcpArrivals::Connection arrived)
    {
        Connection connection;
        connection.socket = arrived.socket;
        connection.peer = std::move(arrived.peer);
        connection.id = arrived.id;
        Connection& added = connections_.emplace(arrived.id, std::move(connection)).first->second;
        net::SocketError failure;
        if (!start_watching(added, &failure)) {
            DiagnosticLog::instance().warning(
                QStringLiteral("TCP connection from %1 closed: its reader could not start "
                               "(%2)")
                    .arg(added.peer, error_details(failure)));
            finish(added);
        }
    }

    bool start_watching(Connection& connection, net::SocketError* failure = nullptr)
    {
        net::SocketError ignored;
        connection.watched = watch_->add(connection.socket, connection.id, failure ? *failure : ignored);
        return connection.watched;
    }

    void stop_watching(Connection& connection)
    {
        if (connection.watched)
            watch_->remove(connection.socket);
        connection.watched = false;
    }

    void set_pause_end(Connection& connection, double at)
    {
        if (connection.pause_ends > 0.0)
            pause_ends_.erase({connection.pause_ends, connection.id});
        connection.pause_ends = at;
        if (at > 0.0)
            pause_ends_.insert({at, connection.id});
    }

    // The pause timer follows the pending bytes, except while the connection waits for queue room or is over.
    void time_pending(Connection& connection)
    {
        const bool timed = !connection.pending.isEmpty() && !connection.ended && connection.waiting.empty();
        set_pause_end(connection, timed ? connection.last_byte_at.monotonic + RECEIVE_TIMEOUT_SECONDS : 0.0);
    }

    // Cuts the first `length` pending bytes into their records and adds them to what waits for the queue.
    void add_pending(Connection& connection, qsizetype length)
    {
        QByteArray payload;
        if (length >= connection.pending.size()) {
            payload = std::move(connection.pending);
            connection.pending = QByteArray();
        } else {
            // Copies, so neither part keeps the grown buffer alive.
            payload = connection.pending.left(length);
            connection.pending = connection.pending.mid(length);
        }
        const std::vector<std::size_t> starts =
            syslog_record_starts(payload.constData(), static_cast<std::size_t>(payload.size()));
        // A connection that delivers emergency records keeps its place against newcomers.
        std::function<void()> recognised = [shared = context_.shared, clock = context_.timings.clock,
                                            id = connection.id] {
            shared->tcp_reader_table.recognised(id, clock ? clock() : Clock::now());
        };
        context_.intake->add_records(connection.waiting, std::move(payload), starts, connection.peer,
                                     QStringLiteral("TCP"), connection.last_byte_at, recognised);
    }

    // Hands the bytes over; what the queue has no room for holds the connection back from reading.
    void hand_over(Connection& connection, qsizetype length)
    {
        add_pending(connection, length);
        if (!context_.intake->offer_now(connection.waiting)) {
            stop_watching(connection);
            held_back_.insert(connection.id);
        }
        time_pending(connection);
    }

    void read_once(Connection& connection)
    {
        if (context_.timings.before_receive)
            context_.timings.before_receive();
        std::size_t received = 0;
        std::int64_t kernel_wall_ns = 0;
        net::SocketError failure;
        const net::IoStatus status =
            net::receive_stamped(connection.socket, buffer_.data(), buffer_.size(), received, kernel_wall_ns, failure);
        if (status == net::IoStatus::timeout)
            return;
        // Only the peer's close, a socket error (also the shutdown that ends a drain early), the end of the
        // drain after making room or the program's end stops reading a connection: never silence.
        if (status != net::IoStatus::data) {
            end(connection);
            return;
        }
        const Arrival arrived =
            kernel_wall_ns > 0 ? arrival_from_stamp(kernel_wall_ns, ClockReading::now()) : Arrival::now();
        // The pause came while nobody read: what was pending before it is a payload of its own.
        if (!connection.pending.isEmpty() &&
            arrived.monotonic - connection.last_byte_at.monotonic >= RECEIVE_TIMEOUT_SECONDS)
            hand_over(connection, connection.pending.size());
        connection.last_byte_at = arrived;
        context_.shared->last_arrival_ms.store(arrived.wall_ms, std::memory_order_relaxed);
        TcpReaderTable& table = context_.shared->tcp_reader_table;
        table.delivered(connection.id, received, context_.now());
        QByteArray& pending = connection.pending;
        // A stream that goes on gets room for a whole hand-over at once: growing step by step would leave
        // up to twice that allocated in every busy connection.
        if (pending.size() + static_cast<qsizetype>(received) > static_cast<qsizetype>(RECEIVE_BYTES) &&
            pending.capacity() < static_cast<qsizetype>(SyslogListeners::TCP_HANDOVER_BYTES + RECEIVE_BYTES))
            pending.reserve(static_cast<qsizetype>(SyslogListeners::TCP_HANDOVER_BYTES + RECEIVE_BYTES));
        pending.append(buffer_.data(), static_cast<qsizetype>(received));
        if (static_cast<std::size_t>(pending.size()) >= SyslogListeners::TCP_HANDOVER_BYTES)
            hand_over(connection, static_cast<qsizetype>(tcp_handover_length(pending.constData(),
                                                                             static_cast<std::size_t>(pending.size()),
                                                                             SyslogListeners::TCP_HANDOVER_BYTES)));
        time_pending(connection);
        if (!table.keep_reading(connection.id, context_.now()))
            end(connection);
    }

    // No more reading: what is pending goes, and the connection closes once the queue has taken it all.
    void end(Connection& connection)
    {
        if (connection.ended)
            return;
        if (!connection.pending.isEmpty())
            hand_over(connection, connection.pending.size());
        connection.ended = true;
        stop_watching(connection);
        set_pause_end(connection, 0.0);
        if (connection.waiting.empty())
            finish(connection);
    }

    // Lets go of the connection's place and its socket, in this order.
    void finish(Connection& connection)
    {
        stop_watching(connection);
        set_pause_end(connection, 0.0);
        const std::uint64_t id = connection.id;
        const net::SocketHandle socket = connection.socket;
        held_back_.erase(id);
        connections_.erase(id);
        context_.shared->tcp_reader_table.remove(id);
        --context_.shared->tcp_readers;
        net::close_socket(socket);
    }

    void offer_held_back()
    {
        if (held_back_.empty())
            return;
        const std::vector<std::uint64_t> held(held_back_.begin(), held_back_.end());
        for (const std::uint64_t id : held) {
            Connection& connection = connections_.at(id);
            if (!context_.intake->offer_now(connection.waiting))
                continue;
            held_back_.erase(id);
            if (connection.ended) {
                finish(connection);
                continue;
            }
            net::SocketError failure;
            if (!start_watching(connection, &failure)) {
                DiagnosticLog::instance().warning(
                    QStringLiteral("TCP connection from %1 closed: its reader could not start (%2)")
                        .arg(connection.peer, error_details(failure)));
                end(connection);
                continue;
            }
            time_pending(connection);
        }
    }

    // Pending bytes whose pause is over: what came meanwhile is read first, in case the thread was late.
    void end_pauses()
    {
        const double now = monotonic_seconds();
        std::vector<std::uint64_t> due;
        for (auto it = pause_ends_.begin(); it != pause_ends_.end() && it->first <= now; ++it)
            due.push_back(it->second);
        for (const std::uint64_t id : due) {
            auto found = connections_.find(id);
            if (found == connections_.end() || !found->second.watched)
                continue;
            read_once(found->second);
            found = connections_.find(id);
            if (found == connections_.end())
                continue;
            Connection& connection = found->second;
            if (connection.pause_ends > 0.0 && connection.pause_ends <= monotonic_seconds())
                hand_over(connection, connection.pending.size());
        }
    }

    void end_drains()
    {
        const auto now = Clock::now();
        if (now - last_drain_check_ < (draining_ ? DRAIN_CHECK_WHILE_DRAINING : DRAIN_CHECK))
            return;
        last_drain_check_ = now;
        for (const std::uint64_t id : context_.shared->tcp_reader_table.drains_over(context_.now(), draining_)) {
            const auto found = connections_.find(id);
            if (found != connections_.end())
                end(found->second);
        }
    }

    const QString WHAT = QStringLiteral("Reading TCP connections");
    const ListenerContext& context_;
    RepeatLimiter failures_;
    // Every read goes here first; a connection keeps only what it has pending.
    std::vector<char> buffer_;
    net::ReadinessWatch* watch_ = nullptr;
    std::map<std::uint64_t, Connection> connections_;
    std::set<std::pair<double, std::uint64_t>> pause_ends_;
    std::set<std::uint64_t> held_back_;
    Clock::time_point last_drain_check_{};
    bool draining_ = false;
};

} // namespace

void read_tcp_connections(const ListenerContext& context)
{
    TcpReading reading(context);
    while (context.running()) {
        try {
            reading.run();
        } catch (const std::exception& failure) {
            DiagnosticLog::instance().error(QStringLiteral("Reading TCP connections failed"),
                                            QString::fromUtf8(failure.what()));
            pause(context, context.timings.failure_pause);
        }
    }
    reading.finish_all();
}

} // namespace olvane::listener_internals
