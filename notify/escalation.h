#pragma once

#include "base/event_record.h"
#include "notify/smtp_delivery.h"

#include <memory>
#include <optional>

namespace olvane {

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
// outcome to the diagnostic log. Never throws; blocks for the SMTP session. Returns true when sent.
bool send_escalation_email(std::optional<qint64> event_id, const EventRecord& event,
                           const NotificationSettings& settings, int minutes_waited, const SmtpOptions& options);
// The same on a detached background thread of its own.
void start_escalation_job(std::optional<qint64> event_id, const EventRecord& event,
                          std::shared_ptr<const NotificationSettings> settings, int minutes_waited,
                          SmtpOptions options);

} // namespace olvane
