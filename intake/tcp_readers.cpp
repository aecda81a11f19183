/*
 * Finds where a pending TCP stream may be cut and keeps the figures by which a full set of
 * connection readers gives one up. A reader enters through add, is credited by delivered and
 * handed_over under the id it was given, and leaves through remove, which wakes a make_room call
 * waiting for it. The map is shared under mutex_; choose and recent take no lock, so their caller
 * must hold it.
 */
#include "intake/tcp_readers.h"

#include <algorithm>

namespace olvane {

std::size_t tcp_handover_length(const char* data, std::size_t size, std::size_t mark, std::size_t window)
{
    const std::size_t end_of_search = std::min(size, mark);
    // The floor of both scans: size 1,100,000, mark 1,048,576 and window 65,536 give 983,040, and
    // bytes past the mark are searched too. The test keeps the unsigned subtraction from wrapping
    // on a short buffer.
    const std::size_t from = end_of_search > window ? end_of_search - window : 0;
    for (std::size_t i = size; i > from; --i)
        if (data[i - 1] == '\n' || data[i - 1] == '\r')
            return i;
    for (std::size_t i = size; i > from; --i)
        if (data[i - 1] == ' ' || data[i - 1] == '\t' || data[i - 1] == '\v' || data[i - 1] == '\f')
            return i;
    return size;
}

long long TcpReaderTable::second_of(Clock::time_point now)
{
    return std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
}

long long TcpReaderTable::recent(const Reader& reader, Clock::time_point now)
{
    const long long current = second_of(now);
    long long total = 0;
    // At second 100 the slots stamped 91 to 100 count; older ones are passed over here and cleared
    // only when delivered reuses them.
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
    reader.last_heard = now;
    // Slots start out of the window.
    reader.second.fill(second_of(now) - WINDOW_SECONDS);
    // Ids are not reused, so a late call for a removed reader finds nothing instead of another
    // connection.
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
    // Second 1234 goes to slot 4; adding the window before the second modulo keeps a negative
    // second in range, so -3 goes to slot 7.
    const auto slot = static_cast<std::size_t>(((current % WINDOW_SECONDS) + WINDOW_SECONDS) % WINDOW_SECONDS);
    Reader& reader = found->second;
    reader.last_heard = now;
    // Another stamp means the slot holds bytes of a different second, which must go before this
    // receive is added.
    if (reader.second[slot] != current) {
        reader.second[slot] = current;
        reader.bytes[slot] = 0;
    }
    reader.bytes[slot] += static_cast<long long>(bytes);
}

void TcpReaderTable::handed_over(std::uint64_t id, std::size_t bytes)
{
    std::lock_guard lock(mutex_);
    const auto found = readers_.find(id);
    if (found != readers_.end() && bytes >= RECORD_BYTES)
        found->second.sends_records = true;
}

void TcpReaderTable::remove(std::uint64_t id)
{
    {
        // Once the entry is erased under the lock, make_room can no longer shut this handle down,
        // so its owner may close it.
        std::lock_guard lock(mutex_);
        readers_.erase(id);
    }
    removed_.notify_all();
}

int TcpReaderTable::active() const
{
    std::lock_guard lock(mutex_);
    return static_cast<int>(
        std::count_if(readers_.begin(), readers_.end(), [](const auto& entry) { return !entry.second.evicted; }));
}

std::map<std::uint64_t, TcpReaderTable::Reader>::iterator TcpReaderTable::choose(const QString& newcomer,
                                                                                 Clock::time_point now)
{
    std::map<QString, int> held;
    for (const auto& [id, reader] : readers_)
        if (!reader.evicted)
            ++held[reader.peer];
    int most_elsewhere = 0;
    for (const auto& [peer, count] : held)
        if (peer != newcomer)
            most_elsewhere = std::max(most_elsewhere, count);
    // With two readers of its own against three elsewhere, the newcomer would make three and its
    // own address gives way; against four, the other address does.
    const auto own = held.find(newcomer);
    const int own_count = own == held.end() ? 0 : own->second;
    // The newcomer's address gives way on a tie; an address that holds none has nothing to give.
    const bool from_own = own_count > 0 && own_count + 1 >= most_elsewhere;
    const auto candidate = [&](const Reader& reader) {
        // A reader already asked to leave frees no second place, so it is neither counted above
        // nor chosen again.
        if (reader.evicted)
            return false;
        return from_own ? reader.peer == newcomer : held[reader.peer] == most_elsewhere;
    };

    auto best = readers_.end();
    long long best_bytes = 0;
    for (auto it = readers_.begin(); it != readers_.end(); ++it) {
        const Reader& reader = it->second;
        if (!candidate(reader))
            continue;
        const long long bytes = recent(reader, now);
        if (best == readers_.end()) {
            best = it;
            best_bytes = bytes;
            continue;
        }
        const Reader& so_far = best->second;
        bool better = false;
        // Having sent a record outranks the byte count: a reader without one goes first even if it
        // delivered more. On a full tie the lower id stays chosen, since the map runs in id order.
        if (reader.sends_records != so_far.sends_records)
            better = !reader.sends_records;
        else if (!reader.sends_records)
            better = bytes < best_bytes || (bytes == best_bytes && reader.since < so_far.since);
        else
            better = reader.last_heard < so_far.last_heard ||
                     (reader.last_heard == so_far.last_heard && reader.since < so_far.since);
        if (better) {
            best = it;
            best_bytes = bytes;
        }
    }
    return best;
}

} // namespace olvane
