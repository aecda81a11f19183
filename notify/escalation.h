#pragma once

#include "base/event_record.h"
#include "notify/smtp_delivery.h"

#include <atomic>
#include <memory>
#include <optional>

namespace olvane {

class MessageQueue;

struct NotificationSettings;

// The e-mail to the escalation list about an alert that nobody acknowledged in time: the alert e-mail's
// subject marked as unacknowledged, its body and the minutes waited.
struct EscalationEmail
{
    QString subject;
    QString body;
};
EscalationEmail escalation_email(const EventRecord& event, const NotificationSettings& settings, int minutes_waited);

// Sends the escalation e-mail through the SMTP settings given, to their escalation list, and writes the
// outcome to the diagnostic log. One attempt. Never throws; blocks for the SMTP session. Returns true when
// sent.
bool send_escalation_email(std::optional<qint64> event_id, const EventRecord& event,
                           const NotificationSettings& settings, int minutes_waited, const SmtpOptions& options);
// The same as a job in the e-mail slots that the alert e-mails use (email_send_slots). A send that failed
// is tried once more after options.escalation_retry_delay_ms, unless the settings themselves refused it;
// each attempt's outcome is logged, and a failure after the last attempt is posted once to report_queue (the
// program's UI queue; null: only logged) as a failed e-mail result. Once ended is set (the alert was
// acknowledged), an attempt not yet begun is left out and logged, so the list is never told of a call that
// is already answered; null: never ended.
void start_escalation_job(std::optional<qint64> event_id, const EventRecord& event,
                          std::shared_ptr<const NotificationSettings> settings, int minutes_waited, SmtpOptions options,
                          std::shared_ptr<const std::atomic<bool>> ended = nullptr,
                          std::shared_ptr<MessageQueue> report_queue = nullptr);

// The event of a stored alert as its escalation e-mail gives it: the row with that id read back from the
// history file, which holds the raw message, so an open alert need not keep it in memory. When the row
// cannot be read, fields (the event without its raw message) stand in, and the raw message line says why.
EventRecord stored_escalation_event(const QString& database_file, qint64 event_id, EventRecord fields);
// start_escalation_job for a stored alert: the event is read back on the job's own thread.
void start_stored_escalation_job(QString database_file, qint64 event_id, EventRecord fields,
                                 std::shared_ptr<const NotificationSettings> settings, int minutes_waited,
                                 SmtpOptions options, std::shared_ptr<const std::atomic<bool>> ended = nullptr,
                                 std::shared_ptr<MessageQueue> report_queue = nullptr);

} // namespace olvane
