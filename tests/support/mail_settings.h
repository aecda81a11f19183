#pragma once

// Header only: the shared test support sits below notify, so only suites that link notify include this.

#include "notify/notification_settings.h"
#include "tests/support/smtp_server.h"

namespace olvane::testing {

// Settings that send to the test server with its account over `security`, to ops@site.test; the rest default.
inline NotificationSettings sending_to(const SmtpServer& server, const QString& security = QStringLiteral("None"))
{
    NotificationSettings settings;
    settings.smtp_server = QStringLiteral("localhost");
    settings.smtp_port = server.port();
    settings.security = security;
    settings.sender_email = server.options().user;
    settings.password = server.options().password;
    settings.recipients = QStringLiteral("ops@site.test");
    return settings;
}

} // namespace olvane::testing
