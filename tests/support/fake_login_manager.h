#pragma once

#include "tests/support/private_bus.h"

#include <QByteArray>
#include <QString>

#include <memory>
#include <optional>

namespace olvane::testing {

// A private D-Bus bus put in place of the system bus (DBUS_SYSTEM_BUS_ADDRESS) while the object lives, with
// a stand-in for logind's Manager on it (fake_login1.py). The real system bus is never touched.
class FakeLoginManager
{
public:
    FakeLoginManager() = default;
    ~FakeLoginManager() = default;
    FakeLoginManager(const FakeLoginManager&) = delete;
    FakeLoginManager& operator=(const FakeLoginManager&) = delete;

    // Starts the bus; with_manager also the stand-in on it. Nothing (and the reason in why_not) where
    // dbus-daemon or python's D-Bus bindings are missing.
    bool start(bool with_manager, QString& why_not);
    QString folder() const { return bus_.folder(); }
    // The stand-in's next report: "inhibit|what|who|why|mode" for each call, "released" for each lock let go.
    std::optional<QByteArray> next_report(int timeout_ms);
    // Ends the stand-in, as a restart of logind or of the bus would: every lock it handed out is let go.
    void stop_manager() { manager_.reset(); }
    // A stand-in on the same bus again, after stop_manager; a hanging one takes calls and never answers.
    bool start_manager(QString& why_not, bool hanging = false);

private:
    PrivateBus bus_{PrivateBus::Kind::system};
    std::unique_ptr<ChildProcess> manager_;
};

} // namespace olvane::testing
