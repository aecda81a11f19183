#include "tests/support/fake_notification_server.h"

#include <QFile>
#include <QJsonDocument>
#include <QStandardPaths>

namespace olvane::testing {

FakeNotificationServer::~FakeNotificationServer()
{
    server_.reset();
    bus_.reset();
    if (!replaced_)
        return;
    if (saved_address_.isNull())
        qunsetenv("DBUS_SESSION_BUS_ADDRESS");
    else
        qputenv("DBUS_SESSION_BUS_ADDRESS", saved_address_);
}

bool FakeNotificationServer::start(QString& why_not)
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
                           "<allow eavesdrop=\"true\"/></policy></busconfig>\n");
    bus_ = std::make_unique<ChildProcess>(daemon,
                                          QStringList{QStringLiteral("--config-file=") + config,
                                                      QStringLiteral("--nofork"), QStringLiteral("--print-address=1")});
    const std::optional<QByteArray> address = bus_->read_line(10'000);
    if (!address) {
        why_not = QStringLiteral("dbus-daemon did not start");
        return false;
    }
    address_ = *address;
    const QString python = QFile::exists(QStringLiteral("/usr/bin/python3")) ? QStringLiteral("/usr/bin/python3")
                                                                             : QStringLiteral("python3");
    server_ = std::make_unique<ChildProcess>(
        python,
        QStringList{QStringLiteral(OLVANE_TEST_SUPPORT_DIR "/fake_notifications.py"), QString::fromUtf8(address_)});
    const std::optional<QByteArray> ready = server_->read_line(10'000);
    if (!ready || *ready != "ready") {
        why_not = QStringLiteral("the stand-in notification server did not start (packages python3-dbus, python3-gi)");
        return false;
    }
    saved_address_ = qgetenv("DBUS_SESSION_BUS_ADDRESS");
    replaced_ = true;
    qputenv("DBUS_SESSION_BUS_ADDRESS", address_);
    return true;
}

std::optional<QJsonObject> FakeNotificationServer::next_report(int timeout_ms)
{
    const std::optional<QByteArray> line = server_ ? server_->read_line(timeout_ms) : std::nullopt;
    if (!line)
        return std::nullopt;
    return QJsonDocument::fromJson(*line).object();
}

bool FakeNotificationServer::click(qint64 id)
{
    const QString send = QStandardPaths::findExecutable(QStringLiteral("dbus-send"));
    if (send.isEmpty())
        return false;
    ChildProcess call(
        send, QStringList{QStringLiteral("--bus=") + QString::fromUtf8(address_), QStringLiteral("--print-reply"),
                          QStringLiteral("--dest=org.freedesktop.Notifications"),
                          QStringLiteral("/org/freedesktop/Notifications"), QStringLiteral("org.olvane.Test.Click"),
                          QStringLiteral("uint32:") + QString::number(id)});
    const std::optional<ChildProcess::Exit> exit = call.wait(10'000);
    return exit && exit->exited && exit->code == 0;
}

} // namespace olvane::testing
