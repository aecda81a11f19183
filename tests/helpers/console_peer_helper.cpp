// A console in a process of its own, for the channel's tests: attaches to the socket named on the command
// line, prints what happens one line each, and acknowledges "ack KEY" lines read from its standard input.

#include "console/console_client.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <cstdio>
#include <string>

#include <unistd.h>

namespace {

void say(const QString& line)
{
    std::fputs((line + QLatin1Char('\n')).toUtf8().constData(), stdout);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    if (argc < 2) {
        std::fputs("usage: console_peer_helper SOCKET\n", stderr);
        return 2;
    }
    olvane::ConsoleClientOptions options;
    options.socket_name = QString::fromLocal8Bit(argv[1]);
    olvane::ConsoleClient client(options);
    QObject::connect(&client, &olvane::ConsoleClient::attached, [](const olvane::ConsoleHello& hello) {
        QStringList keys;
        for (const olvane::ConsoleCall& call : hello.calls)
            keys << QString::number(call.key);
        say(QStringLiteral("attached ") + keys.join(QLatin1Char(',')));
    });
    QObject::connect(&client, &olvane::ConsoleClient::call,
                     [](const olvane::ConsoleCall& call) { say(QStringLiteral("call %1").arg(call.key)); });
    QObject::connect(&client, &olvane::ConsoleClient::acknowledged, [](const olvane::ConsoleAck& ack) {
        say(QStringLiteral("ack %1 %2").arg(ack.key).arg(ack.user));
    });
    QObject::connect(&client, &olvane::ConsoleClient::detached,
                     [](const QString& reason) { say(QStringLiteral("detached ") + reason); });
    QObject::connect(&client, &olvane::ConsoleClient::attach_failed,
                     [](const QString& reason) { say(QStringLiteral("failed ") + reason); });
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    std::string pending;
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char buffer[256];
        const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (got <= 0) {
            QCoreApplication::quit();
            return;
        }
        pending.append(buffer, std::size_t(got));
        for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
            const std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            if (line.rfind("ack ", 0) == 0)
                client.acknowledge(std::stoll(line.substr(4)), QStringLiteral("window"));
        }
    });
    client.start();
    return application.exec();
}
