/*
 * Accepts local connections, checks each peer's account, and exchanges framed messages with those
 * admitted. accept() greets a new console through send_hello(); after that read() feeds its bytes
 * to its own frame reader and handle() passes each whole message to the service's hooks. Calls,
 * acknowledgements and status changes go the other way, encoded once and handed by broadcast() to
 * send() for each console. Console state lives in consoles_, keyed by socket, and drop() removes a
 * single entry while close() removes them together. The hooks run synchronously inside the socket
 * handlers.
 */
#include "console/console_server.h"

#include "base/diagnostic_log.h"
#include "platform/peer_credentials.h"

#include <QDateTime>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QTimer>

#include <stdexcept>

namespace olvane {
namespace {

// A console that is refused tries again every second; the log tells each refused account once a minute.
constexpr qint64 REFUSAL_LOG_INTERVAL_MS = 60 * 1000;
// How long a refused peer has to read why before its connection is cut.
constexpr int REFUSED_CLOSE_MS = 5000;
// The acknowledgement's "how" is one of a few short words.
constexpr qsizetype MAX_HOW_CHARS = 64;
// Room left in a hello for the frame's other members.
constexpr qsizetype HELLO_CALLS_BYTES = CONSOLE_MAX_FRAME_BYTES * 3 / 4;

qint64 now_ms()
{
    return QDateTime::currentMSecsSinceEpoch();
}

// The array follows the order of the alternatives in ConsoleMessage, since index() picks the word:
// a ConsoleCall has index 1 and gives "call". A kind added or moved in the variant needs the same
// change here.
QString kind_name(const ConsoleMessage& message)
{
    static const char* const names[] = {"hello",        "call",     "ack",          "status",
                                        "settings_get", "settings", "settings_put", "result"};
    return QLatin1String(names[message.index()]);
}

} // namespace

// What is kept for one admitted connection. The socket is not owned through this pointer: drop()
// and close() hand it to deleteLater(). The user comes from the peer check, and the reader holds a
// partial frame between two reads.
struct ConsoleServer::Console
{
    QLocalSocket* socket = nullptr;
    QString user;
    ConsoleFrameReader reader;
};

namespace {

// The call as it fits in a frame of its own: the history keeps the whole message, a console shows the call by
// its fields.
std::pair<ConsoleCall, QByteArray> fitted_call(ConsoleCall call)
{
    // Each failed attempt halves the raw message, so a text of 3 characters goes to 1 and then to
    // 0, and the loop ends. The call is this function's own copy, so the caller's record stays
    // whole.
    for (;;) {
        try {
            QByteArray frame = encode_console_frame(call);
            return {std::move(call), std::move(frame)};
        } catch (const std::length_error&) {
            // With no raw message left to cut, the other fields alone are over the bound, and the
            // exception goes on to the caller.
            if (call.event.raw_message.isEmpty())
                throw;
            call.event.raw_message.truncate(call.event.raw_message.size() / 2);
            call.raw_cut = true;
        }
    }
}

} // namespace

QByteArray console_call_frame(ConsoleCall call)
{
    return fitted_call(std::move(call)).second;
}

ConsoleServer::ConsoleServer(ConsoleServerOptions options, ConsoleServerHooks hooks, QObject* parent)
    : QObject(parent), options_(std::move(options)), hooks_(std::move(hooks))
{
}

ConsoleServer::~ConsoleServer()
{
    // The accepted sockets have no parent, so nothing else would delete them.
    close();
}

bool ConsoleServer::listen(QString* error)
{
    // A second listen() starts afresh. Without this the probe below would reach this object's own
    // socket and report it as another service.
    close();
    const auto fail = [error](const QString& why) {
        if (error)
            *error = why;
        return false;
    };
    {
        // A socket left by a service that ended is replaced; one that still answers belongs to a running one.
        QLocalSocket probe;
        probe.connectToServer(options_.socket_name);
        if (probe.waitForConnected(500)) {
            probe.abort();
            return fail(QStringLiteral("another service already listens on %1").arg(options_.socket_name));
        }
    }
    // Only after the probe found nobody: on POSIX this deletes the socket file, which would cut a
    // running service off from new consoles. A file left in place would make listen() fail.
    QLocalServer::removeServer(options_.socket_name);
    server_ = std::make_unique<QLocalServer>();
#ifndef _WIN32
    // Owner and group only from the start (Qt makes the socket in a private folder and moves it in place).
    server_->setSocketOptions(QLocalServer::UserAccessOption | QLocalServer::GroupAccessOption);
#endif
    server_->setMaxPendingConnections(64);
    if (!server_->listen(options_.socket_name)) {
        // Copied before the reset destroys the server that holds it.
        const QString why = server_->errorString();
        server_.reset();
        return fail(QStringLiteral("cannot listen on %1: %2").arg(options_.socket_name, why));
    }
#ifndef _WIN32
    // A failure to hand over the group does not fail listen(): the channel stays open and the log
    // says who can still attach.
    std::string group_error;
    if (!platform::give_socket_to_group(QFile::encodeName(server_->fullServerName()).toStdString(),
                                        options_.operators_group.toStdString(), group_error))
        DiagnosticLog::instance().warning(
            QStringLiteral("Console channel: %1; only root and the service's own user can attach")
                .arg(QString::fromStdString(group_error)));
#endif
    connect(server_.get(), &QLocalServer::newConnection, this, &ConsoleServer::accept);
    DiagnosticLog::instance().info(QStringLiteral("Console channel listening on %1 for the group %2")
                                       .arg(server_->fullServerName(), options_.operators_group));
    return true;
}

// Ends the consoles without emitting console_detached. The last status and the counters are kept,
// so a console that attaches after a new listen() still gets that status.
void ConsoleServer::close()
{
    auto consoles = std::move(consoles_);
    consoles_.clear();
    for (auto& [socket, console] : consoles) {
        // Before abort(), which emits disconnected at once and would otherwise call back into
        // drop().
        socket->disconnect(this);
        socket->abort();
        socket->deleteLater();
    }
    if (server_) {
        server_->close();
        server_.reset();
    }
}

bool ConsoleServer::listening() const
{
    return server_ && server_->isListening();
}

int ConsoleServer::console_count() const
{
    return int(consoles_.size());
}

void ConsoleServer::accept()
{
    // One newConnection signal may stand for several waiting connections, so the queue is emptied.
    while (QLocalSocket* socket = server_->nextPendingConnection()) {
        // Qt makes the socket a child of the server. Unparented, it outlives server_, so a refused
        // peer can still get its reason after close().
        socket->setParent(nullptr);
        platform::ConsolePeerPolicy policy;
        policy.operators_group = options_.operators_group.toStdString();
        policy.allow_own_user = options_.allow_own_user;
        const platform::ConsolePeer peer =
            platform::check_console_peer(std::intptr_t(socket->socketDescriptor()), policy);
        const QString user = QString::fromStdString(peer.user);
        if (!peer.allowed) {
            ++refused_;
            const QString reason = QString::fromStdString(peer.reason);
            const qint64 now = now_ms();
            // The first refusal of an account is logged, later ones only when a minute has passed.
            // An account retrying each second from 0 s is logged at 0 s and again at 60 s, when
            // the count, which includes the silent ones, stands at 61 if nobody else was refused.
            auto [entry, first] = refusals_logged_.try_emplace(user, now);
            if (first || now - entry->second >= REFUSAL_LOG_INTERVAL_MS) {
                entry->second = now;
                DiagnosticLog::instance().warning(
                    QStringLiteral("Console refused: %1 (consoles refused so far: %2)").arg(reason).arg(refused_));
            }
            socket->write(encode_console_frame(ConsoleResult{false, QStringLiteral("Refused: ") + reason}));
            // Connected before disconnectFromServer(), which may emit disconnected at once when
            // nothing waits to be written; otherwise it lets the reason go out first.
            connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            socket->disconnectFromServer();
            // A peer that never lets its end go is cut off.
            QTimer::singleShot(REFUSED_CLOSE_MS, socket, [socket] { socket->abort(); });
            continue;
        }
        auto console = std::make_unique<Console>();
        console->socket = socket;
        console->user = user;
        Console& added = *console;
        consoles_.emplace(socket, std::move(console));
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] { read(socket); });
        // An empty reason marks a console that left by itself, which drop() logs as information
        // and not as a warning.
        connect(socket, &QLocalSocket::disconnected, this, [this, socket] { drop(socket, {}); });
        DiagnosticLog::instance().info(
            QStringLiteral("Console attached: %1 (consoles: %2)").arg(user).arg(consoles_.size()));
        send_hello(added);
        emit console_attached(user);
    }
}

