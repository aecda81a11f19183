#include "base/background_thread.h"
#include "base/diagnostic_log.h"
#include "intake/intake_queue.h"
#include "intake/listener_context.h"

#include <atomic>
#include <condition_variable>
#include <exception>
#include <string>
#include <vector>

namespace olvane::listener_internals {
namespace {

// Datagrams taken per receive call under a flood (each slot holds a whole datagram).
constexpr std::size_t UDP_BATCH_SLOTS = 32;
// Threads receiving on the one socket: under a flood the kernel's copy into a single thread is the limit.
constexpr int UDP_RECEIVING_THREADS = 2;
// Asked of the kernel for the UDP socket, so a burst waits there while the pipeline is busy; the system
// may grant less (Linux caps it at net.core.rmem_max).
constexpr int UDP_RECEIVE_BUFFER_BYTES = 8 * 1024 * 1024;

// What the UDP receiving threads of one socket share. Each takes the arrival time and hands its datagrams
// over under `submit_mutex`, so the small lane gets them in the order of their arrival times across the
// threads, and the duplicate filter keeps the earliest copy of a record.
struct UdpReceivers
{
    std::mutex submit_mutex;
    std::mutex mutex;
    std::condition_variable ended;
    RepeatLimiter failures; // under mutex
    int helpers = 0;        // under mutex
    std::optional<net::SocketError> helper_failure;
    std::atomic<bool> done{false};
};

// One receiving thread's loop; only the first counts the kernel's drops (the count is the socket's).
std::optional<net::SocketError> receive_loop(const ListenerContext& context, net::SocketHandle socket,
                                             UdpReceivers& receivers, bool counting)
{
    DropCounter drops;
    const QString what = QStringLiteral("UDP receive");

    // A whole datagram per slot, several slots per system call under a flood.
    std::vector<char> buffer(RECEIVE_BYTES * UDP_BATCH_SLOTS);
    std::vector<net::Datagram> received;
    IntakeQueue::DatagramBatch batch;
    std::string last_peer;
    QString peer_text;
    const QString protocol = QStringLiteral("UDP");
    bool failing = false;
    while (context.running() && !receivers.done.load()) {
        net::SocketError failure;
        std::uint32_t kernel_drops = drops.latest();
        const net::IoStatus status = net::receive_many(socket, buffer.data(), RECEIVE_BYTES, UDP_BATCH_SLOTS, received,
                                                       failure, counting ? &kernel_drops : nullptr);
        if (counting) {
            if (const auto rise = drops.seen(kernel_drops, Clock::now())) {
                DiagnosticLog::instance().warning(
                    QStringLiteral("UDP socket dropped %1 datagrams for a full receive buffer (%2 since it was "
                                   "opened)")
                        .arg(*rise)
                        .arg(drops.latest()));
            }
        }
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
        for (std::size_t i = 0; i < received.size(); ++i) {
            if (received[i].peer_ip != last_peer) {
                last_peer = received[i].peer_ip;
                peer_text = QString::fromStdString(last_peer);
            }
            batch.add(QByteArrayView(buffer.data() + i * RECEIVE_BYTES, static_cast<qsizetype>(received[i].size)),
                      peer_text);
        }
        std::lock_guard lock(receivers.submit_mutex);
        // The event's time is taken here, at the socket, not when the pipeline gets to it.
        context.intake->submit_datagrams(batch, protocol, Arrival::now());
    }
    return std::nullopt;
}

} // namespace

std::optional<net::SocketError> receive_datagrams(const ListenerContext& context, net::SocketHandle socket)
{
    net::request_receive_buffer(socket, UDP_RECEIVE_BUFFER_BYTES);
    const bool counting = net::enable_drop_counting(socket);
    auto receivers = std::make_shared<UdpReceivers>();
    for (int i = 1; i < UDP_RECEIVING_THREADS; ++i) {
        {
            std::lock_guard lock(receivers->mutex);
            ++receivers->helpers;
        }
        try {
            start_background_thread("listen_udp", [context, socket, receivers] {
                std::optional<net::SocketError> failure;
                try {
                    failure = receive_loop(context, socket, *receivers, false);
                } catch (const std::exception& exception) {
                    failure = net::SocketError{0, false, exception.what()};
                } catch (...) {
                    failure = net::SocketError{0, false, "unknown failure"};
                }
                receivers->done = true;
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
        failure = receive_loop(context, socket, *receivers, counting);
    } catch (...) {
        receivers->done = true;
        std::unique_lock lock(receivers->mutex);
        receivers->ended.wait(lock, [&] { return receivers->helpers == 0; });
        throw;
    }
    // The socket is closed after this returns: every thread on it ends first (within one receive time-out).
    receivers->done = true;
    std::unique_lock lock(receivers->mutex);
    receivers->ended.wait(lock, [&] { return receivers->helpers == 0; });
    return failure ? failure : receivers->helper_failure;
}

} // namespace olvane::listener_internals
