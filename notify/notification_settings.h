#pragma once

#include "base/event_summary.h"
#include "base/failure.h"
#include "notify/alerting_settings.h"

#include <QString>

#include <functional>
#include <memory>
#include <mutex>

namespace olvane {

// The operator's customer and e-mail settings. Plain record; the settings in effect are an immutable
// snapshot of it (see SettingsHolder).
struct NotificationSettings
{
    QString customer_name;
    QString smtp_server;
    int smtp_port = 587;
    QString security = QStringLiteral("STARTTLS");
    QString sender_email;
    QString password; // in clear only in memory
    QString recipients;
    bool auto_send = false;
    // Not one of the e-mail keys: written to the file only when on.
    bool start_at_login = false;
    // Optional alerting; stored after the members above.
    AlertingSettings alerting;

    bool operator==(const NotificationSettings&) const = default;
};

// A failure with a sentence written for the operator.
class ValidationError : public Failure
{
public:
    using Failure::Failure;
};

// A failure that carries the operating system's description.
class SystemError : public Failure
{
public:
    using Failure::Failure;
};

// The settings in effect: replaced as a whole by the GUI thread, read from any thread. A reader takes one
// snapshot and keeps using it, so it never sees a mixture of an old and a new record.
class SettingsHolder
{
public:
    explicit SettingsHolder(NotificationSettings initial = {})
        : current_(std::make_shared<const NotificationSettings>(std::move(initial)))
    {
    }
    SettingsHolder(const SettingsHolder&) = delete;
    SettingsHolder& operator=(const SettingsHolder&) = delete;

    std::shared_ptr<const NotificationSettings> current() const
    {
        std::lock_guard lock(mutex_);
        return current_;
    }

    void replace(NotificationSettings settings)
    {
        auto next = std::make_shared<const NotificationSettings>(std::move(settings));
        std::lock_guard lock(mutex_);
        current_ = std::move(next);
    }

    // customer_name of the settings in effect, Unicode white space removed at both ends.
    QString customer_name() const { return current()->customer_name.trimmed(); }
    // customer_name(), or "Not configured" when empty.
    QString customer_display_name() const
    {
        const QString name = customer_name();
        return name.isEmpty() ? QString::fromLatin1(CUSTOMER_FALLBACK) : name;
    }

private:
    mutable std::mutex mutex_;
    std::shared_ptr<const NotificationSettings> current_;
};

// auto_send of the settings in effect at each call, for the intake, which knows no settings.
inline std::function<bool()> auto_send_in_effect(std::shared_ptr<const SettingsHolder> settings)
{
    return [settings = std::move(settings)] { return settings->current()->auto_send; };
}

} // namespace olvane
