#pragma once

#include "console/console_protocol.h"

#include <QObject>
#include <QString>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

class QLocalServer;
class QLocalSocket;

namespace olvane {

struct ConsoleServerHooks
{
    // Every call still unacknowledged, oldest first: what a console gets at once when it attaches.
    std::function<std::vector<ConsoleCall>()> snapshot;
    // An operator acknowledged key in a console; user is the account the system says the console runs as. The
    // service records it and then calls acknowledged(), which tells every console.
    std::function<void(qint64 key, const QString& user, const QString& how)> acknowledge;
    // The settings as their file's JSON, without the password.
    std::function<QByteArray()> settings_get;
    std::function<ConsoleResult(const QByteArray& json, const std::optional<QString>& password, const QString& user)>
        settings_put;
};

struct ConsoleServerOptions
{
    // A socket path (POSIX) or a pipe name (Windows).
    QString socket_name;
    QString operators_group;
    // Off only in tests, which run the server and its consoles as one user.
    bool allow_own_user = true;
    qint64 started_ms = 0;
    QString history_file;
    // A console that reads nothing is let go once this much waits to be written to it.
    qint64 max_pending_bytes = 64LL * 1024 * 1024;
};

// The service's side of the channel: a local socket (a named pipe on Windows) open to the operators' group,
// every connection checked by its peer's credentials. Tells every attached console each call and each
// acknowledgement. Its thread only.
class ConsoleServer : public QObject
{
    Q_OBJECT

public:
    ConsoleServer(ConsoleServerOptions options, ConsoleServerHooks hooks, QObject* parent = nullptr);
    ~ConsoleServer() override;
    Q_DISABLE_COPY_MOVE(ConsoleServer)

    // Makes the socket; a stale one of a service that ended is replaced. False with the reason in error.
    bool listen(QString* error = nullptr);
    void close();
    bool listening() const;

    void announce(const ConsoleCall& call);
    void acknowledged(const ConsoleAck& ack);
    void status(const ConsoleStatus& status);

    int console_count() const;
    // Counted since the start, as the log tells them.
    qint64 refused_count() const { return refused_; }
    qint64 bad_frame_count() const { return bad_frames_; }

signals:
    void console_attached(const QString& user);
    void console_detached(const QString& user);

private:
    struct Console;
    void accept();
    void read(QLocalSocket* socket);
    void handle(Console& console, const ConsoleMessage& message);
    void send(Console& console, const QByteArray& frame);
    void send_hello(Console& console);
    void drop(QLocalSocket* socket, const QString& why);
    void broadcast(const QByteArray& frame);

    ConsoleServerOptions options_;
    ConsoleServerHooks hooks_;
    std::unique_ptr<QLocalServer> server_;
    std::map<QLocalSocket*, std::unique_ptr<Console>> consoles_;
    // When each refused account was last logged.
    std::map<QString, qint64> refusals_logged_;
    // Told to each console after its hello.
    std::optional<ConsoleStatus> status_;
    qint64 refused_ = 0;
    qint64 bad_frames_ = 0;
};

// The call's frame, its raw message cut short when the whole call would be over the frame's bound.
QByteArray console_call_frame(ConsoleCall call);

} // namespace olvane
