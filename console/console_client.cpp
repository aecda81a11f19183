/*
 * Keeps a console attached to the local service over one connection at a time. connect_now() opens
 * a fresh socket, connected() checks the account behind it, and read() turns the frames that
 * follow into signals, beginning with the greeting that makes the client attached. Failures end in
 * lost(), which drops the socket, arms the retry timer and emits the reason. send() needs both
 * trusted_ and attached_, so messages go out only between the greeting and the loss.
 */
#include "console/console_client.h"

#include "base/diagnostic_log.h"
#include "platform/peer_credentials.h"

#include <QLocalSocket>

namespace olvane {

QString default_console_socket()
{
#ifdef _WIN32
    return QStringLiteral("Olvane.Console");
#else
    return QStringLiteral("/run/olvaned/console.socket");
#endif
}

ConsoleClient::ConsoleClient(ConsoleClientOptions options, QObject* parent)
    : QObject(parent), options_(std::move(options))
{
    retry_.setSingleShot(true);
    connect(&retry_, &QTimer::timeout, this, &ConsoleClient::connect_now);
    hello_wait_.setSingleShot(true);
    connect(&hello_wait_, &QTimer::timeout, this,
            [this] { lost(QStringLiteral("the service did not answer within %1 ms").arg(options_.hello_wait_ms)); });
}

ConsoleClient::~ConsoleClient()
{
    report_refused();
    running_ = false;
    // The socket outlives refusal_ and last_failure_ during destruction, being declared before
    // them, so its handlers are cut first: a disconnected() emitted while it closes would
    // otherwise reach lost() with those strings gone.
    if (socket_)
        socket_->disconnect(this);
}

void ConsoleClient::start()
{
    if (running_)
        return;
    running_ = true;
    connect_now();
}

void ConsoleClient::stop()
{
    report_refused();
    running_ = false;
    retry_.stop();
    hello_wait_.stop();
    attached_ = false;
    if (socket_) {
        socket_->disconnect(this);
        socket_->abort();
        // Deleted later, not here, because a slot run from one of this socket's own signals may
        // have called stop().
        socket_.release()->deleteLater();
    }
}

void ConsoleClient::connect_now()
{
    if (!running_)
        return;
    if (socket_) {
        socket_->disconnect(this);
        socket_->abort();
        socket_.release()->deleteLater();
    }
    reader_ = ConsoleFrameReader();
    refusal_.clear();
    trusted_ = false;
    server_refused_ = false;
    socket_ = std::make_unique<QLocalSocket>();
    QLocalSocket* socket = socket_.get();
    connect(socket, &QLocalSocket::connected, this, &ConsoleClient::connected);
    connect(socket, &QLocalSocket::readyRead, this, &ConsoleClient::read);
    connect(socket, &QLocalSocket::disconnected, this, [this] {
        // What came just before the close (a refusal) is read first.
        if (socket_ && trusted_ && socket_->bytesAvailable() > 0)
            read();
        // read() may have called lost() already, or a slot stop(); going on would report the same
        // loss twice.
        if (!socket_)
            return;
        lost(refusal_.isEmpty() ? QStringLiteral("the service closed the connection") : refusal_);
    });
    connect(socket, &QLocalSocket::errorOccurred, this, [this, socket](QLocalSocket::LocalSocketError error) {
        // A close by the peer is told by disconnected().
        if (error != QLocalSocket::PeerClosedError)
            lost(socket->errorString());
    });
    // Comes after the handlers are in place, as the connection can succeed or fail inside this
    // call; socket_ may be gone when it returns.
    socket->connectToServer(options_.socket_name);
}

void ConsoleClient::connected()
{
    if (!socket_)
        return;
    const platform::ConsolePeer server =
        platform::check_console_server(socket_->socketDescriptor(), options_.service_user.toStdString());
    if (!server.allowed) {
        // Not the service: what it says is not read, and nothing, not even an acknowledgement, goes to it.
        const QString account = QString::fromStdString(server.user);
        note_refused(account);
        server_refused_ = true;
        lost(QStringLiteral("%1 is not served by the Olvane service: %2")
                 .arg(options_.socket_name, QString::fromStdString(server.reason)));
        return;
    }
    trusted_ = true;
    server_refused_ = false;
    // Started before the read below: a greeting already waiting there stops the timer, which would
    // otherwise run out on an attached client.
    hello_wait_.start(options_.hello_wait_ms);
    // Anything that came before the check.
    if (socket_->bytesAvailable() > 0)
        read();
}

// Keeps the log short while retries meet the same wrong server. An account's first refusal is
// logged and stored with 0; later ones only add to the count, so five refusals give one warning
// and a count of 4 for report_refused().
void ConsoleClient::note_refused(const QString& account)
{
    ++refused_servers_;
    const QString key = account.isEmpty() ? QStringLiteral("an unknown account") : account;
    const auto found = refused_unreported_.find(key);
    if (found != refused_unreported_.end()) {
        ++found->second;
        return;
    }
    refused_unreported_.emplace(key, 0);
    DiagnosticLog::instance().warning(
        QStringLiteral("The console channel %1 is served by %2, not by the Olvane service: nothing is read from "
                       "or sent to it (further refusals of this account are counted)")
            .arg(options_.socket_name, key));
}

void ConsoleClient::report_refused()
{
    for (auto& [account, count] : refused_unreported_) {
        if (count > 0)
            DiagnosticLog::instance().warning(
                QStringLiteral("The console channel %1 was served by %2 %3 more times; refused each time")
                    .arg(options_.socket_name, account)
                    .arg(count));
        // The entry stays with a count of 0, so a later refusal of this account is counted and not
        // logged as new.
        count = 0;
    }
}

void ConsoleClient::read()
{
    if (!socket_ || !trusted_)
        return;
    reader_.append(socket_->readAll());
    while (std::optional<ConsoleMessage> message = reader_.next()) {
        if (auto* hello = std::get_if<ConsoleHello>(&*message)) {
            if (attached_) {
                lost(QStringLiteral("the service greeted twice"));
                return;
            }
            hello_wait_.stop();
            report_refused();
            // Set before the signal, so a slot on attached() can send at once.
            attached_ = true;
            hello_ = std::move(*hello);
            emit attached(hello_);
        } else if (auto* result = std::get_if<ConsoleResult>(&*message)) {
            // Before the greeting a result is a refusal: it is kept as the reason the disconnected
            // handler passes to lost().
            if (!attached_)
                refusal_ = result->text;
            else
                emit this->result(*result);
        } else if (!attached_) {
            lost(QStringLiteral("the service spoke before its greeting"));
            return;
        } else if (auto* announced = std::get_if<ConsoleCall>(&*message)) {
            emit call(*announced);
        } else if (auto* ack = std::get_if<ConsoleAck>(&*message)) {
            emit acknowledged(*ack);
        } else if (auto* status = std::get_if<ConsoleStatus>(&*message)) {
            emit status_changed(*status);
        } else if (auto* settings = std::get_if<ConsoleSettings>(&*message)) {
            emit settings_received(*settings);
        } else {
            lost(QStringLiteral("the service sent a console's request"));
            return;
        }
        // A handler may have stopped this client.
        if (!socket_)
            return;
    }
    // next() returns nothing both for an unfinished frame and for a bad one; only error() tells
    // them apart. Good frames ahead of the bad one have been delivered by now.
    if (const std::optional<QString>& error = reader_.error())
        lost(QStringLiteral("the service sent a bad frame (%1)").arg(*error));
}

void ConsoleClient::lost(const QString& reason)
{
    last_failure_ = reason;
    hello_wait_.stop();
    if (socket_) {
        // Without this, abort() could emit disconnected() and enter lost() a second time.
        socket_->disconnect(this);
        socket_->abort();
        socket_.release()->deleteLater();
    }
    const bool was_attached = attached_;
    attached_ = false;
    // Armed before the signals below, so a slot that calls stop() also cancels this retry.
    if (running_)
        retry_.start(options_.retry_ms);
    if (was_attached)
        emit detached(reason);
    else
        emit attach_failed(reason);
}

// True means the frame was handed to the socket, not that the service got it. A body over
// CONSOLE_MAX_FRAME_BYTES makes encode_console_frame() throw std::length_error, which passes
// through to the caller.
bool ConsoleClient::send(const ConsoleMessage& message)
{
    if (!attached_ || !trusted_ || !socket_)
        return false;
    socket_->write(encode_console_frame(message));
    return true;
}

bool ConsoleClient::acknowledge(qint64 key, const QString& how)
{
    ConsoleAck ack;
    ack.key = key;
    ack.how = how;
    return send(ack);
}

bool ConsoleClient::request_settings()
{
    return send(ConsoleSettingsGet{});
}

bool ConsoleClient::put_settings(const QByteArray& json, const std::optional<QString>& password)
{
    return send(ConsoleSettingsPut{json, password});
}

} // namespace olvane
