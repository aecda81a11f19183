#include "notify/escalation.h"

#include "base/background_thread.h"
#include "base/diagnostic_log.h"
#include "notify/email_jobs.h"
#include "notify/notification_settings.h"

#include <exception>

namespace olvane {

namespace {

QString id_text(std::optional<qint64> event_id)
{
    return event_id ? QString::number(*event_id) : QStringLiteral("none");
}

} // namespace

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
    QString failure;
    try {
        const EscalationEmail email = escalation_email(event, settings, minutes_waited);
        // The same server, account and rules as the alert e-mail; only the recipients differ.
        NotificationSettings escalation = settings;
        escalation.recipients = settings.alerting.escalation_recipients;
        send_email_message(email.subject, email.body, escalation, options);
        DiagnosticLog::instance().info(
            QStringLiteral("Escalation email sent id=%1 after %2 min").arg(id_text(event_id)).arg(minutes_waited));
        return true;
    } catch (const ValidationError& error) {
        failure = error.text();
    } catch (const SendFailure& error) {
        failure = error.text();
    } catch (const std::exception& error) {
        failure = QString::fromUtf8(error.what());
    } catch (...) {
        failure = QStringLiteral("The email could not be sent because of an unexpected failure.");
    }
    try {
        DiagnosticLog::instance().error(QStringLiteral("Escalation email failed id=%1").arg(id_text(event_id)),
                                        failure);
    } catch (...) {
        // Logging itself failed (out of memory): nothing more can be reported from here.
    }
    return false;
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
