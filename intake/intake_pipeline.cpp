/*
 * Takes one payload through three stages that share a Decision, whose kind records how far it got.
 * examine sets empty, routine or emergency, filter turns an emergency into duplicate or accepted,
 * and announce acts on those last two kinds alone. handle_message runs the stages in turn on the
 * calling thread. Code that calls the stages itself must keep that order and report routine
 * payloads through count_routine, because examine counts nothing.
 */
#include "intake/intake_pipeline.h"

#include "base/diagnostic_log.h"
#include "base/email_status.h"
#include "base/message_queue.h"
#include "base/unicode_text.h"
#include "history/history_database.h"
#include "intake/event_parsing.h"
#include "intake/payload_decoding.h"
#include "intake/recognition.h"

#include <QDateTime>

namespace olvane {

Classification classify_payload(QByteArrayView data, QString& text)
{
    // Stripping comes before the empty test, so a payload of nothing but white space counts as
    // empty, not routine.
    text = strip_white_space(decode_avaya_message(data));
    if (text.isEmpty())
        return Classification::empty;
    return looks_like_emergency(text) ? Classification::emergency : Classification::routine;
}

// messages is copied into messages_ and moved only into the store: members initialize in
// declaration order and store_ comes later, so moving it earlier would hand the store a null
// pointer.
IntakePipeline::IntakePipeline(std::shared_ptr<HistoryDatabase> database, std::shared_ptr<MessageQueue> messages,
                               AutoSend auto_send, AlertJobStarter start_alert_job, Clock clock,
                               std::chrono::milliseconds store_deadline)
    : messages_(messages), auto_send_(std::move(auto_send)), start_alert_job_(std::move(start_alert_job)),
      store_deadline_(store_deadline), recent_events_(std::move(clock)),
      store_(EventStore::create(std::move(database), std::move(messages)))
{
}

IntakePipeline::~IntakePipeline()
{
    // store() gives out shared ownership, so the store may outlive this object and has to be
    // stopped explicitly.
    store_->stop();
}

Arrival IntakePipeline::arrival_now() const
{
    Arrival arrival = Arrival::now();
    // Duplicate checks compare this stamp with the filter's own clock, which the constructor may
    // have been given; a stamp from another clock would not be comparable.
    arrival.monotonic = recent_events_.now();
    return arrival;
}

void IntakePipeline::handle_message(QByteArrayView data, const QString& source_ip, const QString& protocol)
{
    handle_message(data, source_ip, protocol, arrival_now());
}

void IntakePipeline::handle_message(QByteArrayView data, const QString& source_ip, const QString& protocol,
                                    const Arrival& arrival)
{
    // A vector of one, because announce works on batches.
    std::vector<Decision> decisions{examine(data, source_ip, protocol, arrival)};
    if (decisions.front().kind == Decision::Kind::routine)
        count_routine(1);
    filter(decisions.front());
    announce(decisions);
}

IntakePipeline::Decision IntakePipeline::examine(QByteArrayView data, const QString& source_ip, const QString& protocol,
                                                 const Arrival& arrival) const
{
    if (examine_hook_)
        examine_hook_(data);
    Decision decision;
    QString text;
    switch (classify_payload(data, text)) {
    case Classification::empty:
        // The link hears nothing of an empty payload.
        return decision;
    case Classification::routine:
        link_->heard(source_ip, text, arrival.wall_ms, false);
        decision.kind = Decision::Kind::routine;
        return decision;
    case Classification::emergency:
        link_->heard(source_ip, text, arrival.wall_ms, true);
        break;
    }
    decision.kind = Decision::Kind::emergency;
    decision.source_ip = source_ip;
    decision.protocol = protocol;
    decision.arrival = arrival;
    decision.fingerprint = DuplicateFilter::digest(collapse_white_space(text));
    // Parsed before the duplicate check so that this costly, pure step can run on several threads; a
    // repeat's parse is simply dropped.
    decision.event = parse_emergency_message(text, source_ip, QDateTime::fromMSecsSinceEpoch(arrival.wall_ms));
    // Replaces the event's source with a label, so source A over UDP reads "A (UDP)";
    // decision.source_ip stays bare for the duplicate check and the log.
    decision.event.source_ip = source_ip + QStringLiteral(" (") + protocol + QLatin1Char(')');
    return decision;
}

void IntakePipeline::filter(Decision& decision)
{
    // Also makes a second call harmless: an accepted decision is not checked against its own
    // fingerprint.
    if (decision.kind != Decision::Kind::emergency)
        return;
    if (!recent_events_.admit(decision.source_ip, decision.fingerprint, decision.arrival.monotonic)) {
        decision.kind = Decision::Kind::duplicate;
        return;
    }
    decision.kind = Decision::Kind::accepted;
    // Kept in the decision so that the status stored with the event and the later choice to start
    // a job agree, even if the option changes in between.
    decision.auto_send = auto_send_ && auto_send_();
    decision.event.email_status = decision.auto_send ? pending_email_status() : not_enabled_email_status();
}

void IntakePipeline::count_routine(long long count)
{
    // Relaxed order is enough, as no other data is published through this counter.
    if (count != 0)
        discarded_messages_.fetch_add(count, std::memory_order_relaxed);
}

void IntakePipeline::announce(std::vector<Decision>& decisions)
{
    std::vector<EventStore::Entry> entries;
    for (const Decision& decision : decisions)
        if (decision.kind == Decision::Kind::accepted)
            entries.push_back({decision.event, decision.source_ip, decision.protocol});
    // Every accepted event's row is committed (or given up on) before any of them is announced, so each
    // WARNING record, alert and e-mail follows its own row.
    const std::vector<EventStore::Outcome> outcomes = store_->store(entries, store_deadline_);

    DiagnosticLog& log = DiagnosticLog::instance();
    // Advances for accepted decisions only, since the others have no entry. With routine,
    // accepted, duplicate, accepted, the last decision uses entry and outcome 1.
    std::size_t next = 0;
    for (const Decision& decision : decisions) {
        if (decision.kind == Decision::Kind::duplicate) {
            log.info(QStringLiteral("Duplicate emergency record suppressed from %1/%2")
                         .arg(decision.source_ip, decision.protocol));
            continue;
        }
        if (decision.kind != Decision::Kind::accepted)
            continue;
        const EventStore::Entry& entry = entries[next];
        const EventStore::Outcome& outcome = outcomes[next++];
        const EventRecord& event = decision.event;
        // A record that is not stored still reaches the operator and the e-mail job: holding back a detected
        // emergency because the history is locked or the disk is full would be worse than an event without
        // an id.
        EventStore::log_outcome(outcome, entry);
        // Posted before the job starts, so the event is queued ahead of anything its job may post.
        messages_->post(EventMessage{outcome.id, event});
        if (decision.auto_send && start_alert_job_)
            start_alert_job_(outcome.id, event, outcome.late_row);
    }
}

} // namespace olvane
