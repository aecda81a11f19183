#pragma once

#include "base/event_record.h"
#include "notify/smtp_delivery.h"

#include <memory>
#include <optional>

namespace olvane {

class HistoryDatabase;
class MessageQueue;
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

// The alert and test e-mail jobs. Each runs on a detached thread of its own and reports only through the
// history (the alert job's status update) and the UI queue; it never touches a window.
class EmailJobs : public std::enable_shared_from_this<EmailJobs>
{
public:
    static std::shared_ptr<EmailJobs> create(std::shared_ptr<HistoryDatabase> database,
                                             std::shared_ptr<MessageQueue> messages,
                                             std::shared_ptr<const SettingsHolder> settings, SmtpOptions options = {});

    // Starts email_event on a new background thread. An empty id (the event could not be stored) skips
    // the status update.
    void start_alert_job(std::optional<qint64> event_id, const EventRecord& event);
    // Starts _send_test_worker on a new background thread.
    void start_test_job();

    // The job bodies, synchronous (the threads run these; tests call them directly).
    void email_event(std::optional<qint64> event_id, const EventRecord& event);
    void _send_test_worker();

private:
    EmailJobs(std::shared_ptr<HistoryDatabase> database, std::shared_ptr<MessageQueue> messages,
              std::shared_ptr<const SettingsHolder> settings, SmtpOptions options);

    std::shared_ptr<HistoryDatabase> database_;
    std::shared_ptr<MessageQueue> messages_;
    std::shared_ptr<const SettingsHolder> settings_;
    SmtpOptions options_;
};

} // namespace olvane
