#include "intake/udp_receiving.h"

#include "base/background_thread.h"
#include "base/diagnostic_log.h"
#include "intake/intake_queue.h"
#include "intake/listener_context.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <string>
#include <thread>
#include <vector>

namespace olvane::listener_internals {
namespace {

// Datagrams taken per receive call under a flood (each slot holds a whole datagram).
constexpr std::size_t UDP_BATCH_SLOTS = 32;
// How often the first receiving thread reads the socket's drop count while datagrams keep coming.
constexpr auto DROP_COUNT_INTERVAL = std::chrono::milliseconds(100);
// Asked of the kernel for the UDP socket, so a burst waits there while the pipeline is busy; the system
// may grant less (Linux caps it at net.core.rmem_max unless the process may go beyond it). Memory is taken
// only while datagrams wait.
constexpr int UDP_RECEIVE_BUFFER_BYTES = 64 * 1024 * 1024;

// Datagrams whose kernel stamps lie this close together share the first one's arrival time; a batch that
// spans more (a backlog of a slow sender) is handed over in parts.
constexpr std::int64_t BATCH_SPAN_NS = 10'000'000;

bool arrived_together(std::int64_t first_stamp, std::int64_t stamp)
{
    if (first_stamp == 0 || stamp == 0)
        return first_stamp == stamp;
    return std::llabs(stamp - first_stamp) <= BATCH_SPAN_NS;
}

// A helper goes back to sleep once a receive call brings fewer than this: the first thread keeps up alone.
constexpr std::size_t HELPER_BUSY_FROM = UDP_BATCH_SLOTS / 4;

// What the UDP receiving threads of one socket share. Each takes its own arrival times and hands its
// datagrams over without waiting for the others: the duplicate filter judges records by arrival time, so
// the order in which two threads' batches pass it does not change which copy of a record is kept.
struct UdpReceivers
{
    std::mutex mutex;
    std::condition_variable ended;
    std::condition_variable wanted; // sleeping helpers wait here for the first thread's call
    RepeatLimiter failures;         // under mutex
    int helpers = 0;                // under mutex
    std::uint64_t calls = 0;        // under mutex: how often the first thread called for help
    std::atomic<int> sleeping{0};
    std::optional<net::SocketError> helper_failure;
    std::atomic<bool> done{false};

