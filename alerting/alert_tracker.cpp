/*
 * Follows unacknowledged emergency calls from arrival until someone acknowledges them, their
 * window goes, or tracking is dropped. alert_opened files each call under a new key and starts a
 * one-second timer, whose tick drops calls with vanished windows, repeats the bell and starts
 * overdue escalation e-mails. The acknowledge overloads and acknowledge_for end in
 * acknowledge_keys, which erases the calls first and then writes their records on a background
 * thread. State changes go through changed_ and publish_count, so signals can be held back and
 * joined. The map and flags have no lock, so calls must come from the thread that owns the object.
 */
#include "alerting/alert_tracker.h"

#include "intake/full_test.h"

#include "base/background_thread.h"
#include "base/diagnostic_log.h"
#include "base/message_queue.h"
#include "history/alert_acknowledgements.h"
#include "history/history_database.h"
#include "intake/event_parsing.h"
#include "notify/escalation.h"
#include "notify/event_id_text.h"
#include "notify/notification_settings.h"
#include "platform/os_user_name.h"

#include <QDateTime>
#include <QLocale>

#include <algorithm>
#include <chrono>
#include <exception>

namespace olvane {

namespace {

// How long ago a stored call came, from its received_at on the wall clock; 0 when it cannot be read.
qint64 age_ms(const QString& received_at)
{
    // The C locale makes AM and PM parse the same on every machine, whatever language the system
    // uses. With AP in the pattern, hh is a 12-hour value, so "01:00:00 PM" reads as 13:00.
    const QDateTime came = QLocale::c().toDateTime(received_at, QStringLiteral("yyyy-MM-dd hh:mm:ss AP"));
    // A received_at later than the current wall clock, as after the clock was set back, counts as
    // age 0 rather than a negative age.
    return came.isValid() ? std::max<qint64>(0, came.msecsTo(QDateTime::currentDateTime())) : 0;
}

} // namespace

// Joins the fields in EVENT_FIELDS order and keeps only where each one ends. Fields "ab", "" and
// "cde" become "abcde" with ends 2, 2 and 5. unpacked and field depend on the same order.
PackedEvent::PackedEvent(const EventRecord& event) : id_(event.id)
{
    // The lengths are summed first so that text_ is allocated once instead of growing with each
    // append.
    qsizetype size = 0;
    for (const auto& [name, member] : EVENT_FIELDS)
        size += (event.*member).size();
    text_.reserve(size);
    for (std::size_t i = 0; i < EVENT_FIELDS.size(); ++i) {
        text_ += event.*EVENT_FIELDS[i].second;
        ends_[i] = static_cast<quint32>(text_.size());
    }
}

// Cuts each field from the end of the one before it. With ends 2, 2 and 5 the pieces are (0, 2),
// (2, 0) and (2, 3), so an empty field comes back empty.
EventRecord PackedEvent::unpacked() const
{
    EventRecord event;
    quint32 start = 0;
    for (std::size_t i = 0; i < EVENT_FIELDS.size(); ++i) {
        event.*EVENT_FIELDS[i].second = text_.mid(start, ends_[i] - start);
        start = ends_[i];
    }
    event.id = id_;
    return event;
}

// Reads one field without unpacking the rest. The member pointer is looked up in EVENT_FIELDS; one
// that is not listed there, such as a field that was never packed, gives a null string.
QString PackedEvent::field(QString EventRecord::*member) const
{
    for (std::size_t i = 0; i < EVENT_FIELDS.size(); ++i) {
        if (EVENT_FIELDS[i].second == member) {
            const quint32 start = i == 0 ? 0 : ends_[i - 1];
            return text_.mid(start, ends_[i] - start);
        }
    }
    return QString();
}

AlertTracker::AlertTracker(std::shared_ptr<const SettingsHolder> settings, QString database_file,
                           AlertTrackerHooks hooks, QObject* parent)
    : QObject(parent), settings_(std::move(settings)), database_file_(std::move(database_file)),
      hooks_(std::move(hooks))
{
    // The steady clock does not jump when the system time is changed, so waiting times and bell
    // intervals stay right. Every time kept in an Alert is on this clock.
    if (!hooks_.monotonic_ms) {
        hooks_.monotonic_ms = [] {
            return qint64(std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::steady_clock::now().time_since_epoch())
                              .count());
        };
    }
    // Calling an empty std::function throws, so a bell that does nothing lets tick call it without
    // a test.
    if (!hooks_.ring)
        hooks_.ring = [] {};
    // The timer is only set up here. alert_opened starts it, and it stops whenever the map becomes
    // empty, so an idle tracker does not wake up.
    timer_.setInterval(TICK_MILLISECONDS);
    connect(&timer_, &QTimer::timeout, this, &AlertTracker::tick);
}

