// Console alert latency behind the service: the time from sending an emergency datagram to 127.0.0.1 until
// each of two consoles has the call, through the real olvaned (a process of its own: listener, intake,
// history, its pump) and the console channel.
//
//   olvane_console_latency OLVANED [--rate CALLS_PER_SECOND] [--seconds S] [--consoles N]
//
// Every call is a record of its own (its location is its number), so none is a repeat. Prints one JSON line
// with p50, p99 and the largest latency in milliseconds over every console's every call, and how many calls
// each console missed.
#include "console/console_client.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <QUdpSocket>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <vector>

#include <grp.h>
#include <unistd.h>

namespace {

// The text before the number, "Bench ", is six characters long, and main's call handler strips
// exactly that many to get the number back. Change both together.
QByteArray record(int number)
{
    return QByteArray("Emergency call blocked! Location:\"Bench ") + QByteArray::number(number) +
           "\" Dialled:911 Usr:201:\"Front Desk\" Extn:201:12:TDM:M1P2";
}

double percentile(std::vector<double> values, double fraction)
{
    // With no values, size() - 1 below would wrap round to a huge index.
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const auto index = std::min(values.size() - 1, static_cast<std::size_t>(fraction * double(values.size())));
    return values[index];
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    QStringList arguments = application.arguments();
    if (arguments.size() < 2) {
        std::fprintf(stderr, "usage: olvane_console_latency OLVANED [--rate R] [--seconds S] [--consoles N]\n");
        return 2;
    }
    const QString olvaned = arguments.at(1);
    double rate = 1;
    double seconds = 30;
    int consoles = 2;
    // Options are read as name and value pairs: an unknown name is skipped with its value, and a
    // last name without a value is ignored. A value that is not a number converts to 0, which the
    // check below refuses.
    for (int k = 2; k + 1 < arguments.size(); k += 2) {
        if (arguments[k] == QLatin1String("--rate"))
            rate = arguments[k + 1].toDouble();
        else if (arguments[k] == QLatin1String("--seconds"))
            seconds = arguments[k + 1].toDouble();
        else if (arguments[k] == QLatin1String("--consoles"))
            consoles = arguments[k + 1].toInt();
    }
    if (rate <= 0 || seconds <= 0 || consoles <= 0 || rate * seconds > 100000) {
        std::fprintf(stderr, "rate, seconds and consoles must be positive, at most 100000 calls\n");
        return 2;
    }

    // Declared before the process, so it is destroyed after it: the folder is removed once the
    // service no longer runs.
    QTemporaryDir folder;
    const QString data = folder.filePath(QStringLiteral("state"));
    const QString socket = folder.filePath(QStringLiteral("console.socket"));
    QDir().mkpath(data);
    // The consoles run in this process, so its effective group is the one named to the service;
    // "root" stands in when the group id has no entry.
    const group* own = getgrgid(getegid());
    QProcess service;
    // The service's errors appear on this program's stderr, while its stdout is captured and
    // cannot mix with the JSON line.
    service.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    service.start(olvaned, {QStringLiteral("--data-folder"), data, QStringLiteral("--port"), QStringLiteral("0"),
                            QStringLiteral("--console-socket"), socket, QStringLiteral("--operators-group"),
                            QString::fromLocal8Bit(own ? own->gr_name : "root")});
    if (!service.waitForStarted(5000)) {
        std::fprintf(stderr, "olvaned did not start\n");
        return 1;
    }
    // Port 0 lets the service bind free ports, which are then read from its file. The pattern
    // needs the whole line with its newline, so a half-written file does not yield a shortened
    // port number.
    const QRegularExpression ports(QStringLiteral("^udp=(\\d+) tcp=(\\d+)\n$"));
    quint16 port = 0;
    QElapsedTimer waited;
    waited.start();
    while (port == 0 && waited.elapsed() < 20000) {
        QFile file(data + QStringLiteral("/ports"));
        if (file.open(QIODevice::ReadOnly)) {
            const QRegularExpressionMatch match = ports.match(QString::fromLatin1(file.readAll()));
            if (match.hasMatch())
                port = quint16(match.captured(1).toUInt());
        }
        QThread::msleep(10);
    }
    if (port == 0) {
        std::fprintf(stderr, "olvaned did not bind its ports\n");
        service.kill();
        return 1;
    }

    // One clock times both sending and arrival, so no clocks of two processes are compared.
    QElapsedTimer clock;
    clock.start();
    std::map<int, qint64> sent_at;
    std::vector<double> latencies;
    std::vector<int> received(std::size_t(consoles), 0);
    std::vector<std::unique_ptr<olvane::ConsoleClient>> clients;
    int attached = 0;
    for (int c = 0; c < consoles; ++c) {
        olvane::ConsoleClientOptions options;
        options.socket_name = socket;
        clients.push_back(std::make_unique<olvane::ConsoleClient>(options));
        // Connected before start(), so that no signal of the client goes unheard. The next handler
        // takes c by value because the loop variable changes and ends before calls arrive.
        QObject::connect(clients.back().get(), &olvane::ConsoleClient::attached, [&attached] { ++attached; });
        QObject::connect(clients.back().get(), &olvane::ConsoleClient::call, [&, c](const olvane::ConsoleCall& call) {
            const int number = call.event.location.mid(6).toInt();
            const auto found = sent_at.find(number);
            if (found == sent_at.end())
                return;
            ++received[std::size_t(c)];
            // sent_at holds microseconds: times 1000 it is in nanoseconds like the clock, and the
            // difference over 1e6 is milliseconds.
            latencies.push_back(double(clock.nsecsElapsed() - found->second * 1000) / 1e6);
        });
        clients.back()->start();
    }
    while (attached < consoles && clock.elapsed() < 10000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    if (attached < consoles) {
        std::fprintf(stderr, "the consoles did not attach\n");
        service.kill();
        return 1;
    }

    const int total = int(rate * seconds);
    QUdpSocket sender;
    const qint64 start_us = clock.nsecsElapsed() / 1000;
    int next = 0;
    while (next < total || clock.elapsed() < qint64((seconds + 3) * 1000)) {
        const qint64 now_us = clock.nsecsElapsed() / 1000;
        // Due times count from the start, not from the previous send, so delays don't add up: at
        // rate 4, call 3 is due at 750000 us. After a delay, the overdue calls go out together.
        while (next < total && now_us >= start_us + qint64(double(next) * 1e6 / rate)) {
            // Stored before the datagram leaves, so the handler finds the entry and the latency
            // includes the send itself.
            sent_at[next] = clock.nsecsElapsed() / 1000;
            sender.writeDatagram(record(next), QHostAddress::LocalHost, port);
            ++next;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
        // Ends early once enough latencies are in, 60 for 30 calls and two consoles; with a call
        // lost, the time limit ends the loop.
        if (next >= total && latencies.size() >= std::size_t(total) * std::size_t(consoles))
            break;
    }
    // One sum over the consoles: of 30 calls, 30 and 28 received make 2 missed.
    int missed = 0;
    for (const int count : received)
        missed += total - count;
    std::printf("{\"rate\": %g, \"calls\": %d, \"consoles\": %d, \"p50_ms\": %.2f, \"p99_ms\": %.2f, \"max_ms\": %.2f, "
                "\"missed\": %d}\n",
                rate, total, consoles, percentile(latencies, 0.50), percentile(latencies, 0.99),
                percentile(latencies, 1.0), missed);
    std::fflush(stdout);
    for (auto& client : clients)
        client->stop();
    service.terminate();
    if (!service.waitForFinished(20000))
        service.kill();
    return 0;
}
