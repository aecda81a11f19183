// A console in a process of its own, for the channel's tests: attaches to the socket named on the command
// line, prints what happens one line each, and acknowledges "ack KEY" lines read from its standard input.
// With --serve SOCKET it is a server instead, that says "listening" and prints every request a console makes
// of it: a server of another account, which a console must not believe.

#include "console/console_client.h"
#include "console/console_server.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <cstdio>
#include <string>

#include <unistd.h>

namespace {

// The flush matters: standard output to a pipe is fully buffered, so without it the test process
// would see nothing until this one exits or fills the buffer.
void say(const QString& line)
{
    std::fputs((line + QLatin1Char('\n')).toUtf8().constData(), stdout);
    std::fflush(stdout);
}

// Runs until the event loop ends; a listen that fails prints the reason and returns 1 instead.
int serve(const QString& socket)
{
    olvane::ConsoleServerOptions options;
    options.socket_name = socket;
    options.operators_group = QStringLiteral("root");
    olvane::ConsoleServerHooks hooks;
    hooks.snapshot = [] {
        olvane::ConsoleCall call;
        call.key = 1;
        call.event.dialed = QStringLiteral("911");
        return std::vector<olvane::ConsoleCall>{call};
    };
    hooks.acknowledge = [](qint64 key, const QString&, const QString&) { say(QStringLiteral("ack %1").arg(key)); };
    hooks.settings_get = [] {
        say(QStringLiteral("settings_get"));
        return QByteArray("{}");
    };
    // Only the presence of a password is printed, not its text. An optional that holds an empty
    // string still counts as a password given.
    hooks.settings_put = [](const QByteArray&, const std::optional<QString>& password, const QString&) {
        say(QStringLiteral("settings_put") + (password ? QStringLiteral(" with a password") : QString()));
        return olvane::ConsoleResult{};
    };
    olvane::ConsoleServer server(options, hooks);
    QString error;
    if (!server.listen(&error)) {
        say(QStringLiteral("failed ") + error);
        return 1;
    }
    // Printed after listen() has succeeded, so a test that waits for this line can connect
    // straight away.
    say(QStringLiteral("listening"));
    return QCoreApplication::exec();
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    if (argc < 2) {
        std::fputs("usage: console_peer_helper SOCKET\n", stderr);
        return 2;
    }
    // Two arguments are needed to serve: "--serve" alone falls through and is taken as the name of
    // a socket to attach to.
    if (argc >= 3 && std::string(argv[1]) == "--serve")
        return serve(QString::fromLocal8Bit(argv[2]));
    olvane::ConsoleClientOptions options;
    options.socket_name = QString::fromLocal8Bit(argv[1]);
    olvane::ConsoleClient client(options);
    // The keys are joined with commas: calls 3 and 5 print "attached 3,5", and an empty list
    // prints "attached " with its trailing space.
    QObject::connect(&client, &olvane::ConsoleClient::attached, [](const olvane::ConsoleHello& hello) {
        QStringList keys;
        for (const olvane::ConsoleCall& call : hello.calls)
            keys << QString::number(call.key);
        say(QStringLiteral("attached ") + keys.join(QLatin1Char(',')));
    });
    QObject::connect(&client, &olvane::ConsoleClient::call,
                     [](const olvane::ConsoleCall& call) { say(QStringLiteral("call %1").arg(call.key)); });
    // Unlike the "ack KEY" that serve() prints, this line carries the user as well. The user is
    // put in last, so a percent sign in the name is not taken for a placeholder.
    QObject::connect(&client, &olvane::ConsoleClient::acknowledged, [](const olvane::ConsoleAck& ack) {
        say(QStringLiteral("ack %1 %2").arg(ack.key).arg(ack.user));
    });
    QObject::connect(&client, &olvane::ConsoleClient::detached,
                     [](const QString& reason) { say(QStringLiteral("detached ") + reason); });
    QObject::connect(&client, &olvane::ConsoleClient::attach_failed,
                     [](const QString& reason) { say(QStringLiteral("failed ") + reason); });
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    // Holds an unfinished line between reads, since a read may end anywhere within a line.
    std::string pending;
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char buffer[256];
        const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
        // End of input ends the helper too, so it goes away when the test closes the pipe or dies.
        if (got <= 0) {
            QCoreApplication::quit();
            return;
        }
        pending.append(buffer, std::size_t(got));
        // Takes out each complete line and keeps the rest: "ack 1\nack 2\nac" gives two
        // acknowledgements and leaves "ac" for the next read.
        for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
            const std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            if (line.rfind("ack ", 0) == 0)
                client.acknowledge(std::stoll(line.substr(4)), QStringLiteral("window"));
        }
    });
    // Started after the signals are connected, so that no early "attached" or "failed" goes
    // unprinted.
    client.start();
    return application.exec();
}
