#include "intake/duplicate_filter.h"

#include "intake/arrival.h"

#include <QCryptographicHash>

namespace olvane {

DuplicateFilter::DuplicateFilter(Clock clock) : clock_(clock ? std::move(clock) : Clock(monotonic_seconds)) {}

QByteArray DuplicateFilter::digest(const QString& collapsed_text)
{
    return QCryptographicHash::hash(
        QByteArrayView(reinterpret_cast<const char*>(collapsed_text.utf16()), collapsed_text.size() * 2),
        QCryptographicHash::Sha256);
}

bool DuplicateFilter::admit(const QString& source_ip, const QByteArray& text_digest, double arrival)
{
    Fingerprint fingerprint{source_ip, text_digest};
    std::lock_guard lock(lock_);
    // A fingerprint aged exactly the window stays; only older ones go. The lanes hand records over nearly,
    // not exactly, in arrival order, so the oldest entries are pruned from the front and every entry found
    // is judged by its own age as well.
    while (!entered_.empty() && arrival - entered_.front().first > WINDOW_SECONDS) {
        const auto found = recent_events_.constFind(entered_.front().second);
        if (found != recent_events_.constEnd() && found.value() == entered_.front().first)
            recent_events_.erase(found);
        entered_.pop_front();
    }
    const auto found = recent_events_.find(fingerprint);
    if (found != recent_events_.end()) {
        const double age = arrival - found.value();
        // A repeat that arrived just before the entry (another lane) is inside the window all the same.
        if (age <= WINDOW_SECONDS && -age <= WINDOW_SECONDS)
            return false;
        if (age < 0)
            return true;
        // Older than the window but not yet pruned: this is a new record.
        found.value() = arrival;
    } else {
        recent_events_.insert(fingerprint, arrival);
    }
    entered_.emplace_back(arrival, std::move(fingerprint));
    return true;
}

} // namespace olvane
