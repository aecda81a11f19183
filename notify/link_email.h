#pragma once

#include "notify/smtp_delivery.h"

#include <QString>

#include <memory>

namespace olvane {

class MessageQueue;

struct NotificationSettings;

// The e-mails about the link to the phone system: it fell silent, or it carries records again.
struct LinkEmail
{
    QString subject;
    QString body;
};
// last_record: when the last record arrived, as the operator reads it ("none since ..." when none did).
LinkEmail link_silent_email(const NotificationSettings& settings, int minutes, const QString& last_record,
                            const QString& host_name);
LinkEmail link_back_email(const NotificationSettings& settings, const QString& silence, const QString& host_name);

// Sends the e-mail to the alert recipients in the program's e-mail slots and logs the outcome; a failure
// is also posted once to the program's UI queue. Never throws.
// A failure is logged and posted to report_queue (the program's UI queue; null: only logged).
void start_link_email_job(LinkEmail email, std::shared_ptr<const NotificationSettings> settings, SmtpOptions options,
                          std::shared_ptr<MessageQueue> report_queue = nullptr);

} // namespace olvane
