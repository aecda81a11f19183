#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace olvane {

// Decides when a repeating condition is written to the log: at its first occurrence, then at most once a
// second with the number of occurrences since the last record. Times come from the caller.
class RepeatLimiter
{
public:
    using Clock = std::chrono::steady_clock;

    // Counts one occurrence; returns how many to report when a record is due now.
    std::optional<long long> occurred(Clock::time_point now)
    {
        ++unreported_;
        return due(now);
    }
    // Occurrences not yet reported, when a record is due now (nothing when none are waiting).
    std::optional<long long> due(Clock::time_point now)
    {
        if (unreported_ == 0 || (last_ && now - *last_ < std::chrono::seconds(1)))
            return std::nullopt;
        last_ = now;
        const long long count = unreported_;
        unreported_ = 0;
        total_ += count;
        return count;
    }
    // Occurrences since the condition began, reported or not; starting over forgets them.
    long long total() const { return total_ + unreported_; }
    void reset() { *this = RepeatLimiter(); }

private:
    std::optional<Clock::time_point> last_;
    long long unreported_ = 0;
    long long total_ = 0;
};

// The kernel's running count of datagrams dropped at a socket, reported once a second while it rises.
class DropCounter
{
public:
    using Clock = std::chrono::steady_clock;

    // `running_count` is the socket's count as of now; returns the drops since the last record when one
    // is due now.
    std::optional<std::uint32_t> seen(std::uint32_t running_count, Clock::time_point now)
    {
        latest_ = running_count;
        return due(now);
    }
    // The same without a new count (no datagram came).
    std::optional<std::uint32_t> due(Clock::time_point now)
    {
        if (latest_ == reported_ || (last_ && now - *last_ < std::chrono::seconds(1)))
            return std::nullopt;
        last_ = now;
        const std::uint32_t rise = latest_ - reported_;
        reported_ = latest_;
        return rise;
    }
    std::uint32_t latest() const { return latest_; }

private:
    std::optional<Clock::time_point> last_;
    std::uint32_t latest_ = 0;
    std::uint32_t reported_ = 0;
};

} // namespace olvane