qint64 AlertTracker::now() const
{
    return hooks_.monotonic_ms();
}

quint64 AlertTracker::alert_opened(std::optional<qint64> event_id, const EventRecord& event, bool earlier_run)
{
    const std::shared_ptr<const NotificationSettings> settings = settings_->current();
    if (settings->alerting.webhook && !earlier_run) {
        // No thread for the post must not cost the call its alert.
        try {
            start_webhook_job(settings->alerting.webhook_url, event_id, event, settings->customer_name.trimmed(),
                              hooks_.webhook_options);
        } catch (const std::exception& failure) {
            DiagnosticLog::instance().error(QStringLiteral("Webhook post failed id=%1").arg(id_text(event_id)),
                                            QString::fromUtf8(failure.what()));
        }
    }
    // Keys start at 1 and rise with each arrival, so the map's key order is also the order of
    // arrival.
    const quint64 key = next_key_++;
    // The clock is read once, so the call's arrival and its first bell carry the same moment and
    // the first repeat is due one full interval later.
    const qint64 arrived = now();
    Alert& alert = alerts_[key];
    alert.event_id = event_id;
    // A stored call's escalation reads its raw message back from the history; thousands of unacknowledged
    // calls must not hold up to a megabyte each meanwhile.
    if (event_id) {
        EventRecord without_raw = event;
        without_raw.raw_message = QString();
        alert.fields = PackedEvent(without_raw);
    } else {
        alert.fields = PackedEvent(event);
    }
    alert.arrived_ms = arrived;
    // For an earlier run's call the wall-clock age is taken off the steady clock: arriving at
    // 500000 ms with an age of 90 s gives 410000. The result can be negative when the call is
    // older than the steady clock's own start.
    alert.came_ms = earlier_run ? arrived - age_ms(event.received_at) : arrived;
    alert.last_ring_ms = arrived;
    alert.earlier_run = earlier_run;
    // The test mark is read from the event passed in, because the packed copy may have lost its
    // raw message above.
    alert.test = settings->alerting.mark_test_alerts && is_test_record(event.raw_message);
    // A new call rings at once; its bell stands for every call, which go on from here.
    if (silenced_) {
        // Resetting every last_ring_ms matters here: the calls went unrung during the silence, and
        // would otherwise all be overdue at the next tick and ring again right after the new call.
        end_silence();
        for (auto& [other_key, other] : alerts_)
            other.last_ring_ms = arrived;
    }
    // Starting a running QTimer restarts its interval, so a stream of calls less than a second
    // apart would keep putting off the tick.
    if (!timer_.isActive())
        timer_.start();
    publish_change();
    return key;
}

// Sets both flags together: had_window without window_open is the state that prune takes for a
// vanished window.
void AlertTracker::window_opened(quint64 key)
{
    const auto found = alerts_.find(key);
    if (found == alerts_.end())
        return;
    found->second.window_open = true;
    found->second.had_window = true;
    publish_change();
}

// Clearing had_window as well puts the call back to waiting, so prune keeps it. A call whose
// window is not open is left alone, so one already marked by window_gone is not revived.
void AlertTracker::window_withdrawn(quint64 key)
{
    const auto found = alerts_.find(key);
    if (found == alerts_.end() || !found->second.window_open)
        return;
    found->second.window_open = false;
    found->second.had_window = false;
    publish_change();
}

// Leaves had_window set, which takes the call out of unacknowledged_count at once and lets prune
// erase it at the next tick.
void AlertTracker::window_gone(quint64 key)
{
    const auto found = alerts_.find(key);
    if (found == alerts_.end() || !found->second.window_open)
        return;
    // Counted as gone at once (unacknowledged_count), dropped at the next look as before.
    found->second.window_open = false;
    // Only noted here; the signals go out with the next publish_count, at the latest from the next
    // tick unless the count is held.
    changed_ = true;
}

