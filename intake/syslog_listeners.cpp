#include "intake/syslog_listeners.h"

#include "base/background_thread.h"
#include "base/diagnostic_log.h"
#include "base/message_queue.h"
#include "intake/intake_queue.h"
#include "intake/listener_context.h"
#include "intake/listener_error_text.h"
#include "intake/listener_failures.h"
#include "intake/tcp_receiving.h"
#include "intake/udp_receiving.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

namespace olvane {

namespace listener_internals {

QString error_details(const net::SocketError& failure)
{
    return QString::fromStdString(socket_error_details(failure));
}

// Sleeps for the given time, but wakes early when stop() notifies. The result is the running state
// after the wait, so false tells the caller to end and not to try again. The predicate also covers
// a stop() that came before the wait began, in which case there is no sleep at all.
bool pause(const ListenerContext& context, std::chrono::milliseconds time)
{
    std::unique_lock lock(context.shared->wait_mutex);
    context.shared->stopped.wait_for(lock, time, [&] { return !context.running(); });
    return context.running();
}

// Handles one failure that may pass: counts it, logs only when the limiter returns a count, then
// pauses. False means shutdown. A lock given in held is released before the pause and not taken
// again, so the caller returns without it.
bool wait_out(const ListenerContext& context, const QString& what, const net::SocketError& failure,
              RepeatLimiter& failures, std::unique_lock<std::mutex>* held)
{
    if (const auto count = failures.occurred(Clock::now())) {
        DiagnosticLog::instance().warning(QStringLiteral("%1 failed: %2; trying again (%3 failures since the last "
                                                         "record)")
                                              .arg(what, error_details(failure))
                                              .arg(*count));
    }
    // Sleeping with this lock held would block whoever else needs it for the whole failure_pause.
    if (held)
        held->unlock();
    return pause(context, context.timings.failure_pause);
}

// To be called after each success. It costs one comparison while nothing has failed; after
// failures it logs their total once and resets the limiter, so that the next trouble is counted
// from zero.
void recovered(const QString& what, RepeatLimiter& failures)
{
    if (failures.total() == 0)
        return;
    DiagnosticLog::instance().info(QStringLiteral("%1 works again after %2 failures").arg(what).arg(failures.total()));
    failures.reset();
}

} // namespace listener_internals

namespace {

using namespace listener_internals;
using Clock = std::chrono::steady_clock;

// A listener that ran this long before it ended starts again after the first back-off, not a longer one.
constexpr auto LONG_RUN = std::chrono::seconds(60);

// The loop body of one listener: returns the failure that ended it, or nothing at shutdown.
using ListenerLoop = std::optional<net::SocketError> (*)(const ListenerContext&, net::SocketHandle);

// Takes the same mutex as stop(), which therefore sees either no socket or the complete handle.
// The member pointer selects the UDP or the TCP slot, so one function serves both.
void publish(ListenerShared& shared, net::SocketHandle ListenerShared::*slot, net::SocketHandle socket)
{
    std::lock_guard lock(shared.socket_mutex);
    shared.*slot = socket;
}

// Closing and clearing happen under one lock, so stop() can't shut down a handle that is already
// closed and perhaps in use again for another socket. An empty slot is left as it is, which makes
// this callable even when no socket was created.
void release(ListenerShared& shared, net::SocketHandle ListenerShared::*slot)
{
    std::lock_guard lock(shared.socket_mutex);
    if (shared.*slot != net::INVALID_SOCKET_HANDLE)
        net::close_socket(shared.*slot);
    shared.*slot = net::INVALID_SOCKET_HANDLE;
}

// Creates, configures and binds; the socket is published so stop() can wake it, and the caller releases it.
bool open_listening_socket(const ListenerContext& context, bool stream, std::uint16_t port,
                           net::SocketHandle ListenerShared::*slot, net::SocketHandle& socket,
                           net::SocketError& failure)
{
    if (!net::initialize_sockets(failure))
        return false;
    socket = stream ? net::create_tcp_socket(failure) : net::create_udp_socket(failure);
    if (socket == net::INVALID_SOCKET_HANDLE)
        return false;
    publish(*context.shared, slot, socket);
    // Before the bind, so no datagram is queued unstamped; where the platform cannot, reading times them.
    if (!stream)
        net::request_receive_timestamps(socket);
    return net::set_exclusive_address_use(socket, failure) && (!stream || net::set_reuse_address(socket, failure)) &&
           net::bind_ipv4(socket, context.listen_ip, port, failure) &&
           (!stream || net::listen_on(socket, net::max_listen_backlog(), failure)) &&
           net::set_receive_timeout(socket, RECEIVE_TIMEOUT_SECONDS, failure);
}

// Runs one listener until stop(): binds (again every bind_retry while that fails; the operator's box only
// the first time), runs its loop, and starts it again after a back-off when the loop ends for any other
// reason than the shutdown.
void run_listener(const ListenerContext& context, const QString& protocol, bool stream,
                  net::SocketHandle ListenerShared::*slot, std::atomic<std::uint16_t> ListenerShared::*bound,
                  ListenerLoop loop)
{
    std::uint16_t port = context.port;
    bool box_shown = false;
    // True during a row of failed binds. Only the first of the row is logged and posted; the
    // retries after it stay silent until a bind succeeds.
    bool binding_fails = false;
    auto backoff = context.timings.restart_backoff;
    while (context.running()) {
        net::SocketHandle socket = net::INVALID_SOCKET_HANDLE;
        net::SocketError failure;
        if (!open_listening_socket(context, stream, port, slot, socket, failure)) {
            release(*context.shared, slot);
            if (!binding_fails) {
                DiagnosticLog::instance().error(protocol + QStringLiteral(" listener failed"), error_details(failure));
                ListenerStatusMessage status{protocol, false, listener_error(protocol, failure, port)};
                // box_shown is never cleared, so a later row of failed binds still posts its
                // status but asks for no second box.
                status.show_box = !box_shown;
                context.messages->post(std::move(status));
                box_shown = true;
                binding_fails = true;
            }
            if (!pause(context, context.timings.bind_retry))
                return;
            continue;
        }
        if (binding_fails)
            DiagnosticLog::instance().info(protocol + QStringLiteral(" listener bound its port after trying again"));
        binding_fails = false;
        // A free port chosen by the system (tests) stays the listener's port across restarts.
        port = net::local_port(socket);
        (*context.shared.*bound) = port;
        context.messages->post(ListenerStatusMessage{protocol, true, QStringLiteral("Listening")});

        // Measured from the successful bind, so time spent on bind retries doesn't count towards
        // LONG_RUN.
        const auto started = Clock::now();
        QString reason;
        try {
            const std::optional<net::SocketError> ended = loop(context, socket);
            if (ended)
                reason = error_details(*ended);
        } catch (const std::exception& exception) {
            // An exception from the loop is treated like a returned failure: it becomes the reason
            // text, and control still reaches the release() below.
            reason = QString::fromUtf8(exception.what());
        } catch (...) {
            reason = QStringLiteral("unknown failure");
        }
        // Reached however the loop ended. The socket must be gone before the next round, which
        // binds the same port again.
        release(*context.shared, slot);
        // An end caused by stop() is the normal one and is neither logged nor posted as a failure.
        if (!context.running())
            return;
        if (reason.isEmpty())
            reason = QStringLiteral("the loop ended");
        // Done before the report, so the delay that is logged is the one really used.
        if (Clock::now() - started >= LONG_RUN)
            backoff = context.timings.restart_backoff;
        DiagnosticLog::instance().error(QStringLiteral("%1 listener stopped unexpectedly; starting it again in %2 ms")
                                            .arg(protocol)
                                            .arg(backoff.count()),
                                        reason);
        ListenerStatusMessage status{
            protocol, false, QStringLiteral("%1 listener stopped (%2); starting it again").arg(protocol, reason)};
        status.show_box = false;
        context.messages->post(std::move(status));
        if (!pause(context, backoff))
            return;
        // Doubles up to bind_retry. With a first back-off of 1 s and a bind_retry of 10 s, for
        // instance, quick failures in a row wait 1, 2, 4, 8, 10 and again 10 s.
        backoff = std::min(backoff * 2, context.timings.bind_retry);
    }
}

// The records of connections closed by the acceptor: a churn of connections must not rotate the log away,
// so each kind is written at most once a second, with the count since the last record.
struct ConnectionRecords
{
    int limit = SyslogListeners::MAX_TCP_READERS;
    RepeatLimiter replaced;
    RepeatLimiter refused;
    RepeatLimiter not_accepted;