void ConsoleServer::send_hello(Console& console)
{
    ConsoleHello hello;
    hello.started_ms = options_.started_ms;
    hello.history_file = options_.history_file;
    std::vector<QByteArray> later;
    // Starts at 786,432 bytes, and each call is charged the size of its own frame. With frames of
    // 500,000, 400,000 and 100 bytes, the first leaves 286,432 and the second goes to later. The
    // third follows it there although it would fit, because a call put back into the hello would
    // break the oldest-first order.
    qsizetype room = HELLO_CALLS_BYTES;
    for (ConsoleCall& call : hooks_.snapshot ? hooks_.snapshot() : std::vector<ConsoleCall>()) {
        auto [fitted, frame] = fitted_call(std::move(call));
        if (later.empty() && frame.size() <= room) {
            room -= frame.size();
            hello.calls.push_back(std::move(fitted));
        } else {
            // The rest follow the hello one frame each, before anything new.
            later.push_back(std::move(frame));
        }
    }
    send(console, encode_console_frame(hello));
    for (const QByteArray& frame : later) {
        if (consoles_.count(console.socket) == 0)
            return;
        send(console, frame);
    }
    if (status_ && consoles_.count(console.socket) != 0)
        send(console, encode_console_frame(*status_));
}

void ConsoleServer::read(QLocalSocket* socket)
{
    const auto found = consoles_.find(socket);
    if (found == consoles_.end())
        return;
    Console& console = *found->second;
    console.reader.append(socket->readAll());
    // One read may complete several frames, or none. handle() may drop the console and destroy the
    // reader with it, so the map is asked again before the next turn; the socket pointer stays
    // usable as a key because its deletion is deferred.
    while (std::optional<ConsoleMessage> message = console.reader.next()) {
        handle(console, *message);
        if (consoles_.count(socket) == 0)
            return;
    }
    // next() gives nothing both for an unfinished frame and for a broken one; only error() tells
    // them apart. Messages ahead of the broken frame have been handled by now.
    if (const std::optional<QString>& error = console.reader.error()) {
        ++bad_frames_;
        drop(socket, QStringLiteral("bad frame (%1); bad frames so far: %2").arg(*error).arg(bad_frames_));
    }
}