void AlertTracker::unlisted(quint64 key)
{
    const auto found = alerts_.find(key);
    if (found == alerts_.end())
        return;
    // Still unacknowledged: it keeps its bell and its escalation, and is counted as before.
    found->second.unlisted = true;
    publish_change();
}

// Drops the unlisted calls without recording an acknowledgement or emitting acknowledged. Their
// escalation flag is not set either, so an e-mail job already started is not called off.
void AlertTracker::unlisted_seen()
{
    std::erase_if(alerts_, [](const auto& entry) { return entry.second.unlisted; });
    if (alerts_.empty())
        timer_.stop();
    publish_change();
}

// Changes made during the hold stay noted in changed_, so the release emits unacknowledged_changed
// once however many calls came.
void AlertTracker::hold_count(bool hold)
{
    count_held_ = hold;
    if (!hold)
        publish_count();
}

// The list case leaves the switch and shares the final return, which also gives the function a
// result on every path.
const char* AlertTracker::ended_by(AcknowledgedBy how)
{
    switch (how) {
    case AcknowledgedBy::button:
        return ENDED_BY_BUTTON;
    case AcknowledgedBy::window_closed:
        return ENDED_BY_WINDOW_CLOSED;
    case AcknowledgedBy::list:
        break;
    }
    return ENDED_BY_LIST;
}

// Filters out presses that came too soon and keys no longer followed, then hands the rest over as
// one batch, so there is one count update and one recording thread for all of them.
std::vector<quint64> AlertTracker::acknowledge(const std::vector<Press>& presses, AcknowledgedBy how, qint64 guard_ms)
{
    std::vector<quint64> keys;
    keys.reserve(presses.size());
    for (const Press& press : presses) {
        if (deliberate(press.on_surface_ms, guard_ms) && alerts_.count(press.key))
            keys.push_back(press.key);
    }
    acknowledge_keys(keys, QString::fromLatin1(ended_by(how)));
    return keys;
}

// Checks in this order so that a press on a call already gone reports not_followed even when it
// also came too soon.
AcknowledgeResult AlertTracker::acknowledge(const Press& press, AcknowledgedBy how, qint64 guard_ms)
{
    if (!alerts_.count(press.key))
        return AcknowledgeResult::not_followed;
    if (!deliberate(press.on_surface_ms, guard_ms))
        return AcknowledgeResult::too_soon;
    acknowledge(std::vector<Press>{press}, how, guard_ms);
    return AcknowledgeResult::acknowledged;
}

// A time of 0 against a guard of 0 always passes deliberate; a negative time would not, even with
// no guard.
void AlertTracker::acknowledge(quint64 key, AcknowledgedBy how)
{
    acknowledge(Press{key, 0}, how, 0);
}

void AlertTracker::acknowledge_for(quint64 key, const QString& user, const QString& how)
{
    acknowledge_keys({key}, how, user);
}

void AlertTracker::acknowledge_from_list(const std::vector<quint64>& keys)
{
    std::vector<Press> presses;
    presses.reserve(keys.size());
    for (const quint64 key : keys)
        presses.push_back({key, 0});
    acknowledge(presses, AcknowledgedBy::list, 0);
}

// Keeps the first showing for each surface; -1 marks one that has not shown the call, so later
// showings do not move the time.
void AlertTracker::shown(quint64 key, Surface surface)
{
    const auto found = alerts_.find(key);
    if (found == alerts_.end())
        return;
    qint64& first = found->second.first_shown_ms[static_cast<std::size_t>(surface)];
    if (first < 0)
        first = now();
}

