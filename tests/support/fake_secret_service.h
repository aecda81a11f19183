#pragma once

#include "tests/support/private_bus.h"

#include <QByteArray>
#include <QString>

#include <memory>
#include <optional>

namespace olvane::testing {

// A private D-Bus bus put in place of the session bus (DBUS_SESSION_BUS_ADDRESS) while the object lives,
// with a password store on it that takes every call and never answers (fake_secrets.py). The desktop's
// own session bus and keyring are never touched.
class FakeSecretService
{
public:
    FakeSecretService() = default;
    ~FakeSecretService();
    FakeSecretService(const FakeSecretService&) = delete;
    FakeSecretService& operator=(const FakeSecretService&) = delete;

    // Nothing (and the reason in why_not) where dbus-daemon or python's D-Bus bindings are missing.
    bool start(QString& why_not);
    // The store's next report, "call|interface|member" for each call it took; nothing before the time-out.
    std::optional<QByteArray> next_report(int timeout_ms);
    // Ends the store: the bus answers every call it left open with an error.
    void stop_store() { store_.reset(); }

private:
    PrivateBus bus_{PrivateBus::Kind::session};
    std::unique_ptr<ChildProcess> store_;
};

} // namespace olvane::testing