    void end()
    {
        done = true;
        std::lock_guard lock(mutex);
        wanted.notify_all();
    }
    // False once the receivers are done.
    bool sleep_until_called()
    {
        std::unique_lock lock(mutex);
        const std::uint64_t seen = calls;
        ++sleeping;
        wanted.wait(lock, [&] { return done.load() || calls != seen; });
        --sleeping;
        return !done.load();
    }
    void call_helpers()
    {
        std::lock_guard lock(mutex);
        ++calls;
        wanted.notify_all();
    }
};

// Reads the socket's drop count, at most once per interval, and warns when it rose; false when the
// platform stopped telling.
bool report_drops(net::SocketHandle socket, DropCounter& drops, std::optional<Clock::time_point>& last_read)
{
    const Clock::time_point now = Clock::now();
    if (last_read && now - *last_read < DROP_COUNT_INTERVAL)
        return true;
    last_read = now;
    const std::optional<std::uint32_t> count = net::dropped_datagrams(socket);
    if (!count)
        return false;
    if (const auto rise = drops.seen(*count, now)) {
        DiagnosticLog::instance().warning(
            QStringLiteral("UDP socket dropped %1 datagrams for a full receive buffer (%2 since it was opened)")
                .arg(*rise)
                .arg(drops.latest()));
    }
    return true;
}

enum class Role
{
    first,  // receives all the time, counts the kernel's drops (the count is the socket's), calls helpers
    helper, // receives only while the socket has a backlog
};

std::optional<net::SocketError> receive_loop(const ListenerContext& context, net::SocketHandle socket,
                                             UdpReceivers& receivers, Role role, bool counting)
{
    DropCounter drops;
    std::optional<Clock::time_point> drops_read;
    const QString what = QStringLiteral("UDP receive");

    // A whole datagram per slot, several slots per system call under a flood.
    std::vector<char> buffer(RECEIVE_BYTES * UDP_BATCH_SLOTS);
    std::vector<net::Datagram> received;
    IntakeQueue::DatagramBatch batch;
    std::string last_peer;
    QString peer_text;
    const QString protocol = QStringLiteral("UDP");
    bool failing = false;
    bool sleep = role == Role::helper;
    while (context.running() && !receivers.done.load()) {
        if (sleep && !receivers.sleep_until_called())
            break;
        net::SocketError failure;
        const net::IoStatus status =
            net::receive_many(socket, buffer.data(), RECEIVE_BYTES, UDP_BATCH_SLOTS, received, failure);
        if (role == Role::helper)
            sleep = status != net::IoStatus::data || received.size() < HELPER_BUSY_FROM;
        else if (status == net::IoStatus::data && received.size() == UDP_BATCH_SLOTS && receivers.sleeping.load() > 0)
            receivers.call_helpers();
        if (counting)
            counting = report_drops(socket, drops, drops_read);
        if (status == net::IoStatus::timeout)
            continue;
        if (status != net::IoStatus::data) {
            if (!context.running())
                break;
            if (!net::is_transient(failure))
                return failure;
            failing = true;
            std::unique_lock lock(receivers.mutex);
            if (!wait_out(context, what, failure, receivers.failures, &lock))
                break;
            continue;
        }
        if (failing) {
            failing = false;
            std::lock_guard lock(receivers.mutex);
            recovered(what, receivers.failures);
        }
        // Each datagram's time is when the kernel received it, so a backlog read late (the process was
        // stopped, the machine busy) keeps its real arrival; unstamped ones are timed here, at the socket,
        // not when the pipeline gets to them. Datagrams that arrived together go on as one batch.
        const ClockReading now = ClockReading::now();
        for (std::size_t first = 0; first < received.size();) {
            const std::int64_t stamp = received[first].kernel_wall_ns;
            std::size_t end = first + 1;
            while (end < received.size() && arrived_together(stamp, received[end].kernel_wall_ns))
                ++end;
            std::size_t bytes = 0;
            for (std::size_t i = first; i < end; ++i)
                bytes += received[i].size;
            batch.reserve(bytes, end - first);
            for (std::size_t i = first; i < end; ++i) {
                if (received[i].peer_ip != last_peer) {
                    last_peer = received[i].peer_ip;
                    peer_text = QString::fromStdString(last_peer);
                }
                batch.add(QByteArrayView(buffer.data() + i * RECEIVE_BYTES, static_cast<qsizetype>(received[i].size)),
                          peer_text);
            }
            const Arrival arrival =
                stamp != 0 ? arrival_from_stamp(stamp, now) : Arrival{now.wall_ns / 1000000, now.monotonic};
            context.intake->submit_datagrams(batch, protocol, arrival);
            first = end;
        }
    }
    return std::nullopt;
}

} // namespace

// Under a flood the kernel's copy into a single thread is the limit, and a few threads side by side keep the
// socket's buffer from filling while three senders go flat out. Only the first receives all the time; the
// helpers sleep until it finds a backlog, since at moderate rates threads taking turns at the socket cost a
// wake-up each and gain nothing.
int udp_receiving_threads()
{
    return std::clamp(static_cast<int>(std::thread::hardware_concurrency()) / 4, 2, 4);
}

std::optional<net::SocketError> receive_datagrams(const ListenerContext& context, net::SocketHandle socket)
{
    net::request_receive_buffer(socket, UDP_RECEIVE_BUFFER_BYTES);
    const bool counting = net::dropped_datagrams(socket).has_value();
    auto receivers = std::make_shared<UdpReceivers>();
    for (int i = udp_receiving_threads(); i > 1; --i) {
        {
            std::lock_guard lock(receivers->mutex);
            ++receivers->helpers;
        }
        try {
            start_background_thread("listen_udp", [context, socket, receivers] {
                std::optional<net::SocketError> failure;
                try {
                    failure = receive_loop(context, socket, *receivers, Role::helper, false);
                } catch (const std::exception& exception) {
                    failure = net::SocketError{0, false, exception.what()};
                } catch (...) {
                    failure = net::SocketError{0, false, "unknown failure"};
                }
                receivers->end();
                std::lock_guard lock(receivers->mutex);
                if (failure && !receivers->helper_failure)
                    receivers->helper_failure = failure;
                --receivers->helpers;
                receivers->ended.notify_all();
            });
        } catch (const std::exception&) {
            std::lock_guard lock(receivers->mutex);
            --receivers->helpers; // one thread fewer receives
        }
    }
    std::optional<net::SocketError> failure;
    try {
        failure = receive_loop(context, socket, *receivers, Role::first, counting);
    } catch (...) {
        receivers->end();
        std::unique_lock lock(receivers->mutex);
        receivers->ended.wait(lock, [&] { return receivers->helpers == 0; });
        throw;
    }
    // The socket is closed after this returns: every thread on it ends first (within one receive time-out).
    receivers->end();
    std::unique_lock lock(receivers->mutex);
    receivers->ended.wait(lock, [&] { return receivers->helpers == 0; });
    return failure ? failure : receivers->helper_failure;
}

} // namespace olvane::listener_internals
