#include "notify/alerting_settings.h"

#include "notify/notification_settings.h"
#include "notify/settings_members.h"
#include "notify/settings_store.h"

#include <QUrl>

#include <algorithm>
#include <cmath>

namespace olvane {

namespace {

void take_number(const QJsonObject& object, const char* key, int minimum, int maximum, int& target)
{
    const QJsonValue value = object.value(QLatin1String(key));
    if (!value.isDouble() || !std::isfinite(value.toDouble()))
        return;
    const double number = std::trunc(value.toDouble());
    target = int(std::clamp(number, double(minimum), double(maximum)));
}

} // namespace

QList<std::pair<const char*, QJsonValue>> alerting_members(const AlertingSettings& alerting)
{
    const AlertingSettings defaults;
    QList<std::pair<const char*, QJsonValue>> members;
    if (alerting.repeat_alarm)
        members.append({"repeat_alarm", true});
    if (alerting.repeat_alarm || alerting.repeat_alarm_seconds != defaults.repeat_alarm_seconds)
        members.append({"repeat_alarm_seconds", alerting.repeat_alarm_seconds});
    if (alerting.escalation_email)
        members.append({"escalation_email", true});
    if (alerting.escalation_email || alerting.escalation_minutes != defaults.escalation_minutes)
        members.append({"escalation_minutes", alerting.escalation_minutes});
    if (!alerting.escalation_recipients.isEmpty())
        members.append({"escalation_recipients", alerting.escalation_recipients});
    if (alerting.record_acknowledgements)
        members.append({"record_acknowledgements", true});
    if (alerting.webhook)
        members.append({"webhook", true});
    if (!alerting.webhook_url.isEmpty())
        members.append({"webhook_url", alerting.webhook_url});
    if (alerting.supervise_link)
        members.append({"supervise_link", true});
    if (alerting.supervise_link || alerting.supervise_minutes != defaults.supervise_minutes)
        members.append({"supervise_minutes", alerting.supervise_minutes});
    if (alerting.record_ack_details)
        members.append({"record_ack_details", true});
    if (alerting.mark_test_alerts)
        members.append({"mark_test_alerts", true});
    if (alerting.confirm_close)
        members.append({"confirm_close", true});
    if (alerting.large_alert_text)
        members.append({"large_alert_text", true});
    if (alerting.alert_list)
        members.append({"alert_list", true});
    if (alerting.silence_minutes != defaults.silence_minutes)
        members.append({"silence_minutes", alerting.silence_minutes});
    if (alerting.reopen_alerts)
        members.append({"reopen_alerts", true});
    if (alerting.alarm_sound)
        members.append({"alarm_sound", true});
    if (alerting.desktop_notification)
        members.append({"desktop_notification", true});
    return members;
}

AlertingSettings alerting_from_json(const QJsonObject& object)
{
    AlertingSettings alerting;
    take_flag(object, "repeat_alarm", alerting.repeat_alarm);
    take_number(object, "repeat_alarm_seconds", AlertingSettings::MIN_REPEAT_SECONDS,
                AlertingSettings::MAX_REPEAT_SECONDS, alerting.repeat_alarm_seconds);
    take_flag(object, "escalation_email", alerting.escalation_email);
    take_number(object, "escalation_minutes", AlertingSettings::MIN_ESCALATION_MINUTES,
                AlertingSettings::MAX_ESCALATION_MINUTES, alerting.escalation_minutes);
    take_text(object, "escalation_recipients", alerting.escalation_recipients);
    take_flag(object, "record_acknowledgements", alerting.record_acknowledgements);
    take_flag(object, "webhook", alerting.webhook);
    take_text(object, "webhook_url", alerting.webhook_url);
    take_flag(object, "supervise_link", alerting.supervise_link);
    take_number(object, "supervise_minutes", AlertingSettings::MIN_SUPERVISE_MINUTES,
                AlertingSettings::MAX_SUPERVISE_MINUTES, alerting.supervise_minutes);
    take_flag(object, "record_ack_details", alerting.record_ack_details);
    take_flag(object, "mark_test_alerts", alerting.mark_test_alerts);
    take_flag(object, "confirm_close", alerting.confirm_close);
    take_flag(object, "large_alert_text", alerting.large_alert_text);
    take_flag(object, "alert_list", alerting.alert_list);
    take_number(object, "silence_minutes", AlertingSettings::MIN_SILENCE_MINUTES, AlertingSettings::MAX_SILENCE_MINUTES,
                alerting.silence_minutes);
    take_flag(object, "reopen_alerts", alerting.reopen_alerts);
    take_flag(object, "alarm_sound", alerting.alarm_sound);
    take_flag(object, "desktop_notification", alerting.desktop_notification);
    return alerting;
}

bool is_https_address(const QString& address)
{
    const QUrl url(address, QUrl::StrictMode);
    return url.isValid() && url.scheme() == QLatin1String("https") && !url.host().isEmpty();
}

AlertingSettings collect_alerting_settings(AlertingSettings form)
{
    form.repeat_alarm_seconds = std::clamp(form.repeat_alarm_seconds, AlertingSettings::MIN_REPEAT_SECONDS,
                                           AlertingSettings::MAX_REPEAT_SECONDS);
    form.escalation_minutes = std::clamp(form.escalation_minutes, AlertingSettings::MIN_ESCALATION_MINUTES,
                                         AlertingSettings::MAX_ESCALATION_MINUTES);
    form.supervise_minutes = std::clamp(form.supervise_minutes, AlertingSettings::MIN_SUPERVISE_MINUTES,
                                        AlertingSettings::MAX_SUPERVISE_MINUTES);
    form.silence_minutes =
        std::clamp(form.silence_minutes, AlertingSettings::MIN_SILENCE_MINUTES, AlertingSettings::MAX_SILENCE_MINUTES);
    form.escalation_recipients = form.escalation_recipients.trimmed();
    form.webhook_url = form.webhook_url.trimmed();
    // An option that is on but cannot work would fail silently at the worst moment; say so while saving.
    if (form.escalation_email && split_recipients(form.escalation_recipients).isEmpty())
        throw ValidationError(QStringLiteral("Enter at least one escalation email address."));
    if (form.record_ack_details && !form.record_acknowledgements)
        throw ValidationError(QStringLiteral("Who acknowledged and how are kept with the acknowledgements: tick "
                                             "\"Record acknowledgements\" as well."));
    if (form.reopen_alerts && !form.record_acknowledgements)
        throw ValidationError(QStringLiteral("Alerts are reopened after a restart only when their acknowledgements "
                                             "are recorded: tick \"Record acknowledgements\" as well."));
    if (form.webhook && !is_https_address(form.webhook_url))
        throw ValidationError(QStringLiteral("The webhook address must be a web address that begins with https://."));
    return form;
}

void check_escalation(const NotificationSettings& settings)
{
    if (!settings.alerting.escalation_email)
        return;
    if (settings.smtp_server.isEmpty())
        throw ValidationError(QStringLiteral("Escalation emails are sent through the SMTP server: enter the SMTP "
                                             "server, or turn the escalation off."));
    QStringList bad;
    for (const QString& address : split_recipients(settings.alerting.escalation_recipients)) {
        if (!is_email_address(address))
            bad.append(address);
    }
    if (!bad.isEmpty())
        throw ValidationError(QStringLiteral("Check escalation address: %1").arg(bad.join(QStringLiteral(", "))));
}

} // namespace olvane