// A console may send three kinds: an acknowledgement, a request for the settings and new settings.
// Any other kind, though well formed, counts as a bad frame and ends the connection.
void ConsoleServer::handle(Console& console, const ConsoleMessage& message)
{
    if (const auto* ack = std::get_if<ConsoleAck>(&message)) {
        // From 1 to 64 characters pass; an empty word or one of 65 ends the connection before the
        // hook hears of it.
        if (ack->how.isEmpty() || ack->how.size() > MAX_HOW_CHARS) {
            ++bad_frames_;
            drop(console.socket,
                 QStringLiteral("bad frame (an acknowledgement without its kind); bad frames so far: %1")
                     .arg(bad_frames_));
            return;
        }
        // The system's word for who it is, not the console's.
        if (hooks_.acknowledge)
            hooks_.acknowledge(ack->key, console.user, ack->how);
    } else if (std::holds_alternative<ConsoleSettingsGet>(message)) {
        // The answer goes to the asking console alone. Without a hook it carries an empty text, so
        // the request still gets its reply.
        send(console,
             encode_console_frame(ConsoleSettings{hooks_.settings_get ? hooks_.settings_get() : QByteArray()}));
    } else if (const auto* put = std::get_if<ConsoleSettingsPut>(&message)) {
        const ConsoleResult result = hooks_.settings_put
                                         ? hooks_.settings_put(put->json, put->password, console.user)
                                         : ConsoleResult{false, QStringLiteral("This service takes no settings")};
        send(console, encode_console_frame(result));
    } else {
        ++bad_frames_;
        drop(console.socket, QStringLiteral("bad frame (a console cannot send \"%1\"); bad frames so far: %2")
                                 .arg(kind_name(message))
                                 .arg(bad_frames_));
    }
}

