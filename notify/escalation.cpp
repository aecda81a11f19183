#include "notify/escalation.h"

#include "base/background_thread.h"
#include "base/diagnostic_log.h"
#include "history/history_database.h"
#include "notify/email_jobs.h"
#include "notify/event_id_text.h"
#include "notify/notification_settings.h"

namespace olvane {

EscalationEmail escalation_email(const EventRecord& event, const NotificationSettings& settings, int minutes_waited)
{
    const AlertEmail alert = alert_email(event, settings);
    EscalationEmail email;
    email.subject = QStringLiteral("UNACKNOWLEDGED ") + alert.subject;
    email.body =
        alert.body + QStringLiteral("\n\nThis alert has not been acknowledged after %1 minutes.").arg(minutes_waited);
    return email;
}

bool send_escalation_email(std::optional<qint64> event_id, const EventRecord& event,
                           const NotificationSettings& settings, int minutes_waited, const SmtpOptions& options)
{
    const std::optional<QString> failure = failure_of([&] {
        const EscalationEmail email = escalation_email(event, settings, minutes_waited);
        // The same server, account and rules as the alert e-mail; only the recipients differ.
        NotificationSettings escalation = settings;
        escalation.recipients = settings.alerting.escalation_recipients;
        send_email_message(email.subject, email.body, escalation, options);
        DiagnosticLog::instance().info(
            QStringLiteral("Escalation email sent id=%1 after %2 min").arg(id_text(event_id)).arg(minutes_waited));
    });
    if (!failure)
        return true;
    try {
        DiagnosticLog::instance().error(QStringLiteral("Escalation email failed id=%1").arg(id_text(event_id)),
                                        *failure);
    } catch (...) {
        // Logging itself failed (out of memory): nothing more can be reported from here.
    }
    return false;
}

EventRecord stored_escalation_event(const QString& database_file, qint64 event_id, EventRecord fields)
{
    QString reason;
    try {
        HistoryDatabase history(database_file);
        if (const std::optional<StoredRow> row = history.fetch_one(event_id)) {
            EventRecord stored = row->to_event();
            QString raw_message = std::move(stored.raw_message);
            // A history file made anew reuses ids: only the row of this very call may give the raw message.
            stored.raw_message = fields.raw_message;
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
                                 SmtpOptions options)
{
    start_background_thread("escalation_email",
                            [database_file = std::move(database_file), event_id, fields = std::move(fields),
                             settings = std::move(settings), minutes_waited, options = std::move(options)] {
                                const EventRecord event = stored_escalation_event(database_file, event_id, fields);
                                send_escalation_email(event_id, event, *settings, minutes_waited, options);
                            });
}

void start_escalation_job(std::optional<qint64> event_id, const EventRecord& event,
                          std::shared_ptr<const NotificationSettings> settings, int minutes_waited, SmtpOptions options)
{
    start_background_thread("escalation_email", [event_id, event, settings = std::move(settings), minutes_waited,
                                                 options = std::move(options)] {
        send_escalation_email(event_id, event, *settings, minutes_waited, options);
    });
}

} // namespace olvane
