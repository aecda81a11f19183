#pragma once

#include "base/failure.h"
#include "notify/notification_settings.h"
#include "notify/smtp_session.h"

#include <QList>
#include <QSslCertificate>
#include <QString>

namespace olvane {

// A failed send: the operator's sentence or the client's description, never the password.
class SendFailure : public Failure
{
public:
    using Failure::Failure;
};

struct SmtpOptions
{
    // Tests only: authorities trusted besides the system's own. The program passes none.
    QList<QSslCertificate> extra_ca_certificates;
    // Tests only: the bound on the lookup, each connection attempt and each reply, and the resolver.
    int wait_ms = SMTP_WAIT_MILLISECONDS;
    HostLookup host_lookup{};
    // Before the one retry of an escalation e-mail whose send failed.
    int escalation_retry_delay_ms = 60'000;
};

// Builds the plain-text message and delivers it over one SMTP session; blocks the calling thread.
// Throws ValidationError for the settings' sentences and SendFailure for everything else.
void send_email_message(const QString& subject, const QString& body, const NotificationSettings& settings,
                        const SmtpOptions& options = {});

} // namespace olvane