// Ends the calls in memory first and records them afterwards, so a slow or failing database never
// keeps an alert alive. A key that is unknown, or given a second time, is skipped.
void AlertTracker::acknowledge_keys(const std::vector<quint64>& keys, const QString& how, const QString& user)
{
    struct Recorded
    {
        qint64 event_id;
        qint64 waited_seconds;
    };
    std::vector<Recorded> recorded;
    bool any = false;
    const qint64 current = now();
    for (const quint64 key : keys) {
        const auto found = alerts_.find(key);
        if (found == alerts_.end())
            continue;
        any = true;
        // The flag exists only once tick has tried to escalate the call. The e-mail job was given
        // the same shared flag, so it must be set before the alert is erased.
        if (found->second.acknowledged)
            found->second.acknowledged->store(true);
        // A call without an event id has no stored row to mark, so it ends without a record. The
        // wait is in whole seconds: 125900 ms gives 125.
        if (found->second.event_id)
            recorded.push_back(
                {*found->second.event_id, std::max<qint64>(0, (current - found->second.arrived_ms) / 1000)});
        // Erased before the signal, so a listener that asks the tracker already finds the call
        // gone. The iterator must not be used after this.
        alerts_.erase(found);
        emit acknowledged(key);
    }
    if (!any)
        return;
    if (alerts_.empty())
        timer_.stop();
    publish_change();

    const AlertingSettings& alerting = settings_->current()->alerting;
    if (!alerting.record_acknowledgements || recorded.empty())
        return;
    // Stays empty when the details option is off; the acknowledgement is then recorded with its
    // moment alone.
    std::optional<AcknowledgementDetails> details;
    if (alerting.record_ack_details)
        details = AcknowledgementDetails{user.isEmpty() ? QString::fromStdString(platform::os_user_name()) : user, how};
    // Off the GUI thread: a history file held by another process would otherwise stall every alert window
    // for as long as the write waits for its lock. Many acknowledged together share one thread.
    const auto record = [database_file = database_file_, recorded = std::move(recorded),
                         moment = format_received_at(QDateTime::currentDateTime()), details,
                         queue = hooks_.report_queue] {
        bool any_recorded = false;
        for (const Recorded& call : recorded) {
            // Each call has its own try, so one that fails is logged and the others are still
            // written.
            try {
                record_acknowledgement(database_file, call.event_id, moment, details);
                any_recorded = true;
                DiagnosticLog::instance().info(
                    QStringLiteral("Alert acknowledged id=%1 after %2 s").arg(call.event_id).arg(call.waited_seconds));
            } catch (const DatabaseError& error) {
                DiagnosticLog::instance().error(
                    QStringLiteral("Alert acknowledgement id=%1 could not be recorded").arg(call.event_id),
                    error.text());
            } catch (const std::exception& error) {
                DiagnosticLog::instance().error(
                    QStringLiteral("Alert acknowledgement id=%1 could not be recorded").arg(call.event_id),
                    QString::fromUtf8(error.what()));
            }
        }
        // The history list shows the moment in a column of its own.
        if (details && any_recorded && queue)
            queue->post(HistoryRefreshMessage{});
    };
    try {
        start_background_thread("record_acknowledgement", record);
    } catch (const std::exception&) {
        // No thread for it: recorded here rather than lost.
        record();
    }
}

// Waiting calls have had_window false and are kept. The result tells tick whether listeners need
// to hear of a change.
bool AlertTracker::prune()
{
    const std::size_t before = alerts_.size();
    // A window deleted without being closed by the operator is no longer open, but was not acknowledged.
    std::erase_if(alerts_, [](const auto& entry) { return entry.second.had_window && !entry.second.window_open; });
    if (alerts_.empty())
        timer_.stop();
    return alerts_.size() != before;
}

