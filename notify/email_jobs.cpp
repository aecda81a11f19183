#include "notify/email_jobs.h"

#include "base/background_thread.h"
#include "base/email_status.h"
#include "base/event_summary.h"
#include "base/message_queue.h"
#include "history/history_database.h"
#include "notify/notification_settings.h"
#include "notify/send_slots.h"

#include <exception>
#include <mutex>

namespace olvane {

namespace {

QString subject_customer(const NotificationSettings& settings)
{
    return customer_site_name(settings.customer_name.trimmed());
}

} // namespace

AlertEmail alert_email(const EventRecord& event, const NotificationSettings& settings)
{
    AlertEmail email;
    // A test is known by the start of the raw message, in capitals or not. The same words further
    // on in the message do not count, and the e-mail then goes out as a real emergency.
    email.test_event = event.raw_message.startsWith(QLatin1String("TEST ONLY"), Qt::CaseInsensitive);
    const QString extension = shown_value(event, &EventRecord::user_extension);
    // All three texts go into one arg call, which fills the places in a single pass. With chained
    // calls, a "%3" inside the customer name would be taken for a place and replaced.
    email.subject =
        QStringLiteral("%1 - %2 - Extension %3")
            .arg(email.test_event ? QStringLiteral("Olvane TEST ALERT") : QStringLiteral("911 EMERGENCY CALL ALERT"),
                 subject_customer(settings), extension);
    email.body = (email.test_event ? QStringLiteral("This is an Olvane test notification.\n\n")
                                   : QStringLiteral("A 911 emergency call event was received from Avaya IP "
                                                    "Office.\n\n")) +
                 format_event(event, settings.customer_name.trimmed()) + QStringLiteral("\n\nRaw Avaya message:\n") +
                 event.raw_message +
                 QStringLiteral("\n\nThis notification supplements established emergency procedures.");
    return email;
}

std::shared_ptr<EmailJobs> EmailJobs::create(std::shared_ptr<HistoryDatabase> database,
                                             std::shared_ptr<MessageQueue> messages,
                                             std::shared_ptr<const SettingsHolder> settings, SmtpOptions options)
{
    return std::shared_ptr<EmailJobs>(
        new EmailJobs(std::move(database), std::move(messages), std::move(settings), std::move(options)));
}

// The first call makes the slots and later calls return the same ones; C++ runs this
// initialisation once even when several threads arrive together.
std::shared_ptr<SendSlots> email_send_slots()
{
    // Never destroyed: detached jobs may still take a slot while the process ends.
    static auto* const program_slots = new std::shared_ptr<SendSlots>(SendSlots::create(EmailJobs::MAX_ALERT_JOBS));
    return *program_slots;
}

EmailJobs::EmailJobs(std::shared_ptr<HistoryDatabase> database, std::shared_ptr<MessageQueue> messages,
                     std::shared_ptr<const SettingsHolder> settings, SmtpOptions options)
    : database_(std::move(database)), messages_(std::move(messages)), settings_(std::move(settings)),
      options_(std::move(options)), slots_(email_send_slots())
{
}

void EmailJobs::start_alert_job(std::optional<qint64> event_id, const EventRecord& event,
                                std::shared_ptr<LateRowStatus> late_row)
{
    // The settings of the moment the call was accepted, however long the job then waits for a slot. The job
    // owns its collaborators: its thread is never joined and may outlive the application object.
    slots_->run("email_event",
                [self = shared_from_this(), event_id, event, late_row = std::move(late_row),
                 settings = settings_->current()] { self->send_alert(event_id, event, late_row, *settings); });
}

void EmailJobs::start_test_job()
{
    // Does not go through the slots, so a test e-mail is not held up behind waiting alerts.
    start_background_thread("_send_test_worker", [self = shared_from_this()] { self->_send_test_worker(); });
}

void EmailJobs::email_event(std::optional<qint64> event_id, const EventRecord& event,
                            const std::shared_ptr<LateRowStatus>& late_row)
{
    // One snapshot before anything waits: a later change of the settings does not reach this job.
    send_alert(event_id, event, late_row, *settings_->current());
}

void EmailJobs::send_alert(std::optional<qint64> event_id, const EventRecord& event,
                           const std::shared_ptr<LateRowStatus>& late_row, const NotificationSettings& accepted)
{
    try {
        // Accepted before the password store first answered: its password is the one the store gives.
        NotificationSettings settings = accepted;
        if (settings.password.isEmpty() && password_gate_)
            settings.password = password_gate_->wait();
        const AlertEmail email = alert_email(event, settings);

        std::optional<QString> failure =
            failure_of([&] { send_email_message(email.subject, email.body, settings, options_); });
        // A row still to be stored takes the status from the store, which writes it once the row is in.
        if (!event_id && late_row)
            event_id = late_row->finished(failure ? failed_email_status(*failure) : sent_email_status());

        if (!failure && event_id) {
            try {
                database_->update_email_status(*event_id, sent_email_status());
            } catch (const DatabaseError& error) {
                failure = error.text();
            } catch (const std::exception& error) {
                failure = QString::fromUtf8(error.what());
            }
            if (!failure) {
                messages_->post(HistoryRefreshMessage{});
                return;
            }
        }
        if (!failure)
            return;

        if (event_id) {
            try {
                database_->update_email_status(*event_id, failed_email_status(*failure));
            } catch (...) {
                // The row keeps its previous status; reporting a result that was not recorded would mislead.
                return;
            }
            messages_->post(HistoryRefreshMessage{});
        }
        messages_->post(EmailResultMessage{false, QStringLiteral("Emergency email failed:\n") + *failure});
    } catch (...) {
        // Posting failed (out of memory): nothing more can be reported from here.
    }
}

// Reports success as well as failure, unlike the alert job, because an operator is waiting for the
// answer.
void EmailJobs::_send_test_worker()
{
    try {
        const std::shared_ptr<const NotificationSettings> settings = settings_->current();
        const QString customer = subject_customer(*settings);
        const QString subject = QStringLiteral("Morrowell Olvane Test Email - %1").arg(customer);
        const QString body = QStringLiteral("Protected site: %1\n\nThis is a test email from the Morrowell Olvane "
                                            "listener.\n\nEmail notification settings are working.")
                                 .arg(customer);
        const std::optional<QString> failure =
            failure_of([&] { send_email_message(subject, body, *settings, options_); });
        if (failure)
            messages_->post(EmailResultMessage{false, QStringLiteral("Test email failed:\n") + *failure});
        else
            messages_->post(EmailResultMessage{true, QStringLiteral("Test email sent successfully.")});
    } catch (...) {
        // Nothing may escape a job; posting itself failed.
    }
}

} // namespace olvane
