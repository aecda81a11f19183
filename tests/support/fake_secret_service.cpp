#include "tests/support/fake_secret_service.h"

#include <QFile>
#include <QStandardPaths>

// Qt's `signals` keyword is a field name in GLib's headers.
#undef signals
#include <gio/gio.h>

namespace olvane::testing {

FakeSecretService::~FakeSecretService()
{
    store_.reset();
    if (bus_) {
        // GLib's shared session connection ends the process when its bus goes away; this bus going is no
        // reason for the test to end.
        if (GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
            g_dbus_connection_set_exit_on_close(connection, FALSE);
            g_object_unref(connection);
        }
    }
    bus_.reset();
    if (!replaced_)
        return;
    if (saved_address_.isNull())
        qunsetenv("DBUS_SESSION_BUS_ADDRESS");
    else
        qputenv("DBUS_SESSION_BUS_ADDRESS", saved_address_);
}

bool FakeSecretService::start(QString& why_not)
{
    const QString daemon = QStandardPaths::findExecutable(QStringLiteral("dbus-daemon"));
    if (daemon.isEmpty()) {
        why_not = QStringLiteral("dbus-daemon is missing (package dbus-daemon)");
        return false;
    }
    const QString config = folder_.file(QStringLiteral("bus.conf"));
    write_file(config, "<busconfig><type>session</type><listen>unix:path=" + folder_.path().toUtf8() +
                           "/bus</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow user=\"*\"/>"
                           "<allow own=\"*\"/><allow send_destination=\"*\"/><allow receive_sender=\"*\"/>"
                           "</policy></busconfig>\n");
    bus_ = std::make_unique<ChildProcess>(daemon,
                                          QStringList{QStringLiteral("--config-file=") + config,
                                                      QStringLiteral("--nofork"), QStringLiteral("--print-address=1")});
    const std::optional<QByteArray> address = bus_->read_line(10'000);
    if (!address) {
        bus_.reset();
        why_not = QStringLiteral("dbus-daemon did not start");
        return false;
    }
    // The system's python, which has Debian's D-Bus bindings; a python of the user's own may not.
    const QString python = QFile::exists(QStringLiteral("/usr/bin/python3")) ? QStringLiteral("/usr/bin/python3")
                                                                             : QStringLiteral("python3");
    store_ = std::make_unique<ChildProcess>(
        python, QStringList{QStringLiteral(OLVANE_TEST_SUPPORT_DIR "/fake_secrets.py"), QString::fromUtf8(*address)});
    const std::optional<QByteArray> ready = store_->read_line(10'000);
    if (!ready || *ready != "ready") {
        store_.reset();
        bus_.reset();
        why_not = QStringLiteral("the stand-in password store did not start (packages python3-dbus, python3-gi)");
        return false;
    }
    saved_address_ = qgetenv("DBUS_SESSION_BUS_ADDRESS");
    replaced_ = true;
    qputenv("DBUS_SESSION_BUS_ADDRESS", *address);
    // GLib keeps the first session connection of the process: one made earlier to another bus stays in use.
    GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    const bool ours =
        connection != nullptr && address->contains(QByteArray("guid=") + g_dbus_connection_get_guid(connection));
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
