#pragma once

#include "base/event_record.h"
#include "intake/arrival.h"
#include "intake/duplicate_filter.h"
#include "intake/event_store.h"
#include "intake/phone_system_link.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace olvane {

class HistoryDatabase;
class MessageQueue;

// Stage one, pure: decodes and strips the payload into its searchable text and says what it is.
enum class Classification
{
    empty,
    routine,
    emergency
};
Classification classify_payload(QByteArrayView data, QString& text);

// Turns one received payload into nothing (empty, routine, a repeat) or one accepted emergency event:
// stored, logged, posted to the UI queue and, with automatic e-mail on, handed to an alert e-mail job.
// Its stages are named parts, so the intake queue can run them on threads of their own:
//   examine  - classify the payload and, for an emergency record, parse and label it (pure);
//   filter   - the duplicate check by arrival time (the only shared state besides the discard counter);
//   announce - store (in one transaction for all given), then for each event in order its log record,
//              its UI message and its alert e-mail job.
// Thread-safe.
class IntakePipeline
{
public:
    // Starts one alert e-mail job; the id is empty when the event is not (yet) stored. An event announced
    // before its row was committed comes with where the job leaves its status for the row stored later.
    using AlertJobStarter = std::function<void(std::optional<qint64> event_id, const EventRecord& event,
                                               std::shared_ptr<LateRowStatus> late_row)>;
    // Whether automatic e-mail is on at the moment of the call; read once for each emergency event.
    using AutoSend = std::function<bool()>;
    using Clock = DuplicateFilter::Clock;

    // `clock` is the duplicate window's monotonic clock for payloads handed over without an arrival time;
    // `store_deadline` how long announcing waits for an event's row.
    IntakePipeline(std::shared_ptr<HistoryDatabase> database, std::shared_ptr<MessageQueue> messages,
                   AutoSend auto_send, AlertJobStarter start_alert_job, Clock clock = {},
                   std::chrono::milliseconds store_deadline = EventStore::DEADLINE);
    ~IntakePipeline();
    IntakePipeline(const IntakePipeline&) = delete;
    IntakePipeline& operator=(const IntakePipeline&) = delete;

    // What became of one payload.
    struct Decision
    {
        enum class Kind
        {
            empty,
            routine,
            emergency, // examined, not yet filtered
            duplicate,
            accepted
        };
        Kind kind = Kind::empty;
        QString source_ip;
        QString protocol;
        Arrival arrival;
        QByteArray fingerprint; // the digest of the collapsed text, for the duplicate filter
        EventRecord event;
        bool auto_send = false;
    };

    // The whole road of one payload on the calling thread; arrived now unless told.
    void handle_message(QByteArrayView data, const QString& source_ip, const QString& protocol);
    void handle_message(QByteArrayView data, const QString& source_ip, const QString& protocol, const Arrival& arrival);

    Decision examine(QByteArrayView data, const QString& source_ip, const QString& protocol,
                     const Arrival& arrival) const;
    // Turns an examined emergency into accepted or duplicate; must see each lane's records in arrival order.
    void filter(Decision& decision);
    // Announces the duplicates and accepted events among `decisions`, in their order.
    void announce(std::vector<Decision>& decisions);
    void count_routine(long long count);

    // Now, on the wall clock and on the duplicate window's clock.
    Arrival arrival_now() const;
    long long discarded_messages() const { return discarded_messages_.load(std::memory_order_relaxed); }
    const std::shared_ptr<EventStore>& store() const { return store_; }
    // Fed by examine with every payload that has text.
    const std::shared_ptr<PhoneSystemLink>& link() const { return link_; }
    // The program closes: what waits to be stored is stored within `deadline` or journaled; how many were
    // journaled.
    std::size_t flush_on_close(std::chrono::milliseconds deadline = EventStore::CLOSE_DEADLINE)
    {
        return store_->flush_on_close(deadline);
    }

    // Tests: called with every payload before it is examined, so a test can slow that stage down. Set it
    // before any payload arrives.
    void set_examine_hook(std::function<void(QByteArrayView)> hook) { examine_hook_ = std::move(hook); }

private:
    std::shared_ptr<MessageQueue> messages_;
    AutoSend auto_send_;
    AlertJobStarter start_alert_job_;
    std::chrono::milliseconds store_deadline_;
    DuplicateFilter recent_events_;
    std::shared_ptr<EventStore> store_;
    std::shared_ptr<PhoneSystemLink> link_ = std::make_shared<PhoneSystemLink>();
    std::atomic<long long> discarded_messages_{0};
    std::function<void(QByteArrayView)> examine_hook_;
};

} // namespace olvane
