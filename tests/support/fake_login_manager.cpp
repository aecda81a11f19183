#include "tests/support/fake_login_manager.h"

#include <QFile>
#include <QStandardPaths>

namespace olvane::testing {

FakeLoginManager::~FakeLoginManager()
{
    manager_.reset();
    bus_.reset();
    if (!replaced_)
        return;
    if (saved_address_.isNull())
        qunsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    else
        qputenv("DBUS_SYSTEM_BUS_ADDRESS", saved_address_);
}

bool FakeLoginManager::start(bool with_manager, QString& why_not)
{
    const QString daemon = QStandardPaths::findExecutable(QStringLiteral("dbus-daemon"));
    if (daemon.isEmpty()) {
        why_not = QStringLiteral("dbus-daemon is missing (package dbus-daemon)");
        return false;
    }
    const QString config = folder_.file(QStringLiteral("bus.conf"));
    write_file(config, "<busconfig><listen>unix:path=" + folder_.path().toUtf8() +
                           "/bus</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow user=\"*\"/>"
                           "<allow own=\"*\"/><allow send_destination=\"*\"/><allow receive_sender=\"*\"/>"
                           "</policy></busconfig>\n");
    bus_ = std::make_unique<ChildProcess>(daemon,
                                          QStringList{QStringLiteral("--config-file=") + config,
                                                      QStringLiteral("--nofork"), QStringLiteral("--print-address=1")});
    const std::optional<QByteArray> address = bus_->read_line(10'000);
    if (!address) {
        why_not = QStringLiteral("dbus-daemon did not start");
        return false;
    }
    saved_address_ = qgetenv("DBUS_SYSTEM_BUS_ADDRESS");
    replaced_ = true;
    qputenv("DBUS_SYSTEM_BUS_ADDRESS", *address);
    address_ = *address;
    return !with_manager || start_manager(why_not);
}

bool FakeLoginManager::start_manager(QString& why_not, bool hanging)
{
    // The system's python, which has Debian's D-Bus bindings; a python of the user's own may not.
    const QString python = QFile::exists(QStringLiteral("/usr/bin/python3")) ? QStringLiteral("/usr/bin/python3")
                                                                             : QStringLiteral("python3");
    QStringList arguments{QStringLiteral(OLVANE_TEST_SUPPORT_DIR "/fake_login1.py"), QString::fromUtf8(address_)};
    if (hanging)
        arguments << QStringLiteral("--hang");
    manager_ = std::make_unique<ChildProcess>(python, arguments);
    const std::optional<QByteArray> ready = manager_->read_line(10'000);
    if (!ready || *ready != "ready") {
        why_not = QStringLiteral("the stand-in login manager did not start (packages python3-dbus, python3-gi)");
        return false;
    }
    return true;
}

std::optional<QByteArray> FakeLoginManager::next_report(int timeout_ms)
{
    return manager_ ? manager_->read_line(timeout_ms) : std::nullopt;
}

} // namespace olvane::testing
