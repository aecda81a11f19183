#pragma once

#include "tests/support/private_bus.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include <memory>
#include <optional>

namespace olvane::testing {

// A private D-Bus bus put in place of the session bus (DBUS_SESSION_BUS_ADDRESS) while the object lives, with
// a stand-in for the desktop's notification server on it (fake_notifications.py). The real session bus is
// never touched.
class FakeNotificationServer
{
public:
    FakeNotificationServer() = default;
    ~FakeNotificationServer() = default;
    FakeNotificationServer(const FakeNotificationServer&) = delete;
    FakeNotificationServer& operator=(const FakeNotificationServer&) = delete;

    // Nothing (and the reason in why_not) where dbus-daemon or python's D-Bus bindings are missing.
    bool start(QString& why_not);
    // The stand-in's next report: {"call": "notify", …} or {"call": "close", "id"}.
    std::optional<QJsonObject> next_report(int timeout_ms);
    // A click on the notification of id, as the desktop reports it.
    bool click(qint64 id);

private:
    PrivateBus bus_{PrivateBus::Kind::session};
    std::unique_ptr<ChildProcess> server_;
};

} // namespace olvane::testing
