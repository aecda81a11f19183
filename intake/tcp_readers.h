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

// The open connection readers and what each has delivered, so that a new connection can always take the
// place of one when every reader is busy, without letting peers at other addresses push out a quiet one.
// All times come from the caller. Thread-safe.
class TcpReaderTable
{
public:
    using Clock = std::chrono::steady_clock;
    // Bytes are weighed over this many seconds.
    static constexpr int WINDOW_SECONDS = 10;
    // A reader that has handed over a payload this long sends records; it goes after those that have not.
    static constexpr std::size_t RECORD_BYTES = 16;

    struct Victim
    {
        std::uint64_t id = 0;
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

    // Chooses the reader that a new connection from `newcomer` replaces, wakes it by shutting its socket
    // down (it hands over what it holds as it ends), and waits until it has let go of it or `keep_waiting`
    // says stop. The reader comes from the address that holds the most readers, the newcomer counted with
    // its own address, which gives way on a tie; so an address that holds one reader loses it only to a
    // newcomer from the same address, or when every address holds one. Within those addresses: first the
    // readers that have not sent a record, the fewest bytes in the last WINDOW_SECONDS (ties: the oldest);
    // then the reader silent longest. Nothing only when no reader is left to ask.
    template <typename KeepWaiting>
    std::optional<Victim> make_room(const QString& newcomer, Clock::time_point now, KeepWaiting keep_waiting)
    {
        std::unique_lock lock(mutex_);
        const auto chosen = choose(newcomer, now);
        if (chosen == readers_.end())
            return std::nullopt;
        Victim victim{chosen->first, chosen->second.peer, recent(chosen->second, now)};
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
        Clock::time_point last_heard; // the last byte, or the accept
        std::array<long long, WINDOW_SECONDS> bytes{};
        std::array<long long, WINDOW_SECONDS> second{}; // which second each slot of `bytes` counts
        bool sends_records = false;
        bool evicted = false;
    };
    static long long second_of(Clock::time_point now);
    static long long recent(const Reader& reader, Clock::time_point now);
    std::map<std::uint64_t, Reader>::iterator choose(const QString& newcomer, Clock::time_point now);

    mutable std::mutex mutex_;
    std::condition_variable removed_;
    std::map<std::uint64_t, Reader> readers_;
    std::uint64_t next_id_ = 1;
};

} // namespace olvane
