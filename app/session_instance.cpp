#include "app/session_instance.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QStandardPaths>
#include <QThread>

namespace olvane {

#ifndef _WIN32
namespace {

constexpr QByteArrayView SHOW_REQUEST = "show\n";
constexpr QByteArrayView SHOWN_ANSWER = "shown\n";

// Asks the running copy to show its window; true once it said it did.
bool ask_to_show(const QString& socket_path, int wait_ms)
{
    QLocalSocket socket;
    socket.connectToServer(socket_path);
    if (!socket.waitForConnected(wait_ms))
        return false;
    socket.write(SHOW_REQUEST.data(), SHOW_REQUEST.size());
    if (!socket.waitForBytesWritten(wait_ms))
        return false;
    QByteArray answer;
    QElapsedTimer waited;
    waited.start();
    while (!answer.endsWith('\n') && answer.size() < 64) {
        const qint64 left = wait_ms - waited.elapsed();
        if (left <= 0 || !socket.waitForReadyRead(static_cast<int>(left)))
            return false;
        answer += socket.readAll();
    }
    return answer == SHOWN_ANSWER.toByteArray();
}

} // namespace
#endif

std::unique_ptr<SessionInstance> SessionInstance::claim(const QString& data_folder, Outcome& outcome, int answer_ms)
{
    outcome = Outcome::run;
    std::unique_ptr<SessionInstance> instance(new SessionInstance);
#ifdef _WIN32
    (void)data_folder;
    (void)answer_ms;
    return instance;
#else
    const QString runtime = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (runtime.isEmpty())
        return instance;
    // Named by the data folder: two copies on one folder would share its history and log.
    const QByteArray key =
        QCryptographicHash::hash(QDir(data_folder).absolutePath().toUtf8(), QCryptographicHash::Sha256)
            .toHex()
            .left(16);
    const QString base = QDir(runtime).filePath(QStringLiteral("olvane-") + QString::fromLatin1(key));
    instance->socket_path_ = base + QStringLiteral(".socket");
    QElapsedTimer waited;
    waited.start();
    for (;;) {
        auto lock = std::make_unique<QLockFile>(base + QStringLiteral(".lock"));
        // Only a lock whose process is gone is stale, however old.
        lock->setStaleLockTime(0);
        if (lock->tryLock(0)) {
            instance->lock_ = std::move(lock);
            break;
        }
        const int left = answer_ms - static_cast<int>(waited.elapsed());
        if (left <= 0)
            return instance; // a copy that holds the lock and never answers: run, as without the lock
        if (ask_to_show(instance->socket_path_, left)) {
            outcome = Outcome::shown_other;
            return nullptr;
        }
        // Starting or ending: its socket may not be there yet, or the lock about to go.
        QThread::msleep(100);
    }
    QLocalServer::removeServer(instance->socket_path_);
    auto* server = new QLocalServer(instance.get());
    server->setSocketOptions(QLocalServer::UserAccessOption);
    if (!server->listen(instance->socket_path_))
        return instance; // the lock alone still keeps a second copy from taking this one's place
    instance->server_ = server;
    SessionInstance* self = instance.get();
    connect(server, &QLocalServer::newConnection, self, [self] {
        while (QLocalSocket* socket = self->server_->nextPendingConnection()) {
            connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            connect(socket, &QLocalSocket::readyRead, self, [self, socket] {
                // A request is one short line; anything else is dropped with the connection.
                if (socket->bytesAvailable() > 64) {
                    socket->abort();
                    return;
                }
                if (!socket->canReadLine())
                    return;
                if (socket->readLine() == SHOW_REQUEST.toByteArray()) {
                    self->show_window();
                    socket->write(SHOWN_ANSWER.data(), SHOWN_ANSWER.size());
                    socket->flush();
                }
                socket->disconnectFromServer();
            });
        }
    });
    return instance;
#endif
}

SessionInstance::~SessionInstance()
{
    if (server_)
        server_->close();
}

void SessionInstance::show_window()
{
    if (!window_)
        return;
    if (window_->isMinimized())
        window_->showNormal();
    window_->show();
    window_->raise();
    window_->activateWindow();
}

} // namespace olvane
