/*
 * Builds the e-mail that follows an unacknowledged alert and sends it, either on the caller's
 * thread with one attempt or as a job in the shared e-mail slots with at most two. Both job
 * starters fill an EscalationJob and differ in where its event comes from: a copy kept in memory,
 * or a row read back from the history file. Each attempt checks the ended flag, gets the event and
 * sends; it then logs success, queues attempt 2 or reports the failure. Both attempts share one
 * const job, so they use the same settings, options and minutes waited.
 */
#include "notify/escalation.h"

#include "base/diagnostic_log.h"
#include "base/event_summary.h"
#include "base/message_queue.h"
#include "history/history_database.h"
#include "notify/email_jobs.h"
#include "notify/event_id_text.h"
#include "notify/notification_settings.h"
#include "notify/send_slots.h"

#include <chrono>
#include <functional>

namespace olvane {

namespace {

struct AttemptResult
{
    std::optional<QString> failure; // none: sent
    bool settings_fault = false;    // the same settings would fail again: not worth a retry
};

// One build and send, with the outcome as a value. failure_of reduces an exception to its text, so
// the inner handler must note the kind of failure before the exception gets there.
AttemptResult attempt_escalation(const EventRecord& event, const NotificationSettings& settings, int minutes_waited,
                                 const SmtpOptions& options)
{
    AttemptResult result;
    result.failure = failure_of([&] {
        try {
            const EscalationEmail email = escalation_email(event, settings, minutes_waited);
            // The same server, account and rules as the alert e-mail; only the recipients differ.
            NotificationSettings escalation = settings;
            // Replaced in a local copy, because the settings passed in may be a snapshot that
            // other threads are reading.
            escalation.recipients = settings.alerting.escalation_recipients;
            send_email_message(email.subject, email.body, escalation, options);
        } catch (const ValidationError&) {
            // Set before the rethrow: failure_of still needs the exception for the text, but its
            // type is lost afterwards.
            result.settings_fault = true;
            throw;
        }
    });
    return result;
}

void log_sent(std::optional<qint64> event_id, int minutes_waited)
{
    DiagnosticLog::instance().info(
        QStringLiteral("Escalation email sent id=%1 after %2 min").arg(id_text(event_id)).arg(minutes_waited));
}

void log_failed(std::optional<qint64> event_id, const QString& failure)
{
    DiagnosticLog::instance().error(QStringLiteral("Escalation email failed id=%1").arg(id_text(event_id)), failure);
}

// One escalation e-mail in the program's e-mail slots. The event is read when an attempt starts, so the
// wait for the retry holds no raw message.
struct EscalationJob
{
    // Both job starters fill these members by position, so a change of their order must be made
    // there too.
    std::optional<qint64> event_id;
    // Called once per attempt on the job's thread; for a stored alert, a retry therefore reads the
    // history file again.
    std::function<EventRecord()> event;
    std::shared_ptr<const NotificationSettings> settings;
    int minutes_waited = 0;
    SmtpOptions options;
    std::shared_ptr<const std::atomic<bool>> ended;
    std::shared_ptr<MessageQueue> report_queue;
};

// Takes the event the attempt has already read, so the history is not opened again just for the
// extension and time. The log entry comes first and stands even if posting throws.
void report_failure(const EscalationJob& job, const EventRecord& event, const QString& failure)
{
    log_failed(job.event_id, failure);
    // Once, after the last attempt, in the same box as a failed alert e-mail.
    if (job.report_queue)
        job.report_queue->post(EmailResultMessage{
            false, QStringLiteral("Escalation email failed for the alert from extension %1 at %2:\n%3")
                       .arg(shown_value(event, &EventRecord::user_extension), event.received_at, failure)});
}

// attempt is 1 or 2, and only 1 can queue another, which bounds the chain. Nothing escapes, since
// this is the body of a slot job.
void run_escalation_attempt(const std::shared_ptr<const EscalationJob>& job, int attempt)
{
    try {
        // Checked at the start of each attempt, so an acknowledgement during the wait also stops
        // the retry. One that arrives while a send is under way does not recall that e-mail.
        if (job->ended && job->ended->load()) {
            DiagnosticLog::instance().info(
                QStringLiteral("Escalation email id=%1 not sent: the alert was acknowledged before the attempt")
                    .arg(id_text(job->event_id)));
            return;
        }
        const EventRecord event = job->event();
        const AttemptResult result = attempt_escalation(event, *job->settings, job->minutes_waited, job->options);
        if (!result.failure) {
            log_sent(job->event_id, job->minutes_waited);
            return;
        }
        if (attempt == 1 && !result.settings_fault) {
            // A negative delay counts as 0. The log shows seconds with their fraction: 1500 ms
            // reads as 1.5 s.
            const int delay_ms = std::max(0, job->options.escalation_retry_delay_ms);
            try {
                // Queued before the warning is written, so the log speaks of a retry only after
                // run_after has accepted it. The closure holds just the shared job, not the event
                // read above.
                email_send_slots()->run_after(std::chrono::milliseconds(delay_ms), "escalation_email",
                                              [job] { run_escalation_attempt(job, 2); });
                DiagnosticLog::instance().warning(QStringLiteral("Escalation email failed id=%1: %2; retrying in %3 s")
                                                      .arg(id_text(job->event_id), *result.failure)
                                                      .arg(delay_ms / 1000.0));
                return;
            } catch (...) {
                // No thread for the wait: this attempt was the last.
            }
        }
        // Reached when the settings were refused, when attempt 2 failed, or when the retry could
        // not be arranged.
        report_failure(*job, event, *result.failure);
    } catch (...) {
        // Logging or posting failed (out of memory): nothing more can be reported from here.
    }
}

void start_job(EscalationJob job)
{
    auto shared = std::make_shared<const EscalationJob>(std::move(job));
    email_send_slots()->run("escalation_email", [shared] { run_escalation_attempt(shared, 1); });
}

} // namespace

// Reuses the alert's text, so a test event keeps its test wording behind the UNACKNOWLEDGED mark.
EscalationEmail escalation_email(const EventRecord& event, const NotificationSettings& settings, int minutes_waited)
{
    const AlertEmail alert = alert_email(event, settings);
    EscalationEmail email;
    email.subject = QStringLiteral("UNACKNOWLEDGED ") + alert.subject;
    // The arg calls bind to the literal before the + joins it, so a %1 inside the raw message is
    // left alone. 1 gives "1 minute"; 0 and 5 give "0 minutes" and "5 minutes".
    email.body = alert.body + QStringLiteral("\n\nThis alert has not been acknowledged after %1 %2.")
                                  .arg(minutes_waited)
                                  .arg(minutes_waited == 1 ? QStringLiteral("minute") : QStringLiteral("minutes"));
    return email;
}

// settings_fault is ignored here because there is no second attempt to decide on. The result comes
// from the send alone, so a logging failure does not change it.
bool send_escalation_email(std::optional<qint64> event_id, const EventRecord& event,
                           const NotificationSettings& settings, int minutes_waited, const SmtpOptions& options)
{
    const AttemptResult result = attempt_escalation(event, settings, minutes_waited, options);
    try {
        if (!result.failure)
            log_sent(event_id, minutes_waited);
        else
            log_failed(event_id, *result.failure);
    } catch (...) {
        // Logging itself failed (out of memory): nothing more can be reported from here.
    }
    return !result.failure;
}

// Opens its own HistoryDatabase on the calling thread. Each path that cannot return the stored raw
// message leaves its reason for the log and for the text that takes the message's place.
EventRecord stored_escalation_event(const QString& database_file, qint64 event_id, EventRecord fields)
{
    QString reason;
    try {
        HistoryDatabase history(database_file);
        if (const std::optional<StoredRow> row = history.fetch_one(event_id)) {
            EventRecord stored = row->to_event();
            // Moved out before the member is overwritten below; it is the one value wanted from
            // the row.
            QString raw_message = std::move(stored.raw_message);
            // A history file made anew reuses ids: only the row of this very call may give the raw message.
            stored.raw_message = fields.raw_message;
            // The id and the e-mail status are levelled like the raw message, so they cannot cause
            // a mismatch; the alert job, for one, updates the status after the row is stored. A
            // row with the same id but another extension still differs and is refused.
            stored.id = fields.id;
            stored.email_status = fields.email_status;
            if (stored == fields) {
                fields.raw_message = std::move(raw_message);
                return fields;
            }
            reason = QStringLiteral("the history holds another event under this id");
        } else {
            reason = QStringLiteral("the event is no longer in the history");
        }
    } catch (const DatabaseError& error) {
        reason = error.text();
    }
    try {
        DiagnosticLog::instance().warning(QStringLiteral("Escalation email id=%1 is sent without its raw message: %2")
                                              .arg(QString::number(event_id), reason));
    } catch (...) {
        // Logging failed (out of memory): the e-mail matters more.
    }
    fields.raw_message = QStringLiteral("(The raw message could not be read back from the history: %1.)").arg(reason);
    return fields;
}

void start_stored_escalation_job(QString database_file, qint64 event_id, EventRecord fields,
                                 std::shared_ptr<const NotificationSettings> settings, int minutes_waited,
                                 SmtpOptions options, std::shared_ptr<const std::atomic<bool>> ended,
                                 std::shared_ptr<MessageQueue> report_queue)
{
    // The closure passes fields by value on each call, so a second attempt starts from the same
    // fields whatever the first one read.
    start_job(EscalationJob{event_id,
                            [database_file = std::move(database_file), event_id, fields = std::move(fields)] {
                                return stored_escalation_event(database_file, event_id, fields);
                            },
                            std::move(settings), minutes_waited, std::move(options), std::move(ended),
                            std::move(report_queue)});
}

void start_escalation_job(std::optional<qint64> event_id, const EventRecord& event,
                          std::shared_ptr<const NotificationSettings> settings, int minutes_waited, SmtpOptions options,
                          std::shared_ptr<const std::atomic<bool>> ended, std::shared_ptr<MessageQueue> report_queue)
{
    // The event is copied into the closure, as the caller's reference may be gone when a slot
    // comes free. This copy, raw message included, lives as long as the job.
    start_job(EscalationJob{event_id, [event] { return event; }, std::move(settings), minutes_waited,
                            std::move(options), std::move(ended), std::move(report_queue)});
}

} // namespace olvane
