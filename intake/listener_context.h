#pragma once

// What the listener threads share inside the intake: their context and the retry helpers.

#include "intake/listener_failures.h"
#include "intake/syslog_listeners.h"
#include "platform/platform_socket.h"

#include <QString>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

namespace olvane {

class IntakeQueue;
class MessageQueue;

namespace listener_internals {

using Clock = std::chrono::steady_clock;

// One receive call takes at most a whole datagram.
inline constexpr std::size_t RECEIVE_BYTES = 65535;
inline constexpr double RECEIVE_TIMEOUT_SECONDS = 1.0;

struct ListenerContext
{
    std::shared_ptr<IntakeQueue> intake;
    std::shared_ptr<MessageQueue> messages;
    std::shared_ptr<ListenerShared> shared;
    std::uint16_t port;
    const char* listen_ip;
    ListenerTimings timings;

    bool running() const { return shared->running.load(); }
    Clock::time_point now() const { return timings.clock ? timings.clock() : Clock::now(); }
};

QString error_details(const net::SocketError& failure);
// Waits up to `time` or until stop(); false once stopped.
bool pause(const ListenerContext& context, std::chrono::milliseconds time);
// Logs a failure that passes (at most once a second, with the count) and waits it out; false once stopped.
// `held`, when given, guards `failures` and is let go during the wait.
bool wait_out(const ListenerContext& context, const QString& what, const net::SocketError& failure,
              RepeatLimiter& failures, std::unique_lock<std::mutex>* held = nullptr);
void recovered(const QString& what, RepeatLimiter& failures);

// The UDP listener's loop on its bound socket: the datagrams go to the intake queue.
std::optional<net::SocketError> receive_datagrams(const ListenerContext& context, net::SocketHandle socket);
// How many threads receive on the one UDP socket, the listener's own among them.
int udp_receiving_threads();

} // namespace listener_internals
} // namespace olvane
