#pragma once

#include "base/event_record.h"
#include "notify/password_gate.h"
#include "notify/smtp_delivery.h"

#include <exception>
#include <memory>
#include <optional>

namespace olvane {

class HistoryDatabase;
class LateRowStatus;
class MessageQueue;
class SendSlots;
class SettingsHolder;
struct NotificationSettings;

// The alert e-mail of an event under the given settings.
struct AlertEmail
{
    bool test_event = false;
    QString subject;
    QString body;
};
AlertEmail alert_email(const EventRecord& event, const NotificationSettings& settings);

// Every failure of a send as the text the operator sees; nothing escapes a job.
template <typename Send> std::optional<QString> failure_of(Send&& send)
{
    try {
        send();
        return std::nullopt;
    } catch (const Failure& failure) {
        return failure.text();
    } catch (const std::exception& failure) {
        return QString::fromUtf8(failure.what());
    } catch (...) {
        return QStringLiteral("The email could not be sent because of an unexpected failure.");
    }
}

// The alert and test e-mail jobs. They run on detached threads and report only through the history (the
// alert job's status update) and the UI queue; they never touch a window. Alert and escalation e-mails
// share the program's e-mail slots: at most MAX_ALERT_JOBS of them send at once, each holding one
// connection; the others wait their turn in arrival order, and each one's SMTP time-out starts when its
// own session does.
class EmailJobs : public std::enable_shared_from_this<EmailJobs>
{
public:
    static constexpr int MAX_ALERT_JOBS = 8;

    static std::shared_ptr<EmailJobs> create(std::shared_ptr<HistoryDatabase> database,
                                             std::shared_ptr<MessageQueue> messages,
                                             std::shared_ptr<const SettingsHolder> settings, SmtpOptions options = {});

    // Runs email_event on a background thread, at once or when one of the running alert jobs ends, with the
    // settings in effect now, at the call's acceptance. An empty id skips the status update, unless
    // `late_row` is given: the row, stored after the event was announced, then gets its status from
    // whichever of the two ends last.
    void start_alert_job(std::optional<qint64> event_id, const EventRecord& event,
                         std::shared_ptr<LateRowStatus> late_row = {});
    // Starts _send_test_worker on a new background thread.
    void start_test_job();
    // Alert jobs whose settings have no password wait for the start-up read's first answer (at most
    // PasswordGate::WAIT_MS) and take its password.
    void set_password_gate(std::shared_ptr<PasswordGate> gate) { password_gate_ = std::move(gate); }

    // The job bodies, synchronous (the threads run these; tests call them directly).
    void email_event(std::optional<qint64> event_id, const EventRecord& event,
                     const std::shared_ptr<LateRowStatus>& late_row = {});
    void _send_test_worker();

private:
    EmailJobs(std::shared_ptr<HistoryDatabase> database, std::shared_ptr<MessageQueue> messages,
              std::shared_ptr<const SettingsHolder> settings, SmtpOptions options);

    // email_event with the settings already copied.
    void send_alert(std::optional<qint64> event_id, const EventRecord& event,
                    const std::shared_ptr<LateRowStatus>& late_row, const NotificationSettings& accepted);

    std::shared_ptr<HistoryDatabase> database_;
    std::shared_ptr<MessageQueue> messages_;
    std::shared_ptr<const SettingsHolder> settings_;
    SmtpOptions options_;
    std::shared_ptr<SendSlots> slots_;
    std::shared_ptr<PasswordGate> password_gate_;
};

// The slots that the alert and escalation e-mails of the whole program share.
std::shared_ptr<SendSlots> email_send_slots();

} // namespace olvane
