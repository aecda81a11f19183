#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace olvane {

// Keeps a flood of one repeated record from filling the log: each distinct record (level, message and
// details) is written at most REPEATS_PER_SECOND times a second; the rest are counted and summarised
// SUMMARY_PERIOD after the first was held back. Records that differ in anything they report are never
// counted together, and each summary repeats its record's details, so two summaries always say which
// record each one counts. Not thread-safe: the log calls it under its own lock.
class LogRepeatFilter
{
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    static constexpr int REPEATS_PER_SECOND = 10;
    static constexpr std::chrono::seconds SUMMARY_PERIOD{10};
    // Records seen in the last second are tracked; beyond this many distinct ones, new ones pass unchecked.
    static constexpr std::size_t MAX_TRACKED = 4096;
    // The summary repeats the start of the message so that it says what was repeated.
    static constexpr std::size_t SUMMARY_MESSAGE_BYTES = 1000;
    static constexpr std::size_t SUMMARY_DETAILS_BYTES = 4000;

    struct Summary
    {
        int level = 0;
        std::string thread_name;
        std::string message; // the repeated record's message, escaped, at most SUMMARY_MESSAGE_BYTES
        std::string details; // its detail lines as written, each after its line end, at most SUMMARY_DETAILS_BYTES
        long long suppressed = 0;
    };

    // True when the record may be written now. `identity` names the record whole (a digest of its level,
    // message and details): records are the same only when their identities are.
    bool admit(const std::string& identity, int level, const std::string& thread_name, const std::string& message,
               const std::string& details, TimePoint now);
    // The summaries whose period has ended, oldest first; forgets what no longer needs tracking.
    std::vector<Summary> take_due(TimePoint now);
    bool has_pending() const;
    void clear() { tracked_.clear(); }

private:
    struct Tracked
    {
        TimePoint second_start;
        int written_this_second = 0;
        TimePoint summary_due;
        Summary summary;
    };
    void forget_idle(TimePoint now);

    std::unordered_map<std::string, Tracked> tracked_;
};

} // namespace olvane
