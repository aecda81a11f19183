/*
 * Turns each new call into a desktop notification and remembers it in tokens_ under the call's key
 * until call_ended() takes it back. On Windows it is a tray balloon, and its result is known at
 * once. Elsewhere the notification object is made at the first call, and its callbacks come back
 * through Relay, which queues them to the GUI thread. Both ways report to outcome(), which logs
 * only changes between working and failing.
 */
#include "ui/desktop_alerts.h"

#include "base/diagnostic_log.h"
#include "base/event_summary.h"
#include "notify/notification_settings.h"
#include "platform/desktop_notifications.h"
#include "ui/fitted_label.h"

#include <QApplication>
#include <QIcon>
#include <QStyle>
#include <QSystemTrayIcon>

#include <functional>
#include <mutex>

namespace olvane {
namespace {

// A notification shows a few lines; a value from outside may be a megabyte.
constexpr qsizetype VALUE_LIMIT = 200;

} // namespace

DesktopNoticeText desktop_notice_text(const EventRecord& event, const QString& customer_name)
{
    // Takes a pointer to member, so each field passes through the same shown_value() and the same
    // limit.
    const auto value = [&](QString EventRecord::*member) {
        return display_prefix(shown_value(event, member), VALUE_LIMIT);
    };
    DesktopNoticeText text;
    text.summary = QStringLiteral("911 EMERGENCY CALL - ") +
                   display_prefix(customer_site_name(customer_name.trimmed()), VALUE_LIMIT);
    text.body = QStringLiteral("User: ") + value(&EventRecord::user_name) + QStringLiteral("\nExtension: ") +
                value(&EventRecord::user_extension) + QStringLiteral("\nLocation: ") + value(&EventRecord::location) +
                QStringLiteral("\nReceived: ") + display_prefix(event.received_at, 64);
    return text;
}

// What the bus thread reaches this object through: its events queue to the GUI thread while it lives.
struct DesktopAlerts::Relay
{
    std::mutex mutex;
    DesktopAlerts* owner = nullptr;

    void post(std::function<void(DesktopAlerts&)> call)
    {
        // Held over both the check and the queueing, so the destructor cannot clear owner in
        // between. A call still queued when the owner dies is discarded by Qt.
        const std::lock_guard<std::mutex> guard(mutex);
        if (owner != nullptr)
            QMetaObject::invokeMethod(
                owner, [target = owner, call = std::move(call)] { call(*target); }, Qt::QueuedConnection);
    }
};

DesktopAlerts::DesktopAlerts(std::shared_ptr<const SettingsHolder> settings, QObject* parent)
    : QObject(parent), settings_(std::move(settings)), relay_(std::make_shared<Relay>())
{
    relay_->owner = this;
}

DesktopAlerts::~DesktopAlerts()
{
    withdraw_all();
    // The callbacks share ownership of the relay, so it can outlive this object; from here on
    // post() finds no owner and does nothing.
    const std::lock_guard<std::mutex> guard(relay_->mutex);
    relay_->owner = nullptr;
}

void DesktopAlerts::outcome(const QString& error)
{
    // An empty error means success. Two failures followed by a success give one warning and one
    // info line.
    if (error.isEmpty()) {
        if (failing_)
            DiagnosticLog::instance().info(QStringLiteral("Desktop notifications are shown again"));
        failing_ = false;
        return;
    }
    if (!failing_)
        DiagnosticLog::instance().warning(QStringLiteral("Desktop notification could not be shown: ") + error);
    failing_ = true;
}

void DesktopAlerts::call_arrived(quint64 key, const EventRecord& event, const QString& customer_name)
{
    if (!settings_->current()->alerting.desktop_notification)
        return;
    const DesktopNoticeText text = desktop_notice_text(event, customer_name);
#ifdef Q_OS_WIN
    // Returns before tokens_ is touched, so call_ended() later finds nothing to take back for this
    // key.
    if (!QSystemTrayIcon::isSystemTrayAvailable()) {
        outcome(QStringLiteral("the desktop has no notification area"));
        return;
    }
    if (!tray_) {
        tray_ = new QSystemTrayIcon(this);
        QIcon icon = QApplication::windowIcon();
        if (icon.isNull())
            icon = QApplication::style()->standardIcon(QStyle::SP_MessageBoxCritical);
        tray_->setIcon(icon);
        tray_->setToolTip(QStringLiteral("Olvane"));
        // The signal does not say which balloon was clicked, so the newest call is taken: after
        // keys 4 and 5 a click emits 5.
        connect(tray_, &QSystemTrayIcon::messageClicked, this, [this] { emit clicked(last_key_); });
    }
    tray_->show();
    tray_->showMessage(text.summary, text.body, QSystemTrayIcon::Critical, 0);
    last_key_ = key;
    // The value is not used here; the entry itself counts, since the icon stays until tokens_ is
    // empty.
    tokens_[key] = 0;
    outcome(QString());
#else
    if (!notifications_) {
        platform::DesktopNotifications::Events events;
        events.clicked = [relay = relay_](std::uint64_t token) {
            relay->post([token](DesktopAlerts& owner) {
                // The map is ordered by key, so the token has to be searched for; a click for a
                // call already ended matches nothing. Returning right after the emit matters,
                // because a slot may end the call and erase this entry.
                for (const auto& [key, shown] : owner.tokens_) {
                    if (shown == token) {
                        emit owner.clicked(key);
                        return;
                    }
                }
            });
        };
        events.outcome = [relay = relay_](std::uint64_t, const std::string& error) {
            relay->post([error = QString::fromStdString(error)](DesktopAlerts& owner) { owner.outcome(error); });
        };
        notifications_ = std::make_unique<platform::DesktopNotifications>(std::move(events));
    }
    tokens_[key] = notifications_->notify(text.summary.toStdString(), text.body.toStdString());
#endif
}

void DesktopAlerts::call_ended(quint64 key)
{
    const auto found = tokens_.find(key);
    if (found == tokens_.end())
        return;
#ifdef Q_OS_WIN
    tokens_.erase(found);
    // A balloon cannot be taken back on its own; it goes with the icon once no call is left.
    if (tokens_.empty() && tray_)
        tray_->hide();
#else
    // Before the erase, which would take the token with it.
    notifications_->withdraw(found->second);
    tokens_.erase(found);
#endif
}

void DesktopAlerts::withdraw_all()
{
    // Each call_ended() erases the first entry, so the loop ends; a range loop would be left on an
    // erased one.
    while (!tokens_.empty())
        call_ended(tokens_.begin()->first);
}

} // namespace olvane
