// Alert latency: the time from sending an emergency datagram to 127.0.0.1 until its alert window is shown,
// through the real listener, intake, history, message pump and alert window (offscreen platform), idle and
// under a routine flood.
//
//   olvane_alert_latency [--probes N] [--interval-ms M] [--flood PER_SECOND] [--before none|tcp|udp]
//                        [--content tokens|text]
//
// --before sends, right ahead of every probe, unrelated large payloads: "tcp" one 1 MiB TCP payload (the
// connection closed, so it is handed over at once), "udp" 40 datagrams of 65,000 bytes. --content picks
// what they hold: Base64-alphabet tokens ("A" * 24 + " ", the costly kind to decode) or routine lines.
//
// Prints one JSON line with p50, p99 and the largest latency in milliseconds.
#include "udp_sender.h"
#include "ui/main_window.h"
#include "whole_program.h"

#include <QApplication>
#include <QLabel>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>
#include <QUdpSocket>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace olvane;
using Clock = std::chrono::steady_clock;

// Catches every alert window as it is shown and works out which probe it announces.
class AlertWatcher : public QObject
{
public:
    std::mutex mutex;
    std::map<long long, Clock::time_point> sent;
    std::vector<double> latencies_ms;

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() != QEvent::Show || !watched->isWidgetType())
            return false;
        auto* window = static_cast<QWidget*>(watched);
        if (!window->isWindow() || window->windowTitle() != QStringLiteral("EMERGENCY CALL ALERT"))
            return false;
        const auto shown = Clock::now();
        auto* location = window->findChild<QLabel*>(QStringLiteral("alert_value_Location"));
        const long long probe = location ? location->text().section(QLatin1Char(' '), 1).toLongLong() : -1;
        {
            std::lock_guard lock(mutex);
            if (auto found = sent.find(probe); found != sent.end())
                latencies_ms.push_back(std::chrono::duration<double, std::milli>(shown - found->second).count());
        }
        QTimer::singleShot(0, window, &QWidget::close);
        return false;
    }
};

double percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return -1;
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

} // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    int probes = 200;
    int interval_ms = 100;
    double flood = 0;
    std::string before = "none";
    std::string content = "tokens";
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--before") == 0)
            before = argv[i + 1];
        if (std::strcmp(argv[i], "--content") == 0)
            content = argv[i + 1];
        if (std::strcmp(argv[i], "--probes") == 0)
            probes = std::atoi(argv[i + 1]);
        else if (std::strcmp(argv[i], "--interval-ms") == 0)
            interval_ms = std::atoi(argv[i + 1]);
        else if (std::strcmp(argv[i], "--flood") == 0)
            flood = std::atof(argv[i + 1]);
    }

    QApplication app(argc, argv);
    bench::WholeProgram program;
    OlvaneApplication& application = program.application;
    AlertWatcher watcher;
    app.installEventFilter(&watcher);
    program.wait_for_udp();
    const std::uint16_t port = application.udp_port();
    const std::uint16_t tcp_port = application.tcp_port();
    QByteArray filler;
    while (filler.size() < 1024 * 1024)
        filler += content == "text" ? QByteArray("<13>routine line of a large payload\n") : QByteArray(24, 'A') + ' ';
    filler.truncate(1024 * 1024);

    std::atomic<bool> flooding{flood > 0};
    std::thread flooder;
    if (flood > 0)
        flooder = std::thread([&] { bench::send_syslog_flood({flood, 3600, 0, port, &flooding}); });

    // Probes leave from a thread of their own, so the GUI thread only pumps and shows.
    std::thread prober([&] {
        QUdpSocket socket;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        for (long long n = 1; n <= probes; ++n) {
            if (before == "tcp") {
                QTcpSocket stream;
                stream.connectToHost(QHostAddress::LocalHost, tcp_port);
                if (stream.waitForConnected(5000)) {
                    stream.write(filler);
                    while (stream.bytesToWrite() > 0 && stream.waitForBytesWritten(5000)) {
                    }
                    stream.disconnectFromHost();
                    if (stream.state() != QAbstractSocket::UnconnectedState)
                        stream.waitForDisconnected(5000);
                }
            } else if (before == "udp") {
                for (int k = 0; k < 40; ++k)
                    socket.writeDatagram(filler.left(65000), QHostAddress::LocalHost, port);
            }
            const QByteArray record = "Emergency call blocked! Location:\"Probe " + QByteArray::number(n) +
                                      "\" Dialled:911 Usr:201:\"Bench\" Extn:201:12:TDM:M1P2";
            {
                std::lock_guard lock(watcher.mutex);
                watcher.sent[n] = Clock::now();
            }
            socket.writeDatagram(record, QHostAddress::LocalHost, port);
            std::this_thread::sleep_for(std::chrono::milliseconds(interval_ms));
        }
    });

    const auto deadline = Clock::now() + std::chrono::milliseconds(probes * interval_ms + 10000);
    for (;;) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        std::lock_guard lock(watcher.mutex);
        if (static_cast<int>(watcher.latencies_ms.size()) >= probes || Clock::now() > deadline)
            break;
    }
    prober.join();
    flooding = false;
    if (flooder.joinable())
        flooder.join();

    std::lock_guard lock(watcher.mutex);
    std::printf("{\"before\":\"%s\",\"content\":\"%s\",\"flood_per_second\":%.0f,\"probes\":%d,\"alerts_seen\":%zu,"
                "\"p50_ms\":%.1f,\"p99_ms\":%.1f,"
                "\"max_ms\":%.1f}\n",
                before.c_str(), content.c_str(), flood, probes, watcher.latencies_ms.size(),
                percentile(watcher.latencies_ms, 0.5), percentile(watcher.latencies_ms, 0.99),
                percentile(watcher.latencies_ms, 1.0));
    std::fflush(stdout);
    std::_Exit(0);
}
