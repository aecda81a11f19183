#include "notify/smtp_delivery.h"

#include "notify/mime_message.h"
#include "notify/settings_store.h"
#include "notify/smtp_session.h"

namespace olvane {

namespace {

SmtpSecurity session_for(const QString& security)
{
    if (security == QLatin1String("SSL"))
        return SmtpSecurity::implicit_tls;
    if (security == QLatin1String("STARTTLS"))
        return SmtpSecurity::starttls;
    return SmtpSecurity::none;
}

// A server may echo what it was sent; the password must not reach the operator or the history through it.
QString without_password(QString text, const QString& user, const QString& password)
{
    // Shorter secrets would blank out ordinary letters of the text.
    if (password.size() < 4)
        return text;
    const QByteArray utf8 = password.toUtf8();
    const QByteArray plain = QByteArray(1, '\0') + user.toUtf8() + '\0' + utf8;
    const QString hidden = QStringLiteral("[hidden]");
    for (const QString& form : {password, QString::fromLatin1(utf8.toBase64()), QString::fromLatin1(plain.toBase64())})
        text.replace(form, hidden);
    return text;
}

} // namespace

void send_email_message(const QString& subject, const QString& body, const NotificationSettings& settings,
                        const SmtpOptions& options)
{
    validate_email_settings(settings);
    const QStringList recipients = split_recipients(settings.recipients);
    if (recipients.isEmpty())
        throw ValidationError(QStringLiteral("At least one recipient email address is required."));

    SmtpSessionPlan plan;
    plan.message = build_mime_message(subject, settings.sender_email, recipients, body);
    // A hand-edited file can hold any number; never wrap it into another port.
    if (settings.smtp_port < 1 || settings.smtp_port > 65535)
        throw ValidationError(QStringLiteral("SMTP port must be between 1 and 65535."));
    plan.server = settings.smtp_server;
    plan.port = static_cast<quint16>(settings.smtp_port);
    plan.security = session_for(settings.security);
    plan.user = settings.sender_email;
    plan.password = settings.password;
    plan.sender = settings.sender_email;
    plan.recipients = recipients;
    plan.extra_ca_certificates = options.extra_ca_certificates;
    plan.wait_ms = options.wait_ms;
    plan.host_lookup = options.host_lookup;
    try {
        run_smtp_session(plan);
    } catch (const SendFailure& failure) {
        throw SendFailure(without_password(failure.text(), settings.sender_email, settings.password));
    }
}

} // namespace olvane
