#pragma once

#include "platform/platform_socket.h"

#include <QString>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>

namespace olvane {

// How much of a pending TCP stream to hand over at the size mark: up to the last line break (CR or LF);
// with none in the last `window` bytes before the mark (or after it), up to the last blank; only a run
// with neither is cut at its end. The rest starts the next payload.
std::size_t tcp_handover_length(const char* data, std::size_t size, std::size_t mark, std::size_t window = 64 * 1024);

// The open connection readers and what each has delivered, so that a new connection can take the place
// of one that only trickles while every reader is busy. All times come from the caller. Thread-safe.
class TcpReaderTable
{
public:
    using Clock = std::chrono::steady_clock;
    // Bytes are weighed over this many seconds.
    static constexpr int WINDOW_SECONDS = 10;
    // A reader that has handed over a payload this long sends records; it is never replaced.
    static constexpr std::size_t RECORD_BYTES = 16;

    struct Victim
    {
        QString peer;
        long long recent_bytes = 0;
    };

    std::uint64_t add(net::SocketHandle connection, const QString& peer, Clock::time_point now);
    void delivered(std::uint64_t id, std::size_t bytes, Clock::time_point now);
    void handed_over(std::uint64_t id, std::size_t bytes);
    // The reader is done with its socket; called before it closes it.
    void remove(std::uint64_t id);
    // Readers that have not been asked to make room.
    int active() const;

    // Chooses the reader that has delivered the fewest bytes in the last WINDOW_SECONDS (ties: the
    // oldest) among those that have not sent a record, wakes it by shutting its socket down, and waits
    // until it has let go of it or `keep_waiting` says stop. Nothing when every reader sends records.
    template <typename KeepWaiting> std::optional<Victim> make_room(Clock::time_point now, KeepWaiting keep_waiting)
    {
        std::unique_lock lock(mutex_);
        const auto chosen = choose(now);
        if (chosen == readers_.end())
            return std::nullopt;
        Victim victim{chosen->second.peer, recent(chosen->second, now)};
        chosen->second.evicted = true;
        net::shutdown_socket(chosen->second.connection);
        const std::uint64_t id = chosen->first;
        while (readers_.count(id) > 0 && keep_waiting())
            removed_.wait_for(lock, std::chrono::milliseconds(100));
        return victim;
    }

private:
    struct Reader
    {
        net::SocketHandle connection = net::INVALID_SOCKET_HANDLE;
        QString peer;
        Clock::time_point since;
        std::array<long long, WINDOW_SECONDS> bytes{};
        std::array<long long, WINDOW_SECONDS> second{}; // which second each slot of `bytes` counts
        bool sends_records = false;
        bool evicted = false;
    };
    static long long second_of(Clock::time_point now);
    static long long recent(const Reader& reader, Clock::time_point now);
    std::map<std::uint64_t, Reader>::iterator choose(Clock::time_point now);

    mutable std::mutex mutex_;
    std::condition_variable removed_;
    std::map<std::uint64_t, Reader> readers_;
    std::uint64_t next_id_ = 1;
};

} // namespace olvane