void ConsoleServer::send(Console& console, const QByteArray& frame)
{
    // The limit counts the new frame too. At the default of 67,108,864 bytes with 67,000,000
    // waiting, a frame of 108,864 is still written and one of 108,865 drops the console.
    if (console.socket->bytesToWrite() + frame.size() > options_.max_pending_bytes) {
        drop(console.socket,
             QStringLiteral("it reads nothing; %1 bytes were waiting for it").arg(console.socket->bytesToWrite()));
        return;
    }
    console.socket->write(frame);
}

void ConsoleServer::broadcast(const QByteArray& frame)
{
    // The sockets are copied out first because send() may drop a console and erase it from the map
    // during the walk. Each is looked up again, as a slot on console_detached may have removed
    // others meanwhile.
    std::vector<QLocalSocket*> sockets;
    for (const auto& [socket, console] : consoles_)
        sockets.push_back(socket);
    for (QLocalSocket* socket : sockets) {
        const auto found = consoles_.find(socket);
        if (found != consoles_.end())
            send(*found->second, frame);
    }
}

// Does nothing for a socket no longer in the map, so a console is logged and reported as detached
// once.
void ConsoleServer::drop(QLocalSocket* socket, const QString& why)
{
    const auto found = consoles_.find(socket);
    if (found == consoles_.end())
        return;
    // Copied before erase() destroys the Console; the log line and the signal still need it.
    const QString user = found->second->user;
    consoles_.erase(found);
    socket->disconnect(this);
    if (why.isEmpty()) {
        DiagnosticLog::instance().info(
            QStringLiteral("Console detached: %1 (consoles: %2)").arg(user).arg(consoles_.size()));
    } else {
        DiagnosticLog::instance().warning(
            QStringLiteral("Console of %1 let go: %2 (consoles: %3)").arg(user, why).arg(consoles_.size()));
    }
    socket->abort();
    // Deferred, since drop() is often reached from a handler of this socket's own signal, with
    // read() still on the stack.
    socket->deleteLater();
    // Emitted last, so a listener that asks console_count() sees the console already gone.
    emit console_detached(user);
}

void ConsoleServer::announce(const ConsoleCall& call)
{
    // With nobody attached nothing is encoded; a console that comes later gets the call from the
    // snapshot if it is still unacknowledged.
    if (!consoles_.empty())
        broadcast(console_call_frame(call));
}

void ConsoleServer::acknowledged(const ConsoleAck& ack)
{
    if (!consoles_.empty())
        broadcast(encode_console_frame(ack));
}

void ConsoleServer::status(const ConsoleStatus& status)
{
    // Stored even with no console attached, for send_hello() to pass on to the next one.
    status_ = status;
    if (!consoles_.empty())
        broadcast(encode_console_frame(status));
}

} // namespace olvane
