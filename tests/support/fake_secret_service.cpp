#include "tests/support/fake_secret_service.h"

// Qt's `signals` keyword is a field name in GLib's headers.
#undef signals
#include <gio/gio.h>

namespace olvane::testing {

FakeSecretService::~FakeSecretService()
{
    store_.reset();
    // GLib's shared session connection ends the process when its bus goes away; this bus going is no reason
    // for the test to end.
    if (!bus_.address().isEmpty()) {
        if (GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
            g_dbus_connection_set_exit_on_close(connection, FALSE);
            g_object_unref(connection);
        }
    }
}

bool FakeSecretService::start(QString& why_not)
{
    if (!bus_.start(why_not))
        return false;
    store_ = bus_.start_standin("fake_secrets.py", {}, QStringLiteral("password store"), why_not);
    if (!store_)
        return false;
    const QByteArray address = bus_.address();
    // GLib keeps the first session connection of the process: one made earlier to another bus stays in use.
    GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    const bool ours =
        connection != nullptr && address.contains(QByteArray("guid=") + g_dbus_connection_get_guid(connection));
    if (connection != nullptr)
        g_object_unref(connection);
    if (!ours) {
        why_not = QStringLiteral("this process is already connected to another session bus");
        return false;
    }
    return true;
}

std::optional<QByteArray> FakeSecretService::next_report(int timeout_ms)
{
    return store_ ? store_->read_line(timeout_ms) : std::nullopt;
}

} // namespace olvane::testing
