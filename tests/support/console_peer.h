#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <optional>

#ifndef _WIN32
#include "tests/support/other_user.h"
#endif

namespace olvane::testing {

// A console in a process of its own (tests/helpers/console_peer_helper): what it sees comes a line each, and
// "ack KEY" makes it acknowledge.
class ConsolePeer
{
public:
    ConsolePeer(const QString& program, const QString& socket, bool as_nobody = false)
        : ConsolePeer(program, QStringList{socket}, as_nobody)
    {
    }
    // The helper with other arguments ("--serve SOCKET": a server of its own).
    ConsolePeer(const QString& program, const QStringList& arguments, bool as_nobody)
    {
#ifndef _WIN32
        if (as_nobody)
            process_.setChildProcessModifier(become_nobody_or_exit);
#else
        (void)as_nobody;
#endif
        process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process_.start(program, arguments);
    }
    ~ConsolePeer()
    {
        process_.kill();
        process_.waitForFinished(2000);
    }
    ConsolePeer(const ConsolePeer&) = delete;
    ConsolePeer& operator=(const ConsolePeer&) = delete;

    // The next line that starts with prefix, running this thread's event loop meanwhile; the lines before it
    // are passed over.
    std::optional<QString> line(const QString& prefix, int timeout_ms)
    {
        QElapsedTimer clock;
        clock.start();
        for (;;) {
            while (process_.canReadLine()) {
                const QString read = QString::fromUtf8(process_.readLine()).trimmed();
                if (read.startsWith(prefix))
                    return read;
            }
            if (clock.elapsed() >= timeout_ms)
                return std::nullopt;
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            process_.waitForReadyRead(2);
        }
    }
    void say(const QByteArray& line)
    {
        process_.write(line + '\n');
    }

private:
    QProcess process_;
};

} // namespace olvane::testing
