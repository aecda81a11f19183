#pragma once

#include <QByteArray>
#include <QHash>
#include <QString>

#include <deque>
#include <functional>
#include <mutex>
#include <utility>

namespace olvane {

// The duplicate check: a record from the same address with the same white-space-collapsed text, accepted
// less than the window before, is a repeat. Times are the records' arrival times on the monotonic clock,
// so a record that waited in the intake is judged by when it came, not by when it was looked at; the clock
// serves callers that have no arrival time. Thread-safe; the check and the entry are one step.
class DuplicateFilter
{
public:
    // Monotonic time in seconds.
    using Clock = std::function<double()>;

    static constexpr double WINDOW_SECONDS = 8.0;

    explicit DuplicateFilter(Clock clock = {});

    // What the table keeps of a record's white-space-collapsed text: its SHA-256, so a window of large
    // payloads does not keep every one of their texts for the whole window.
    static QByteArray digest(const QString& collapsed_text);

    // True when the record is new (its fingerprint is entered at `arrival`); false for a repeat, which does
    // not renew the entry. `text_digest` is digest() of the collapsed text.
    bool admit(const QString& source_ip, const QByteArray& text_digest, double arrival);
    double now() const { return clock_(); }

private:
    struct Fingerprint
    {
        QString source_ip;
        QByteArray text; // the digest
        bool operator==(const Fingerprint&) const = default;
    };
    friend size_t qHash(const Fingerprint& key, size_t seed) noexcept
    {
        return qHashMulti(seed, key.source_ip, key.text);
    }

    Clock clock_;
    std::mutex lock_;
    QHash<Fingerprint, double> recent_events_;
    // The same entries in the order they were made, so pruning looks only at the oldest ones instead of
    // scanning the table on every record (a dense burst holds tens of thousands in its window).
    std::deque<std::pair<double, Fingerprint>> entered_;
};

} // namespace olvane
