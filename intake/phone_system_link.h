#pragma once

#include <QString>

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

namespace olvane {

// What proves the link to the phone system: the arrival of its latest record. Only a record with text
// counts, never the program's own full test (marked and sent from this computer), and once the phone
// system's addresses are known, only a record from one of them, so another device's syslog cannot hide
// a dead phone system. The addresses are the operator's, when named; else they are learned from the
// emergency records that arrive. Thread-safe; a routine record costs an address compare and one store.
class PhoneSystemLink
{
public:
    static constexpr int MAX_NAMED = 16;
    static constexpr int MAX_LEARNED = 16;

    // A payload from source_ip was decoded into text; emergency: recognised as an emergency record.
    void heard(const QString& source_ip, const QString& text, std::int64_t wall_ms, bool emergency);
    // Wall-clock milliseconds of the latest record that counted; 0: none yet.
    std::int64_t last_record_ms() const { return last_record_ms_.load(std::memory_order_relaxed); }

    // The operator's addresses (at most MAX_NAMED are kept); while any is named, no address is learned and
    // the learned ones are set aside.
    void name_addresses(const std::vector<std::uint32_t>& addresses);
    // The addresses records count from now; empty while none is known.
    std::vector<std::uint32_t> known_addresses() const;

private:
    bool is_known(std::uint32_t address, int named, int learned) const;
    void learn(std::uint32_t address);

    std::atomic<std::int64_t> last_record_ms_{0};
    // Readers take the counts, then the slots; a slot is written before the count that covers it.
    std::array<std::atomic<std::uint32_t>, MAX_NAMED> named_{};
    std::array<std::atomic<std::uint32_t>, MAX_LEARNED> learned_{};
    std::atomic<int> named_count_{0};
    std::atomic<int> learned_count_{0};
    std::mutex change_mutex_;
};

} // namespace olvane
