#pragma once

#include "base/event_record.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QHash>
#include <QString>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace olvane {

class HistoryDatabase;
class MessageQueue;
class SettingsHolder;

// Turns one received payload into nothing (empty, routine, a repeat) or one accepted emergency event:
// stored, logged, posted to the UI queue and, with automatic e-mail on, handed to an alert e-mail job.
// Thread-safe: the duplicate table and the discard counter are guarded by the intake lock, which is never
// held while the database, the log or the queue is called.
class IntakePipeline
{
public:
    // Starts one alert e-mail job; the id is empty when the event could not be stored.
    using AlertJobStarter = std::function<void(std::optional<qint64> event_id, const EventRecord& event)>;
    // Monotonic time in seconds.
    using Clock = std::function<double()>;

    static constexpr double DUPLICATE_WINDOW_SECONDS = 8.0;

    IntakePipeline(std::shared_ptr<HistoryDatabase> database, std::shared_ptr<MessageQueue> messages,
                   std::shared_ptr<const SettingsHolder> settings, AlertJobStarter start_alert_job, Clock clock = {});
    IntakePipeline(const IntakePipeline&) = delete;
    IntakePipeline& operator=(const IntakePipeline&) = delete;

    // What the fast steps decided about one payload (decode, recognise, duplicate check, parse, label).
    struct Outcome
    {
        enum class Kind
        {
            nothing,   // empty or routine
            duplicate, // a repeat inside the window
            accepted
        };
        Kind kind = Kind::nothing;
        QString source_ip;
        QString protocol;
        EventRecord event;
        bool auto_send = false;
    };

    // The whole road of one payload, on the calling thread.
    void handle_message(QByteArrayView data, const QString& source_ip, const QString& protocol);

    // The same road in two halves, so the intake can keep classifying while an event is being stored:
    // accept_payload writes nothing anywhere but the duplicate table and the discard counter; finish
    // writes the log records, stores, posts and starts the e-mail job, in the order handle_message would.
    Outcome accept_payload(QByteArrayView data, const QString& source_ip, const QString& protocol);
    void finish(const Outcome& outcome);

    // accept_payload in two steps again, so the pure work can run on several threads while the duplicate
    // check still sees the payloads in arrival order. recognise decodes, strips and recognises (counting
    // routine traffic) and returns the searchable text of an emergency record, or nothing;
    // accept_text does the rest for that text.
    std::optional<QString> recognise(QByteArrayView data);
    // The same without counting: the caller adds its routine payloads in one step with add_discarded,
    // so decoders working side by side take the intake lock once a chunk, not once a payload.
    enum class Recognition
    {
        empty,
        routine,
        emergency
    };
    Recognition recognise_uncounted(QByteArrayView data, QString& text);
    void add_discarded(long long count);
    Outcome accept_text(const QString& text, const QString& source_ip, const QString& protocol);

    long long discarded_messages() const;

private:
    // The text enters as its SHA-256 digest: a window of large payloads would otherwise keep every one
    // of their texts for 8 seconds.
    struct Fingerprint
    {
        QString source_ip;
        QByteArray text;
        bool operator==(const Fingerprint&) const = default;
    };
    friend size_t qHash(const Fingerprint& key, size_t seed) noexcept
    {
        return qHashMulti(seed, key.source_ip, key.text);
    }

    // True when the fingerprint was entered; false for a repeat inside the window.
    bool enter_fingerprint(Fingerprint fingerprint, double now);

    std::shared_ptr<HistoryDatabase> database_;
    std::shared_ptr<MessageQueue> messages_;
    std::shared_ptr<const SettingsHolder> settings_;
    AlertJobStarter start_alert_job_;
    Clock clock_;

    mutable std::mutex intake_lock_;
    QHash<Fingerprint, double> recent_events_;
    long long discarded_messages_ = 0;
};

} // namespace olvane
