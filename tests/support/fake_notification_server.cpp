#include "tests/support/fake_notification_server.h"

#include <QJsonDocument>
#include <QStandardPaths>

namespace olvane::testing {

bool FakeNotificationServer::start(QString& why_not)
{
    if (!bus_.start(why_not, true))
        return false;
    server_ = bus_.start_standin("fake_notifications.py", {}, QStringLiteral("notification server"), why_not);
    return server_ != nullptr;
}

std::optional<QJsonObject> FakeNotificationServer::next_report(int timeout_ms)
{
    const std::optional<QByteArray> line = server_ ? server_->read_line(timeout_ms) : std::nullopt;
    if (!line)
        return std::nullopt;
    // A line that is not a JSON object gives an empty object, so it stays distinct from a
    // time-out.
    return QJsonDocument::fromJson(*line).object();
}

bool FakeNotificationServer::click(qint64 id)
{
    const QString send = QStandardPaths::findExecutable(QStringLiteral("dbus-send"));
    if (send.isEmpty())
        return false;
    ChildProcess call(
        send, QStringList{QStringLiteral("--bus=") + QString::fromUtf8(bus_.address()), QStringLiteral("--print-reply"),
                          QStringLiteral("--dest=org.freedesktop.Notifications"),
                          QStringLiteral("/org/freedesktop/Notifications"), QStringLiteral("org.olvane.Test.Click"),
                          QStringLiteral("uint32:") + QString::number(id)});
    // --print-reply makes dbus-send wait for the answer, so exit code 0 means the call was
    // answered without an error.
    const std::optional<ChildProcess::Exit> exit = call.wait(10'000);
    return exit && exit->exited && exit->code == 0;
}

} // namespace olvane::testing
