/*
 * Moves the alerting options between the settings file, the form and AlertingSettings by looping
 * over the rows of alerting_options(), so a new row needs no code here. Loading is lenient:
 * unusable values fall back or are brought into range. Saving is strict: collect_alerting_settings
 * tidies the form and throws ValidationError for what the operator must correct, and
 * alerting_members then lists what goes into the file. check_escalation covers what needs settings
 * outside the alerting group.
 */
#include "notify/alerting_settings.h"

#include "notify/alerting_options.h"
#include "notify/notification_settings.h"
#include "notify/settings_members.h"
#include "notify/settings_store.h"

#include <QUrl>

#include <algorithm>
#include <cmath>

namespace olvane {

namespace {

// Leaves target alone when the member is missing or not a finite number, so the default already in
// it stands.
void take_number(const QJsonObject& object, const char* key, int minimum, int maximum, int& target)
{
    const QJsonValue value = object.value(QLatin1String(key));
    if (!value.isDouble() || !std::isfinite(value.toDouble()))
        return;
    const double number = std::trunc(value.toDouble());
    // Clamped while still a double, since converting a double beyond the range of int is
    // undefined. For a range of 5 to 300, 7.9 gives 7, 0.5 gives 5 and 1e12 gives 300.
    target = int(std::clamp(number, double(minimum), double(maximum)));
}

} // namespace

QList<std::pair<const char*, QJsonValue>> alerting_members(const AlertingSettings& alerting)
{
    const AlertingSettings defaults;
    QList<std::pair<const char*, QJsonValue>> members;
    for (const AlertingOption& option : alerting_options()) {
        if (const auto* flag = std::get_if<bool AlertingSettings::*>(&option.member)) {
            // Only when on, so a file saved with the option off is the same as one saved before it existed.
            if (alerting.**flag)
                members.append({option.key, true});
        } else if (const auto* number = std::get_if<int AlertingSettings::*>(&option.member)) {
            // With its box on the number is written even at its default, as the operator saw it.
            const bool box_on = option.part_of != nullptr && alerting.*option.part_of;
            // A number without a box, such as "silence_minutes", is written only when it differs
            // from its default.
            if (box_on || alerting.**number != defaults.**number)
                members.append({option.key, alerting.**number});
        } else {
            const QString& text = alerting.*std::get<QString AlertingSettings::*>(option.member);
            // Written even while its box is off, so an address typed once survives turning the
            // option off.
            if (!text.isEmpty())
                members.append({option.key, text});
        }
    }
    return members;
}

AlertingSettings alerting_from_json(const QJsonObject& object)
{
    AlertingSettings alerting;
    for (const AlertingOption& option : alerting_options()) {
        if (const auto* flag = std::get_if<bool AlertingSettings::*>(&option.member))
            take_flag(object, option.key, alerting.**flag);
        else if (const auto* number = std::get_if<int AlertingSettings::*>(&option.member))
            take_number(object, option.key, option.minimum, option.maximum, alerting.**number);
        else
            take_text(object, option.key, alerting.*std::get<QString AlertingSettings::*>(option.member));
    }
    return alerting;
}

bool is_https_address(const QString& address)
{
    const QUrl url(address, QUrl::StrictMode);
    return url.isValid() && url.scheme() == QLatin1String("https") && !url.host().isEmpty();
}

AlertingSettings collect_alerting_settings(AlertingSettings form)
{
    // A pass of its own, finished before any check runs: the "webhook" row comes before
    // "webhook_url", and its check must already see the trimmed address.
    for (const AlertingOption& option : alerting_options()) {
        if (const auto* number = std::get_if<int AlertingSettings::*>(&option.member))
            form.** number = std::clamp(form.**number, option.minimum, option.maximum);
        else if (const auto* text = std::get_if<QString AlertingSettings::*>(&option.member))
            form.** text = (form.**text).trimmed();
    }
    for (const AlertingOption& option : alerting_options()) {
        const auto* flag = std::get_if<bool AlertingSettings::*>(&option.member);
        // The texts and needs of an option that is off are not checked, so a half-filled field
        // does not block saving.
        if (flag == nullptr || !(form.**flag))
            continue;
        if (option.needs != nullptr && !(form.*option.needs))
            throw ValidationError(QStringLiteral("%1: tick \"%2\" as well.")
                                      .arg(QString::fromUtf8(option.needs_reason),
                                           QString::fromUtf8(alerting_option(option.needs)->label)));
        if (option.check != nullptr)
            option.check(form);
    }
    return form;
}

// Kept apart from the rows' checks because those receive only AlertingSettings, and the SMTP
// server belongs to NotificationSettings.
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
