/*
 * Limits repeated records by keeping one entry per identity, with a one-second allowance and a
 * count of what was held back. admit spends the allowance, then starts counting; take_due later
 * hands the counts out and drops idle entries. The caller must keep calling take_due, since
 * nothing here runs on a timer.
 */
#include "base/log_repeat_filter.h"

#include <algorithm>

namespace olvane {

namespace {

constexpr std::chrono::seconds ONE_SECOND{1};

// The first `limit` bytes or fewer, never ending inside a UTF-8 character.
std::string utf8_prefix(const std::string& text, std::size_t limit)
{
    if (text.size() <= limit)
        return text;
    // text[cut] is the first byte left out; a continuation byte there means the cut splits a
    // character. With a two-byte character at bytes 999 and 1000 and limit 1000, cut steps back to
    // 999.
    std::size_t cut = limit;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
        --cut;
    return text.substr(0, cut);
}

} // namespace

bool LogRepeatFilter::admit(const std::string& identity, int level, const std::string& thread_name,
                            const std::string& message, const std::string& details, TimePoint now)
{
    auto found = tracked_.find(identity);
    if (found == tracked_.end()) {
        if (tracked_.size() >= MAX_TRACKED)
            forget_idle(now);
        if (tracked_.size() >= MAX_TRACKED)
            return true;
        tracked_.emplace(identity, Tracked{now, 1, {}, {}});
        return true;
    }
    Tracked& record = found->second;
    // The second runs from a record's own arrival, not from a clock tick.
    if (now - record.second_start >= ONE_SECOND) {
        record.second_start = now;
        record.written_this_second = 0;
    }
    if (record.written_this_second < REPEATS_PER_SECOND) {
        ++record.written_this_second;
        return true;
    }
    // The first record held back fixes the deadline and the text; later ones only raise the count,
    // so a steady flood cannot postpone its summary.
    if (record.summary.suppressed == 0) {
        record.summary_due = now + SUMMARY_PERIOD;
        record.summary.level = level;
        record.summary.thread_name = thread_name;
        record.summary.message = utf8_prefix(message, SUMMARY_MESSAGE_BYTES);
        record.summary.details = utf8_prefix(details, SUMMARY_DETAILS_BYTES);
    }
    ++record.summary.suppressed;
    return false;
}

std::vector<LogRepeatFilter::Summary> LogRepeatFilter::take_due(TimePoint now)
{
    std::vector<std::pair<TimePoint, Summary>> due;
    for (auto& [key, record] : tracked_) {
        if (record.summary.suppressed > 0 && record.summary_due <= now) {
            due.emplace_back(record.summary_due, record.summary);
            record.summary.suppressed = 0;
        }
    }
    forget_idle(now);
    std::sort(due.begin(), due.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<Summary> summaries;
    summaries.reserve(due.size());
    for (auto& entry : due)
        summaries.push_back(std::move(entry.second));
    return summaries;
}

bool LogRepeatFilter::has_pending() const
{
    return std::any_of(tracked_.begin(), tracked_.end(),
                       [](const auto& entry) { return entry.second.summary.suppressed > 0; });
}

void LogRepeatFilter::forget_idle(TimePoint now)
{
    std::erase_if(tracked_, [now](const auto& entry) {
        // A pending count must survive until it is reported, and a younger entry must stay or its
        // record would get a fresh allowance within the same second.
        return entry.second.summary.suppressed == 0 && now - entry.second.second_start >= ONE_SECOND;
    });
}

} // namespace olvane
