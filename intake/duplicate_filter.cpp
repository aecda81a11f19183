#include "intake/duplicate_filter.h"

#include <chrono>

namespace olvane {
namespace {

double steady_seconds()
{
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

} // namespace

DuplicateFilter::DuplicateFilter(Clock clock) : clock_(clock ? std::move(clock) : Clock(steady_seconds)) {}

bool DuplicateFilter::admit(const QString& source_ip, const QString& collapsed_text, double arrival)
{
    Fingerprint fingerprint{source_ip, collapsed_text};
    std::lock_guard lock(lock_);
    // A fingerprint aged exactly the window stays; only older ones go. Lanes may hand records over slightly
    // out of arrival order: an entry younger than `arrival` simply stays.
    for (auto it = recent_events_.begin(); it != recent_events_.end();) {
        if (arrival - it.value() > WINDOW_SECONDS)
            it = recent_events_.erase(it);
        else
            ++it;
    }
    const auto found = recent_events_.constFind(fingerprint);
    if (found != recent_events_.constEnd()) {
        // A repeat that arrived before the entry (out of order between lanes) is a repeat all the same when
        // it lies inside the window.
        return !(arrival - found.value() <= WINDOW_SECONDS && found.value() - arrival <= WINDOW_SECONDS);
    }
    recent_events_.insert(std::move(fingerprint), arrival);
    return true;
}

} // namespace olvane
