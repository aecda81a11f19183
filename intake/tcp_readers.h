#pragma once

#include "platform/platform_socket.h"

#include <QString>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

namespace olvane {

// How much of a pending TCP stream to hand over at the size mark: up to the last line break (CR or LF);
// with none in the last `window` bytes before the mark (or after it), up to the last blank; only a run
// with neither is cut at its end. The rest starts the next payload.
std::size_t tcp_handover_length(const char* data, std::size_t size, std::size_t mark, std::size_t window = 64 * 1024);

// Where the syslog records in a stream's payload start: every line start (the payload's, or after CR or
// LF) that holds a `<PRI>` header, one to three digits in angle brackets. A record is handled on its own,
// so records that came together (a burst, or what waited while the reader was held up) stay separate
// calls; a payload with no header after its start is one record. The text before the first header, when
// there is any, is a part of its own. Always starts with 0.
std::vector<std::size_t> syslog_record_starts(const char* data, std::size_t size);

// The open connection readers and what each has delivered, so that a new connection can always take the
// place of one when every reader is busy, without letting peers at other addresses push out a quiet one,
// nor churn push out the reader of the phone system. All times come from the caller. Thread-safe.
class TcpReaderTable
{
public:
    using Clock = std::chrono::steady_clock;
    // Bytes are weighed over this many seconds (for the record of a replacement).
    static constexpr int WINDOW_SECONDS = 10;
    // A replaced reader stops sending at once but reads this long, so a record already on its way is not
    // lost; the peer sees the end of the stream and may reconnect meanwhile.
    static constexpr std::chrono::seconds DRAIN{3};
    // Readers draining at once; past this the one that started draining first ends at once.
    static constexpr int MAX_DRAINING = 16;

    struct Victim
    {
        std::uint64_t id = 0;
        QString peer;
        long long recent_bytes = 0;
    };

    std::uint64_t add(net::SocketHandle connection, const QString& peer, Clock::time_point now);
    void delivered(std::uint64_t id, std::size_t bytes, Clock::time_point now);
    // A payload the reader handed over was recognised as an emergency record.
    void recognised(std::uint64_t id, Clock::time_point now);
    // False once the reader was asked to make room and its drain is over.
    bool keep_reading(std::uint64_t id, Clock::time_point now) const;
    // The reader is done with its socket; called before it closes it.
    void remove(std::uint64_t id);
    // Readers that have not been asked to make room.
    int active() const;
    // Readers in place or still draining: those whose reading is not over.
    int reading(Clock::time_point now) const;
    // Readers asked to make room whose drain is over; `draining` tells whether other drains go on.
    std::vector<std::uint64_t> drains_over(Clock::time_point now, bool& draining) const;

    // Chooses the reader that a new connection from `newcomer` replaces and half-closes its socket: it
    // reads on for DRAIN, then hands over what it holds and ends. A reader that handed over a recognised
    // emergency record before the newcomer came is never chosen, nor counted for its address. Of the
    // others, the reader comes from the address that holds the most, the newcomer counted with its own
    // address, which gives way on a tie; so an address that holds one reader loses it only to a newcomer
    // from the same address, or when every address holds one. Within those addresses the youngest goes:
    // churn replaces its own connections, never the long-standing ones. Nothing when every reader is kept.
    std::optional<Victim> make_room(const QString& newcomer, Clock::time_point now);

private:
    struct Reader
    {
        net::SocketHandle connection = net::INVALID_SOCKET_HANDLE;
        QString peer;
        Clock::time_point since;
        std::array<long long, WINDOW_SECONDS> bytes{};
        std::array<long long, WINDOW_SECONDS> second{}; // which second each slot of `bytes` counts
        std::optional<Clock::time_point> recognised_since;
        bool evicted = false;
        bool cut_off = false; // its drain ended early, to make room for a later one
        Clock::time_point drain_until;
    };
    static long long second_of(Clock::time_point now);
    static long long recent(const Reader& reader, Clock::time_point now);
    std::map<std::uint64_t, Reader>::iterator choose(const QString& newcomer, Clock::time_point now);

    mutable std::mutex mutex_;
    std::map<std::uint64_t, Reader> readers_;
    std::uint64_t next_id_ = 1;
};

// Connections the acceptor took, on their way to the thread that reads them all, which it wakes.
class TcpArrivals
{
public:
    struct Connection
    {
        net::SocketHandle socket = net::INVALID_SOCKET_HANDLE;
        QString peer;
        std::uint64_t id = 0;
    };
    // False once reading has ended for good (the program's end): the connection stays the caller's.
    bool put(Connection connection);
    std::vector<Connection> take();
    // The reading thread's watch, which put() and wake() wake; null while none is reading.
    void attach(net::ReadinessWatch* watch);
    void wake();
    // Takes no more connections; returns those not yet taken.
    std::vector<Connection> close();

private:
    std::mutex mutex_;
    std::vector<Connection> waiting_;
    net::ReadinessWatch* watch_ = nullptr;
    bool closed_ = false;
};

} // namespace olvane