    static QString since_last(long long count, const QString& what)
    {
        return count > 1 ? QStringLiteral("; %1 %2 since the last record").arg(count).arg(what) : QString();
    }
    // What was held back and not yet written, once its second is over.
    void flush()
    {
        const auto now = Clock::now();
        if (const auto count = replaced.due(now))
            DiagnosticLog::instance().info(
                QStringLiteral("TCP connections closed to make room: %1 since the last record").arg(*count));
        if (const auto count = refused.due(now))
            DiagnosticLog::instance().warning(
                QStringLiteral("TCP connections closed: %1 connection readers are already running (%2 since the "
                               "last record)")
                    .arg(limit)
                    .arg(*count));
        if (const auto count = not_accepted.due(now))
            DiagnosticLog::instance().warning(
                QStringLiteral("TCP connections that could not be accepted: %1 since the last record").arg(*count));
    }
};

int reader_limit(const ListenerContext& context)
{
    return context.timings.tcp_reader_limit > 0 ? context.timings.tcp_reader_limit : SyslogListeners::MAX_TCP_READERS;
}

// Hands the connection to the reading thread, making room first when every place is taken; closes the
// connection instead when every reader is kept.
void start_reader(const ListenerContext& context, net::SocketHandle connection, const QString& source_ip,
                  ConnectionRecords& records)
{
    TcpReaderTable& table = context.shared->tcp_reader_table;
    if (table.active() >= reader_limit(context)) {
        const auto victim = table.make_room(source_ip, context.now());
        if (!victim) {
            net::close_socket(connection);
            if (const auto count = records.refused.occurred(Clock::now()))
                DiagnosticLog::instance().warning(
                    QStringLiteral("TCP connection from %1 closed: %2 connection readers are already running")
                        .arg(source_ip)
                        .arg(reader_limit(context)) +
                    ConnectionRecords::since_last(*count, QStringLiteral("connections closed")));
            return;
        }
        if (const auto count = records.replaced.occurred(Clock::now()))
            DiagnosticLog::instance().info(
                QStringLiteral("TCP connection from %1 closed to make room for a new connection from %2 (%3 bytes in "
                               "the last %4 seconds)")
                    .arg(victim->peer, source_ip)
                    .arg(victim->recent_bytes)
                    .arg(TcpReaderTable::WINDOW_SECONDS) +
                ConnectionRecords::since_last(*count, QStringLiteral("connections closed to make room")));
    }
    // A peer that vanished without closing (cable pulled, power lost) must not hold its place for ever;
    // should the system refuse, the connection is still read, as it would be without the option.
    net::SocketError keepalive_failure;
    net::enable_keepalive(connection, keepalive_failure);
    // The kernel's receive time, where there is one, dates the bytes and measures the pause that ends a
    // payload, so reading that got the CPU late (a stalled or swapping machine) keeps both.
    net::request_receive_timestamps(connection);
    net::SocketError failure;
    if (!net::set_nonblocking(connection, failure)) {
        net::close_socket(connection);
        DiagnosticLog::instance().warning(QStringLiteral("TCP connection from %1 closed: its reader could not start "
                                                         "(%2)")
                                              .arg(source_ip, error_details(failure)));
        return;
    }
    const std::uint64_t id = table.add(connection, source_ip, context.now());
    ++context.shared->tcp_readers;
    if (!context.shared->tcp_arrivals.put({connection, source_ip, id})) {
        // Reading has ended: the program is closing.
        --context.shared->tcp_readers;
        table.remove(id);
        net::close_socket(connection);
    }
}

std::optional<net::SocketError> accept_connections(const ListenerContext& context, net::SocketHandle socket)
{
    RepeatLimiter failures;
    ConnectionRecords records;
    records.limit = reader_limit(context);
    const QString what = QStringLiteral("TCP accept");
    while (context.running()) {
        net::SocketHandle connection = net::INVALID_SOCKET_HANDLE;
        std::string peer;
        net::SocketError failure;
        const net::IoStatus status = net::accept_connection(socket, connection, peer, failure);
        if (status == net::IoStatus::timeout) {
            records.flush();
            continue;
        }
        if (status != net::IoStatus::data) {
            if (!context.running())
                break;
            // One connection lost before it was taken (a reset, a port scan): the next is taken at once.
            if (net::is_connection_failure(failure)) {
                if (const auto count = records.not_accepted.occurred(Clock::now()))
                    DiagnosticLog::instance().warning(
                        QStringLiteral("TCP connection could not be accepted: %1 (%2 since the last record)")
                            .arg(error_details(failure))
                            .arg(*count));
                continue;
            }
            if (!net::is_transient(failure))
                return failure;
            if (!wait_out(context, what, failure, failures))
                break;
            continue;
        }
        recovered(what, failures);
        start_reader(context, connection, QString::fromStdString(peer), records);
    }
    return std::nullopt;
}

// run_listener returns only at shutdown; should anything else escape it (memory short while it binds or
// reports), the thread still does not end.
template <typename Run> void keep_running(const ListenerContext& context, const QString& protocol, Run run)
{
    while (context.running()) {
        try {
            run();
        } catch (const std::exception& failure) {
            DiagnosticLog::instance().error(protocol + QStringLiteral(" listener failed"),
                                            QString::fromUtf8(failure.what()));
            // The result isn't needed, since the loop condition checks for shutdown next.
            pause(context, context.timings.restart_backoff);
        }
    }
}

} // namespace

QString listener_error(const QString& protocol, const net::SocketError& failure, std::uint16_t port)
{
    return QString::fromStdString(listener_error_text(protocol.toStdString(), failure, port));
}

SyslogListeners::SyslogListeners(std::shared_ptr<IntakeQueue> intake, std::shared_ptr<MessageQueue> messages,
                                 std::uint16_t port, const char* listen_ip, ListenerTimings timings)
    : intake_(std::move(intake)), messages_(std::move(messages)), port_(port), listen_ip_(listen_ip),
      timings_(std::move(timings)), shared_(std::make_shared<ListenerShared>())
{
}

// The bind happens inside the thread, so a port that can't be bound is reported by a
// ListenerStatusMessage and not to the caller. The thread captures its own copy of the context, to
// which the inner lambdas refer.
void SyslogListeners::start_udp()
{
    ListenerContext context{intake_, messages_, shared_, port_, listen_ip_, timings_};
    start_background_thread("listen_udp", [context] {
        keep_running(context, QStringLiteral("UDP"), [&] {
            run_listener(context, QStringLiteral("UDP"), false, &ListenerShared::udp_sock, &ListenerShared::udp_port,
                         &receive_datagrams);
        });
    });
}

void SyslogListeners::start_tcp()
{
    ListenerContext context{intake_, messages_, shared_, port_, listen_ip_, timings_};
    start_background_thread("listen_tcp", [context] {
        keep_running(context, QStringLiteral("TCP"), [&] {
            run_listener(context, QStringLiteral("TCP"), true, &ListenerShared::tcp_sock, &ListenerShared::tcp_port,
                         &accept_connections);
        });
    });
    start_background_thread("read_tcp", [context] { read_tcp_connections(context); });
}

void SyslogListeners::stop()
{
    shared_->running = false;
    {
        std::lock_guard lock(shared_->wait_mutex);
        shared_->stopped.notify_all();
    }
    shared_->tcp_arrivals.wake();
    std::lock_guard lock(shared_->socket_mutex);
    if (shared_->udp_sock != net::INVALID_SOCKET_HANDLE)
        net::shutdown_socket(shared_->udp_sock);
    if (shared_->tcp_sock != net::INVALID_SOCKET_HANDLE)
        net::shutdown_socket(shared_->tcp_sock);
}

} // namespace olvane
