/*
 * Cuts a TCP byte stream into payloads and records, and keeps the table of open connections from
 * which one is picked to give way when the places are full. An accepted connection gets its id
 * from TcpReaderTable::add, then passes through TcpArrivals to the reading thread; the id ties
 * later reports of bytes and recognised payloads to it. A reader told to give way stays in the
 * table until remove. The table and the arrivals each guard their state with a mutex of their own.
 */
#include "intake/tcp_readers.h"

#include <algorithm>
#include <utility>

namespace olvane {

std::size_t tcp_handover_length(const char* data, std::size_t size, std::size_t mark, std::size_t window)
{
    const std::size_t end_of_search = std::min(size, mark);
    // The search starts one window before the mark but runs back from the end of the data: size
    // 10, mark 8 and window 4 cover indices 9 down to 4.
    const std::size_t from = end_of_search > window ? end_of_search - window : 0;
    for (std::size_t i = size; i > from; --i)
        if (data[i - 1] == '\n' || data[i - 1] == '\r')
            return i;
    for (std::size_t i = size; i > from; --i)
        if (data[i - 1] == ' ' || data[i - 1] == '\t' || data[i - 1] == '\v' || data[i - 1] == '\f')
            return i;
    return size;
}

std::vector<std::size_t> syslog_record_starts(const char* data, std::size_t size)
{
    // Offset 0 counts with or without a header, so the scan begins at 1: <13>a, a line feed and
    // <14>b give 0 and 6.
    std::vector<std::size_t> starts{0};
    const auto header_at = [&](std::size_t at) {
        if (at >= size || data[at] != '<')
            return false;
        std::size_t digits = 0;
        while (at + 1 + digits < size && digits <= 3 && data[at + 1 + digits] >= '0' && data[at + 1 + digits] <= '9')
            ++digits;
        return digits >= 1 && digits <= 3 && at + 1 + digits < size && data[at + 1 + digits] == '>';
    };
    for (std::size_t at = 1; at < size; ++at)
        if ((data[at - 1] == '\n' || data[at - 1] == '\r') && header_at(at))
            starts.push_back(at);
    return starts;
}

long long TcpReaderTable::second_of(Clock::time_point now)
{
    return std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
}

long long TcpReaderTable::recent(const Reader& reader, Clock::time_point now)
{
    const long long current = second_of(now);
    long long total = 0;
    // Slots are not cleared as time passes; at second 105 only those stamped 96 to 105 count.
    for (int slot = 0; slot < WINDOW_SECONDS; ++slot)
        if (reader.second[static_cast<std::size_t>(slot)] > current - WINDOW_SECONDS)
            total += reader.bytes[static_cast<std::size_t>(slot)];
    return total;
}

std::uint64_t TcpReaderTable::add(net::SocketHandle connection, const QString& peer, Clock::time_point now)
{
    std::lock_guard lock(mutex_);
    Reader reader;
    reader.connection = connection;
    reader.peer = peer;
    reader.since = now;
    // Slots start out of the window.
    reader.second.fill(second_of(now) - WINDOW_SECONDS);
    // Ids are not used again, so a late report for a removed reader cannot hit a newer connection.
    const std::uint64_t id = next_id_++;
    readers_.emplace(id, std::move(reader));
    return id;
}

void TcpReaderTable::delivered(std::uint64_t id, std::size_t bytes, Clock::time_point now)
{
    std::lock_guard lock(mutex_);
    const auto found = readers_.find(id);
    if (found == readers_.end())
        return;
    const long long current = second_of(now);
    // Second 105 shares slot 5 with second 95, whose bytes are dropped below before new ones are
    // added. The second remainder keeps the index in range for a negative count.
    const auto slot = static_cast<std::size_t>(((current % WINDOW_SECONDS) + WINDOW_SECONDS) % WINDOW_SECONDS);
    Reader& reader = found->second;
    if (reader.second[slot] != current) {
        reader.second[slot] = current;
        reader.bytes[slot] = 0;
    }
    reader.bytes[slot] += static_cast<long long>(bytes);
}

void TcpReaderTable::recognised(std::uint64_t id, Clock::time_point now)
{
    std::lock_guard lock(mutex_);
    const auto found = readers_.find(id);
    // Only the first recognition is stored: a later time could fall after a newcomer's and undo
    // the protection in choose.
    if (found != readers_.end() && !found->second.recognised_since)
        found->second.recognised_since = now;
}

bool TcpReaderTable::keep_reading(std::uint64_t id, Clock::time_point now) const
{
    std::lock_guard lock(mutex_);
    const auto found = readers_.find(id);
    return found != readers_.end() && (!found->second.evicted || now < found->second.drain_until);
}

void TcpReaderTable::remove(std::uint64_t id)
{
    // Must precede the close: make_room shuts sockets down under this lock, and a closed handle's
    // number may already belong to another connection.
    std::lock_guard lock(mutex_);
    readers_.erase(id);
}

int TcpReaderTable::active() const
{
    std::lock_guard lock(mutex_);
    // An evicted reader frees its place at once, though its entry remains until remove.
    return static_cast<int>(
        std::count_if(readers_.begin(), readers_.end(), [](const auto& entry) { return !entry.second.evicted; }));
}

int TcpReaderTable::reading(Clock::time_point now) const
{
    std::lock_guard lock(mutex_);
    return static_cast<int>(std::count_if(readers_.begin(), readers_.end(), [now](const auto& entry) {
        // cut_off is tested too because the caller's time may be older than the moment the drain
        // was ended.
        return !entry.second.evicted || (!entry.second.cut_off && now < entry.second.drain_until);
    }));
}

std::vector<std::uint64_t> TcpReaderTable::drains_over(Clock::time_point now, bool& draining) const
{
    std::lock_guard lock(mutex_);
    std::vector<std::uint64_t> over;
    draining = false;
    for (const auto& [id, reader] : readers_) {
        if (!reader.evicted)
            continue;
        if (now < reader.drain_until)
            draining = true;
        else
            over.push_back(id);
    }
    return over;
}

std::optional<TcpReaderTable::Victim> TcpReaderTable::make_room(const QString& newcomer, Clock::time_point now)
{
    std::lock_guard lock(mutex_);
    const auto chosen = choose(newcomer, now);
    if (chosen == readers_.end())
        return std::nullopt;
    Reader& reader = chosen->second;
    Victim victim{chosen->first, reader.peer, recent(reader, now)};
    reader.evicted = true;
    reader.drain_until = now + DRAIN;
    net::shutdown_sending(reader.connection);
    // Churn must not pile up draining readers: the one that started first ends now.
    int draining = 0;
    // All drains last equally long, so the earliest end marks the earliest start.
    auto first = readers_.end();
    for (auto it = readers_.begin(); it != readers_.end(); ++it) {
        if (!it->second.evicted || it->second.cut_off)
            continue;
        ++draining;
        if (first == readers_.end() || it->second.drain_until < first->second.drain_until)
            first = it;
    }
    // Each call starts one drain and cuts off at most one. Setting drain_until to now lets
    // keep_reading refuse from that time on.
    if (draining > MAX_DRAINING) {
        first->second.cut_off = true;
        first->second.drain_until = now;
        net::shutdown_socket(first->second.connection);
    }
    return victim;
}

// Expects mutex_ to be held by the caller.
std::map<std::uint64_t, TcpReaderTable::Reader>::iterator TcpReaderTable::choose(const QString& newcomer,
                                                                                 Clock::time_point now)
{
    const auto may_go = [now](const Reader& reader) {
        return !reader.evicted && !(reader.recognised_since && *reader.recognised_since <= now);
    };
    std::map<QString, int> held;
    for (const auto& [id, reader] : readers_)
        if (may_go(reader))
            ++held[reader.peer];
    int most_elsewhere = 0;
    for (const auto& [peer, count] : held)
        if (peer != newcomer)
            most_elsewhere = std::max(most_elsewhere, count);
    const auto own = held.find(newcomer);
    // With 2 held here and 3 at another address, 2 + 1 reaches 3 and the newcomer's address gives
    // way; with 1 against 3 the other does.
    const int own_count = own == held.end() ? 0 : own->second;
    // The newcomer's address gives way on a tie; an address that holds none has nothing to give.
    const bool from_own = own_count > 0 && own_count + 1 >= most_elsewhere;
    auto youngest = readers_.end();
    for (auto it = readers_.begin(); it != readers_.end(); ++it) {
        const Reader& reader = it->second;
        // may_go comes first, so held[reader.peer] finds an existing count and inserts nothing. If
        // several other addresses share the highest count, the youngest reader among them all
        // goes.
        if (!may_go(reader) || (from_own ? reader.peer != newcomer : held[reader.peer] != most_elsewhere))
            continue;
        // Ids grow with each connection: a later one is younger on a tie.
        if (youngest == readers_.end() || reader.since >= youngest->second.since)
            youngest = it;
    }
    return youngest;
}

} // namespace olvane

namespace olvane {

bool TcpArrivals::put(Connection connection)
{
    // Testing closed_ and storing under one lock leaves no gap in which a connection could be
    // queued after close() emptied the list.
    std::lock_guard lock(mutex_);
    if (closed_)
        return false;
    waiting_.push_back(std::move(connection));
    // Woken under the lock, so once attach or close has replaced the watch, the old one is no
    // longer touched.
    if (watch_)
        watch_->wake();
    return true;
}

std::vector<TcpArrivals::Connection> TcpArrivals::take()
{
    std::lock_guard lock(mutex_);
    return std::exchange(waiting_, {});
}

void TcpArrivals::attach(net::ReadinessWatch* watch)
{
    std::lock_guard lock(mutex_);
    // Attaching wakes nothing: connections put earlier wait for the next take().
    watch_ = watch;
}

void TcpArrivals::wake()
{
    std::lock_guard lock(mutex_);
    if (watch_)
        watch_->wake();
}

std::vector<TcpArrivals::Connection> TcpArrivals::close()
{
    std::lock_guard lock(mutex_);
    closed_ = true;
    watch_ = nullptr;
    // put() accepted these, so the acceptor will not close them; the caller takes them over.
    return std::exchange(waiting_, {});
}

} // namespace olvane
