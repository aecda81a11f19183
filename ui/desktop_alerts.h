#pragma once

#include "base/event_record.h"

#include <QObject>

#include <cstdint>
#include <map>
#include <memory>

class QSystemTrayIcon;

namespace olvane {

namespace platform {
class DesktopNotifications;
}
class SettingsHolder;

// The summary and body of a call's desktop notification: who calls, from which extension and where.
struct DesktopNoticeText
{
    QString summary;
    QString body;
};
DesktopNoticeText desktop_notice_text(const EventRecord& event, const QString& customer_name);

// A critical desktop notification for each new call while desktop_notification is on, withdrawn when the
// call is acknowledged; a click on it asks for the call's alert. Off Windows through the desktop's
// notification server on a thread of its own; on Windows a balloon of the tray icon. Never the only surface:
// the alert window and the bell go on as before. Nothing starts until the first notification. GUI thread.
class DesktopAlerts : public QObject
{
    Q_OBJECT

public:
    explicit DesktopAlerts(std::shared_ptr<const SettingsHolder> settings, QObject* parent = nullptr);
    // Withdraws every notification still shown.
    ~DesktopAlerts() override;
    Q_DISABLE_COPY_MOVE(DesktopAlerts)

    // A new call, followed by key; nothing while the option is off.
    void call_arrived(quint64 key, const EventRecord& event, const QString& customer_name);
    // The call of key was acknowledged: its notification goes.
    void call_ended(quint64 key);
    void withdraw_all();

    struct Relay;

signals:
    void clicked(quint64 key);

private:
    void outcome(const QString& error);

    std::shared_ptr<const SettingsHolder> settings_;
    std::shared_ptr<Relay> relay_;
    std::unique_ptr<platform::DesktopNotifications> notifications_;
    // The notification of each call still shown.
    std::map<quint64, std::uint64_t> tokens_;
    bool failing_ = false;
#ifdef Q_OS_WIN
    QSystemTrayIcon* tray_ = nullptr;
    quint64 last_key_ = 0;
#endif
};

} // namespace olvane