void AlertTracker::tick()
{
    // Pruning comes first so that a call whose window has vanished neither rings nor escalates in
    // this pass.
    if (prune())
        changed_ = true;
    // Holding the pointer keeps one settings object for the whole pass, even if new settings are
    // saved meanwhile.
    const std::shared_ptr<const NotificationSettings> settings = settings_->current();
    const AlertingSettings& alerting = settings->alerting;
    const qint64 current = now();
    // Ended before the loop, so calls that became overdue during the silence ring in this same
    // tick.
    if (silenced_ && current >= silenced_until_ms_)
        end_silence();
    bool ring = false;
    for (auto& [key, alert] : alerts_) {
        if (alerting.repeat_alarm && !silenced_ &&
            current - alert.last_ring_ms >= qint64(alerting.repeat_alarm_seconds) * 1000) {
            // Counted from now rather than from when the bell was due, so a late tick gives one
            // bell and not a burst to catch up.
            alert.last_ring_ms = current;
            ring = true;
        }
        // With escalation_minutes at 10 the call is due once 600000 ms have passed. If the option
        // is switched on later, calls already past that limit escalate at the next tick.
        const qint64 waited = current - alert.arrived_ms;
        if (alerting.escalation_email && !alert.escalated &&
            waited >= qint64(alerting.escalation_minutes) * 60 * 1000) {
            // Whole minutes, rounded down: 10 min 59 s is reported as 10.
            const int minutes = int(waited / 60'000);
            try {
                // Made once and kept when starting the job fails, so a retry uses the same flag.
                if (!alert.acknowledged)
                    alert.acknowledged = std::make_shared<std::atomic<bool>>(false);
                if (alert.event_id)
                    start_stored_escalation_job(database_file_, *alert.event_id, alert.event(), settings, minutes,
                                                hooks_.smtp_options, alert.acknowledged, hooks_.report_queue);
                else
                    start_escalation_job(std::nullopt, alert.event(), settings, minutes, hooks_.smtp_options,
                                         alert.acknowledged, hooks_.report_queue);
                // Reached only when the job was started; an exception skips it, which is what
                // makes the next tick try again.
                alert.escalated = true;
            } catch (const std::exception& failure) {
                // No thread for the e-mail: the next tick tries again, so the escalation is only late.
                DiagnosticLog::instance().error(
                    QStringLiteral("Escalation email failed id=%1").arg(id_text(alert.event_id)),
                    QString::fromUtf8(failure.what()));
            }
        }
    }
    // Alerts due at the same moment share one bell.
    if (ring)
        hooks_.ring();
    // Runs even when nothing was pruned: it passes on a change noted by window_gone, and a count
    // that moved because repeat_alarm was switched.
    publish_count();
}

// Calling it again during a silence starts the full period anew from now.
void AlertTracker::silence()
{
    const AlertingSettings& alerting = settings_->current()->alerting;
    const int unacknowledged = unacknowledged_count();
    if (!alerting.repeat_alarm || unacknowledged == 0)
        return;
    silenced_ = true;
    silenced_until_ms_ = now() + qint64(alerting.silence_minutes) * 60'000;
    DiagnosticLog::instance().info(QStringLiteral("Alarm silenced for %1 min; unacknowledged emergency calls: %2")
                                       .arg(alerting.silence_minutes)
                                       .arg(unacknowledged));
    emit silence_changed(true);
}

// The silence may have run out before the next tick ends it, so the remainder is kept from going
// below 0.
qint64 AlertTracker::silence_left_ms() const
{
    return silenced_ ? std::max<qint64>(0, silenced_until_ms_ - now()) : 0;
}

// Returns early when nothing is silenced, so callers such as publish_count can call it freely
// without a needless signal.
void AlertTracker::end_silence()
{
    if (!silenced_)
        return;
    silenced_ = false;
    silenced_until_ms_ = 0;
    emit silence_changed(false);
}

// The escalation flags are not set, so dropping the calls does not cancel e-mail jobs already
// started. Publishing with an empty map also ends a silence, unless the count is held.
void AlertTracker::forget_all()
{
    alerts_.clear();
    timer_.stop();
    publish_change();
}

int AlertTracker::open_count() const
{
    return int(
        std::count_if(alerts_.begin(), alerts_.end(), [](const auto& entry) { return entry.second.window_open; }));
}

// Counts calls that wait for a window and calls whose window is open. A call whose window vanished
// is left out even before prune removes it.
int AlertTracker::unacknowledged_count() const
{
    const auto live = std::count_if(alerts_.begin(), alerts_.end(), [](const auto& entry) {
        return !entry.second.had_window || entry.second.window_open;
    });
    return int(live);
}

int AlertTracker::waiting_count() const
{
    return settings_->current()->alerting.repeat_alarm ? unacknowledged_count() : 0;
}

void AlertTracker::publish_change()
{
    changed_ = true;
    publish_count();
}

// Emits only what differs from the last publication. During a hold it returns before touching
// anything, so changed_ survives for the release.
void AlertTracker::publish_count()
{
    if (count_held_)
        return;
    if (alerts_.empty())
        end_silence();
    // Cleared before the signal, so a change made by a listener is noted afresh rather than wiped.
    if (changed_) {
        changed_ = false;
        emit unacknowledged_changed();
    }
    const int count = waiting_count();
    if (count == published_count_)
        return;
    published_count_ = count;
    emit waiting_count_changed(count);
}

// An alert without an event id never matches, since an empty optional is unequal to any number.
bool AlertTracker::holds_event(qint64 event_id) const
{
    // Asked for the rows in view only; a scan costs less than an index kept in step with every change.
    return std::any_of(alerts_.begin(), alerts_.end(),
                       [event_id](const auto& entry) { return entry.second.event_id == event_id; });
}

} // namespace olvane
