/*
 * Decides which incoming records move the time of last contact forward, and keeps the address
 * lists that decision rests on. Each record reads both counts once and passes that snapshot to the
 * lookup, so the check takes no lock. Changes to either list are serialised by one mutex and
 * become visible through a release store of the count.
 */
#include "intake/phone_system_link.h"

#include "base/ipv4_address.h"
#include "intake/full_test.h"

namespace olvane {

void PhoneSystemLink::heard(const QString& source_ip, const QString& text, std::int64_t wall_ms, bool emergency)
{
    if (text.isEmpty())
        return;
    // The full test sends its marked record to 127.0.0.1; a test says nothing about the phone system.
    if (source_ip.startsWith(QLatin1String("127.")) && is_test_record(text))
        return;
    // These acquire loads pair with the release stores of the counts, so the slots below a count
    // are visible once it is read.
    const int named = named_count_.load(std::memory_order_acquire);
    const int learned = learned_count_.load(std::memory_order_acquire);
    // While no address is known, a routine record counts whatever its source, and the source is
    // not even parsed.
    if (named > 0 || learned > 0 || emergency) {
        const std::optional<std::uint32_t> address = parse_ipv4_address(source_ip);
        if (!address)
            return;
        if (!is_known(*address, named, learned)) {
            if (!emergency || named > 0)
                return;
            // With the learned list full, this adds nothing, yet the emergency record still counts
            // below.
            learn(*address);
        }
    }
    last_record_ms_.store(wall_ms, std::memory_order_relaxed);
}

bool PhoneSystemLink::is_known(std::uint32_t address, int named, int learned) const
{
    if (named > 0) {
        for (int i = 0; i < named; ++i)
            if (named_[std::size_t(i)].load(std::memory_order_relaxed) == address)
                return true;
        return false;
    }
    for (int i = 0; i < learned; ++i)
        if (learned_[std::size_t(i)].load(std::memory_order_relaxed) == address)
            return true;
    return false;
}

void PhoneSystemLink::learn(std::uint32_t address)
{
    // Two threads can both find the same address unknown, so the lookup is repeated under the
    // lock; passing 0 as named makes it search the learned slots.
    std::lock_guard lock(change_mutex_);
    const int learned = learned_count_.load(std::memory_order_relaxed);
    if (learned >= MAX_LEARNED || is_known(address, 0, learned))
        return;
    learned_[std::size_t(learned)].store(address, std::memory_order_relaxed);
    learned_count_.store(learned + 1, std::memory_order_release);
}

void PhoneSystemLink::name_addresses(const std::vector<std::uint32_t>& addresses)
{
    std::lock_guard lock(change_mutex_);
    // A reader in between sees fewer addresses for a moment, never a slot that is not written.
    named_count_.store(0, std::memory_order_release);
    int count = 0;
    for (const std::uint32_t address : addresses) {
        if (count == MAX_NAMED)
            break;
        bool repeated = false;
        for (int i = 0; i < count && !repeated; ++i)
            repeated = named_[std::size_t(i)].load(std::memory_order_relaxed) == address;
        // Repeats take no slot: A, B, A leaves a count of 2.
        if (repeated)
            continue;
        named_[std::size_t(count++)].store(address, std::memory_order_relaxed);
    }
    // An empty list leaves 0 here, which puts the learned addresses back in force.
    named_count_.store(count, std::memory_order_release);
}

std::vector<std::uint32_t> PhoneSystemLink::known_addresses() const
{
    std::vector<std::uint32_t> addresses;
    const int named = named_count_.load(std::memory_order_acquire);
    const int learned = learned_count_.load(std::memory_order_acquire);
    if (named > 0) {
        for (int i = 0; i < named; ++i)
            addresses.push_back(named_[std::size_t(i)].load(std::memory_order_relaxed));
    } else {
        for (int i = 0; i < learned; ++i)
            addresses.push_back(learned_[std::size_t(i)].load(std::memory_order_relaxed));
    }
    return addresses;
}

} // namespace olvane
