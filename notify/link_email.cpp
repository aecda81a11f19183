/*
 * Words the e-mails about a phone link that fell silent or came back, and sends one in the slots
 * shared with the alert and escalation e-mails. The builders use the settings just for the
 * customer name; the job uses them for the SMTP session and recipients. There is a single attempt,
 * without a retry.
 */
#include "notify/link_email.h"

#include "base/diagnostic_log.h"
#include "base/event_summary.h"
#include "base/message_queue.h"
#include "notify/email_jobs.h"
#include "notify/notification_settings.h"
#include "notify/send_slots.h"

namespace olvane {

namespace {

QString customer(const NotificationSettings& settings)
{
    return customer_site_name(settings.customer_name.trimmed());
}

} // namespace

// 1 gives "1 minute" and 15 gives "15 minutes", worded before the outer arg call. That call fills
// its four places in one pass, so a %2 inside a customer or host name is not replaced in turn.
LinkEmail link_silent_email(const NotificationSettings& settings, int minutes, const QString& last_record,
                            const QString& host_name)
{
    return {QStringLiteral("OLVANE: NO RECORDS FROM THE PHONE SYSTEM - %1").arg(customer(settings)),
            QStringLiteral("No records from the phone system for %1: 911 calls may not reach Olvane.\n\n"
                           "Customer/site: %2\nLast record received: %3\nComputer: %4\n\n"
                           "Check the phone system's syslog target, the network and the firewall.")
                .arg(minutes == 1 ? QStringLiteral("1 minute") : QStringLiteral("%1 minutes").arg(minutes),
                     customer(settings), last_record, host_name)};
}

// silence goes into the sentence as it stands, so the caller supplies the unit with the number.
LinkEmail link_back_email(const NotificationSettings& settings, const QString& silence, const QString& host_name)
{
    return {QStringLiteral("OLVANE: RECORDS FROM THE PHONE SYSTEM AGAIN - %1").arg(customer(settings)),
            QStringLiteral("Records from the phone system arrive again after %1 without records.\n\n"
                           "Customer/site: %2\nComputer: %3")
                .arg(silence, customer(settings), host_name)};
}

void start_link_email_job(LinkEmail email, std::shared_ptr<const NotificationSettings> settings, SmtpOptions options,
                          std::shared_ptr<MessageQueue> report_queue)
{
    // The closure owns all it needs, because it may run after this function has returned. settings
    // is dereferenced without a check and must not be null.
    auto job = [email = std::move(email), settings = std::move(settings), options = std::move(options),
                queue = std::move(report_queue)] {
        const std::optional<QString> failure =
            failure_of([&] { send_email_message(email.subject, email.body, *settings, options); });
        // The send has already been reduced to a text, so this guards just the reporting. The log
        // is written before the post and keeps the failure even if the post throws.
        try {
            if (!failure) {
                DiagnosticLog::instance().info(QStringLiteral("Link email sent: %1").arg(email.subject));
                return;
            }
            DiagnosticLog::instance().error(QStringLiteral("Link email failed: %1").arg(email.subject), *failure);
            if (queue)
                queue->post(EmailResultMessage{
                    false, QStringLiteral("The email \"%1\" could not be sent:\n%2").arg(email.subject, *failure)});
        } catch (...) {
            // Logging or posting failed (out of memory): nothing more can be reported from here.
        }
    };
    // Covers the start of the job, not the send. A job that cannot be started is logged but not
    // posted: the queue pointer has already moved into the closure.
    try {
        email_send_slots()->run("link_email", std::move(job));
    } catch (const std::exception& failure) {
        DiagnosticLog::instance().error(QStringLiteral("Link email could not be started"),
                                        QString::fromUtf8(failure.what()));
    }
}

} // namespace olvane
