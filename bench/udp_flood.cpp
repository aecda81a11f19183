// Floods the real UDP listener on 127.0.0.1 with routine syslog lines and a unique emergency record every
// N datagrams, then reports what was stored, announced, refused and dropped by the kernel.
//
//   olvane_flood [--rate PER_SECOND|0 for as fast as possible] [--seconds S] [--every N]
//                [--target-port P --send-only]
//
// Prints one JSON line. Traffic goes to 127.0.0.1 only; the run is bounded by --seconds.
#include "intake_rig.h"
#include "udp_sender.h"

#include <QCoreApplication>
#include <QFile>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace olvane;
using Clock = std::chrono::steady_clock;

struct Options
{
    double rate = 100000;
    double seconds = 10;
    long long every = 1000;
    int target_port = 0;
    bool send_only = false;
    int senders = 1; // threads, each offering rate / senders
};

Options parse(int argc, char** argv)
{
    Options options;
    for (int i = 1; i + 1 < argc || (i < argc && std::strcmp(argv[i], "--send-only") == 0); ++i) {
        const std::string flag = argv[i];
        if (flag == "--send-only") {
            options.send_only = true;
            continue;
        }
        const char* value = argv[++i];
        if (flag == "--rate")
            options.rate = std::atof(value);
        else if (flag == "--seconds")
            options.seconds = std::atof(value);
        else if (flag == "--every")
            options.every = std::atoll(value);
        else if (flag == "--target-port")
            options.target_port = std::atoi(value);
        else if (flag == "--senders")
            options.senders = std::max(1, std::atoi(value));
    }
    return options;
}

// The drops column of /proc/net/udp for the socket bound to the port (the kernel's own count of datagrams
// it had to throw away because the receive buffer was full).
long long kernel_drops(int port)
{
    QFile file(QStringLiteral("/proc/net/udp"));
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray wanted = QByteArray::number(port, 16).toUpper().rightJustified(4, '0');
    long long drops = 0;
    for (const QByteArray& line : file.readAll().split('\n')) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() < 13)
            continue;
        const QList<QByteArray> local = fields[1].split(':');
        if (local.size() == 2 && local[1] == wanted)
            drops += fields.last().toLongLong();
    }
    return drops;
}

bench::SendResult send_flood(const Options& options, int port)
{
    std::vector<bench::SendResult> results(static_cast<std::size_t>(options.senders));
    std::vector<std::thread> threads;
    for (int k = 0; k < options.senders; ++k) {
        bench::SendPlan plan{options.rate / options.senders,   options.seconds, options.every,
                             static_cast<std::uint16_t>(port), nullptr,         k * 1'000'000'000'000LL};
        threads.emplace_back(
            [plan, &results, k] { results[static_cast<std::size_t>(k)] = bench::send_syslog_flood(plan); });
    }
    bench::SendResult total;
    for (int k = 0; k < options.senders; ++k) {
        threads[static_cast<std::size_t>(k)].join();
        total.sent += results[static_cast<std::size_t>(k)].sent;
        total.emergencies += results[static_cast<std::size_t>(k)].emergencies;
        total.seconds = std::max(total.seconds, results[static_cast<std::size_t>(k)].seconds);
    }
    return total;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const Options options = parse(argc, argv);

    if (options.send_only) {
        const bench::SendResult sent = send_flood(options, options.target_port);
        std::printf("{\"sent\":%lld,\"emergencies_sent\":%lld,\"send_seconds\":%.3f,\"achieved_rate\":%.0f}\n",
                    sent.sent, sent.emergencies, sent.seconds, static_cast<double>(sent.sent) / sent.seconds);
        return 0;
    }

    bench::IntakeRig rig(false);
    auto& database = rig.database;
    auto& messages = rig.messages;
    const auto& pipeline = rig.service.pipeline();
    const auto& intake = rig.service.queue();
    auto& listeners = rig.service.listeners();
    const int port = rig.udp_port();

    // Stands in for the GUI pump: drains the queue every 150 ms and counts the announced events.
    std::atomic<bool> pumping{true};
    std::atomic<long long> announced{0};
    std::thread pump([&] {
        while (pumping) {
            for (const UiMessage& message : messages->take_all())
                if (std::holds_alternative<EventMessage>(message))
                    ++announced;
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
        }
    });

    const auto start = Clock::now();
    const bench::SendResult sent = send_flood(options, port);
    // Classification ends when the routine count has not moved for half a second (storing the few
    // emergencies may go on a little longer and is not what is measured here).
    auto handled = [&] { return pipeline->discarded_messages() + database->count(); };
    long long last = pipeline->discarded_messages();
    auto last_change = Clock::now();
    while (Clock::now() - last_change < std::chrono::milliseconds(500)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const long long now = pipeline->discarded_messages();
        if (now != last) {
            last = now;
            last_change = Clock::now();
        }
    }
    intake->wait_idle(120000);
    const double processing_seconds = std::chrono::duration<double>(last_change - start).count();
    // Until the last accepted event was stored and announced: the storing rate of emergency-dense traffic.
    const double storing_seconds = std::chrono::duration<double>(Clock::now() - start).count();
    pumping = false;
    pump.join();
    for (const UiMessage& message : messages->take_all())
        if (std::holds_alternative<EventMessage>(message))
            ++announced;

    const long long drops = kernel_drops(port);
    const long long stored = database->count();
    const long long processed = handled();
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("{\"target_rate\":%.0f,\"achieved_rate\":%.0f,\"sent\":%lld,\"emergencies_sent\":%lld,"
                "\"stored\":%lld,\"announced\":%lld,\"lost_emergencies\":%lld,\"kernel_drops\":%lld,"
                "\"refused\":%lld,\"processed\":%lld,\"processed_per_second\":%.0f,\"stored_per_second\":%.0f,"
                "\"process_cpu_seconds\":%.2f,\"peak_rss_mb\":%.1f}\n",
                options.rate, static_cast<double>(sent.sent) / sent.seconds, sent.sent, sent.emergencies, stored,
                announced.load(), sent.emergencies - stored, drops, intake->refused_payloads(), processed,
                static_cast<double>(processed) / processing_seconds, static_cast<double>(stored) / storing_seconds,
                static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                    static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6,
                static_cast<double>(usage.ru_maxrss) / 1024.0);
    listeners.stop();
    std::fflush(stdout);
    // _Exit skips the destructors, so the history folder (a gigabyte after a long run) goes here.
    rig.folder.remove();
    std::_Exit(0);
}
