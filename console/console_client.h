#pragma once

#include "console/console_protocol.h"

#include <QObject>
#include <QString>
#include <QTimer>

#include <map>
#include <memory>
#include <optional>

class QLocalSocket;

namespace olvane {

// Where the service listens for its consoles unless told otherwise: a socket in its runtime folder, or on
// Windows a named pipe.
QString default_console_socket();

struct ConsoleClientOptions
{
    // A socket path (POSIX) or a pipe name (Windows).
    QString socket_name;
    // How often a console that is not attached tries again.
    int retry_ms = 1000;
    // How long a connected service has to greet before the attempt counts as failed.
    int hello_wait_ms = 2000;
    // The account the service runs as (POSIX): a server run by it, root or this user is believed.
    QString service_user = QStringLiteral("olvaned");
};

// A console's side of the channel: connects, checks that the server is the service by the account the
// system gives for it, and tries again every second while the service cannot be reached, refuses it or is
// not the service. Its thread only.
class ConsoleClient : public QObject
{
    Q_OBJECT

public:
    explicit ConsoleClient(ConsoleClientOptions options, QObject* parent = nullptr);
    ~ConsoleClient() override;
    Q_DISABLE_COPY_MOVE(ConsoleClient)

    void start();
    // Lets go of the service and tries no more.
    void stop();
    bool is_attached() const { return attached_; }
    // The greeting of the service now attached; empty before the first.
    const ConsoleHello& hello() const { return hello_; }
    const QString& socket_name() const { return options_.socket_name; }
    // The last attempt reached a server that is not the service (nothing was read from it or sent to it).
    bool server_refused() const { return server_refused_; }
    // Why the last attempt failed or the service was lost; empty before any.
    const QString& last_failure() const { return last_failure_; }
    // How many connections were refused for that reason, over the client's life.
    qint64 refused_servers() const { return refused_servers_; }

    // False when not attached: the acknowledgement did not go out.
    bool acknowledge(qint64 key, const QString& how);
    bool request_settings();
    bool put_settings(const QByteArray& json, const std::optional<QString>& password);

signals:
    // After the hello; the calls it holds come in it, any that did not fit follow as call().
    void attached(const ConsoleHello& hello);
    void call(const ConsoleCall& call);
    void acknowledged(const ConsoleAck& ack);
    void status_changed(const ConsoleStatus& status);
    void settings_received(const ConsoleSettings& settings);
    void result(const ConsoleResult& result);
    // The attached service went away (stopped, ended, sent something unreadable).
    void detached(const QString& reason);
    // An attempt failed while not attached: no service, a refusal, no greeting in time.
    void attach_failed(const QString& reason);

private:
    void connect_now();
    void connected();
    void note_refused(const QString& account);
    void report_refused();
    void read();
    void lost(const QString& reason);
    bool send(const ConsoleMessage& message);

    ConsoleClientOptions options_;
    std::unique_ptr<QLocalSocket> socket_;
    ConsoleFrameReader reader_;
    ConsoleHello hello_;
    QTimer retry_;
    QTimer hello_wait_;
    bool running_ = false;
    bool attached_ = false;
    // The server passed the account check: only then is anything it sends read.
    bool trusted_ = false;
    bool server_refused_ = false;
    qint64 refused_servers_ = 0;
    // Refused servers by account: logged once each, and how many times since.
    std::map<QString, qint64> refused_unreported_;
    // Said by the service before it closed (a refusal).
    QString refusal_;
    QString last_failure_;
};

} // namespace olvane
