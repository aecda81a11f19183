// TCP under load, on 127.0.0.1: 64 senders stream emergency records at once without a pause, then a storm
// of connections beyond the table's 4,096 places arrives while every place is held by a sender of
// records, then as many peers trickle a byte every 0.9 s while fresh senders send one record each.
// Meanwhile UDP probes measure how long an emergency takes to be announced. Reports bytes sent against
// bytes stored (nothing accepted may be lost), the largest payload, the storm's refusals, the fresh
// senders' time from connect to announcement, the probe latencies and the peak resident memory, as one
// JSON line.
//
//   olvane_tcp_load [--senders N] [--bytes-per-sender B] [--storm N] [--fresh N]
#include "intake_rig.h"

#include <QCoreApplication>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace olvane;
using Clock = std::chrono::steady_clock;

int connect_to(std::uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool send_all(int fd, const std::string& bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t sent = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (sent <= 0)
            return false;
        done += static_cast<std::size_t>(sent);
    }
    return true;
}

// True when the peer closed the connection within the time (the reader cap at work).
bool closed_by_peer(int fd, int timeout_ms)
{
    timeval timeout{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    char byte;
    return ::recv(fd, &byte, 1, 0) == 0;
}

// The process's peak resident memory so far, in MiB (Linux).
double peak_rss_mib()
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stod(line.substr(6)) / 1024.0;
    return -1;
}

double percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return -1;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1,
                           static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5))];
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    int senders = 64;
    long long bytes_per_sender = 2 * 1024 * 1024;
    int storm = 100;
    int fresh = 10;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--senders") == 0)
            senders = std::atoi(argv[i + 1]);
        else if (std::strcmp(argv[i], "--bytes-per-sender") == 0)
            bytes_per_sender = std::atoll(argv[i + 1]);
        else if (std::strcmp(argv[i], "--storm") == 0)
            storm = std::atoi(argv[i + 1]);
        else if (std::strcmp(argv[i], "--fresh") == 0)
            fresh = std::atoi(argv[i + 1]);
    }

    bench::IntakeRig rig(true);
    auto& database = rig.database;
    auto& messages = rig.messages;
    const auto& intake = rig.service.queue();
    auto& listeners = rig.service.listeners();
    const std::uint16_t udp_port = rig.udp_port();
    const std::uint16_t tcp_port = rig.tcp_port();

    // Stands in for the GUI pump: takes the announced events; UDP probes are matched by their location.
    std::mutex probe_mutex;
    std::map<long long, Clock::time_point> probes_sent;
    std::vector<double> probe_ms;
    std::map<long long, Clock::time_point> fresh_sent;
    std::vector<double> fresh_ms;
    std::atomic<bool> running{true};
    std::thread pump([&] {
        while (running) {
            for (const UiMessage& message : messages->take_all()) {
                const auto* event = std::get_if<EventMessage>(&message);
                if (event && event->event.location.startsWith(QStringLiteral("Fresh "))) {
                    std::lock_guard lock(probe_mutex);
                    const auto found = fresh_sent.find(event->event.location.mid(6).toLongLong());
                    if (found != fresh_sent.end())
                        fresh_ms.push_back(
                            std::chrono::duration<double, std::milli>(Clock::now() - found->second).count());
                    continue;
                }
                if (!event || !event->event.location.startsWith(QStringLiteral("Probe ")))
                    continue;
                const long long n = event->event.location.mid(6).toLongLong();
                std::lock_guard lock(probe_mutex);
                if (auto found = probes_sent.find(n); found != probes_sent.end())
                    probe_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - found->second).count());
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
        }
    });
    std::thread prober([&] {
        const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(udp_port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        for (long long n = 1; running; ++n) {
            const std::string record = "Emergency call blocked! Location:\"Probe " + std::to_string(n) +
                                       "\" Dialled:911 Usr:201:\"Bench\" Extn:201:12:TDM:M1P2";
            {
                std::lock_guard lock(probe_mutex);
                probes_sent[n] = Clock::now();
            }
            ::sendto(fd, record.data(), record.size(), 0, reinterpret_cast<sockaddr*>(&address), sizeof address);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        ::close(fd);
    });

    // Phase 1: every sender streams its records without a pause and closes.
    const auto start = Clock::now();
    std::atomic<long long> bytes_sent{0};
    // A stream the kernel reset before the program accepted it (a burst beyond the listen backlog can end
    // so): what it sent was never accepted, so it is counted apart.
    std::vector<char> broken(static_cast<std::size_t>(senders), 0);
    std::vector<long long> sent_by(static_cast<std::size_t>(senders), 0);
    std::vector<std::thread> streams;
    for (int s = 0; s < senders; ++s) {
        streams.emplace_back([&, s] {
            const int fd = connect_to(tcp_port);
            if (fd < 0) {
                broken[static_cast<std::size_t>(s)] = 1;
                return;
            }
            std::string chunk;
            long long written = 0;
            for (long long line = 0; written < bytes_per_sender; ++line) {
                chunk = "Emergency call from sender " + std::to_string(s) + " record " + std::to_string(line) +
                        " Dialled:911 Usr:" + std::to_string(1000 + s) + ":\"Stream\" ";
                if (!send_all(fd, chunk)) {
                    broken[static_cast<std::size_t>(s)] = 1;
                    break;
                }
                written += static_cast<long long>(chunk.size());
            }
            bytes_sent += written;
            sent_by[static_cast<std::size_t>(s)] = written;
            ::close(fd);
        });
    }
    for (auto& thread : streams)
        thread.join();
    intake->wait_idle(120000);
    const double stream_seconds = std::chrono::duration<double>(Clock::now() - start).count();

    // Phase 2: hold every reader with a sender of records (which is never made to give way), then a storm
    // of further connections, in waves the backlog takes.
    std::vector<int> held;
    const long long discarded_before = rig.service.discarded_messages();
    for (int i = 0; i < SyslogListeners::MAX_TCP_READERS; ++i) {
        const int fd = connect_to(tcp_port);
        if (fd >= 0 && send_all(fd, "<13>routine status line " + std::to_string(i) + " of a held reader\n"))
            held.push_back(fd);
    }
    while (listeners.shared()->tcp_readers < static_cast<int>(held.size()) ||
           rig.service.discarded_messages() - discarded_before < static_cast<long long>(held.size()))
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    int refused = 0;
    int attempted = 0;
    int peak_readers = 0;
    for (int wave = 0; wave * 8 < storm; ++wave) {
        std::vector<int> extra;
        for (int i = 0; i < 8 && wave * 8 + i < storm; ++i) {
            ++attempted;
            extra.push_back(connect_to(tcp_port));
        }
        for (int fd : extra) {
            if (fd >= 0 && closed_by_peer(fd, 3000))
                ++refused;
            if (fd >= 0)
                ::close(fd);
        }
        peak_readers = std::max(peak_readers, listeners.shared()->tcp_readers.load());
    }
    for (int fd : held)
        ::close(fd);
    intake->wait_idle(30000);
    while (listeners.shared()->tcp_readers > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));

    // Phase 3: 64 peers trickle a byte every 0.9 s (never the pause that ends a payload); fresh senders
    // connect one after another and send one record each.
    std::vector<int> tricklers;
    for (int i = 0; i < SyslogListeners::MAX_TCP_READERS; ++i) {
        const int fd = connect_to(tcp_port);
        if (fd >= 0)
            tricklers.push_back(fd);
        if (i % 8 == 7)
            while (listeners.shared()->tcp_readers < static_cast<int>(tricklers.size()))
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::atomic<bool> trickling{true};
    std::thread trickler([&] {
        while (trickling) {
            for (int fd : tricklers)
                ::send(fd, ".", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            std::this_thread::sleep_for(std::chrono::milliseconds(900));
        }
    });
    std::this_thread::sleep_for(std::chrono::seconds(2));
    for (long long n = 1; n <= fresh; ++n) {
        const std::string record = "Emergency call blocked! Location:\"Fresh " + std::to_string(n) +
                                   "\" Dialled:911 Usr:202:\"Fresh\" Extn:202:12:TDM:M1P2";
        {
            std::lock_guard lock(probe_mutex);
            fresh_sent[n] = Clock::now();
        }
        const int fd = connect_to(tcp_port);
        if (fd >= 0) {
            send_all(fd, record);
            ::close(fd);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    }
    trickling = false;
    trickler.join();
    for (int fd : tricklers)
        ::close(fd);
    intake->wait_idle(30000);
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    running = false;
    prober.join();
    pump.join();

    // The program's own peak, before the check below reads the history back.
    const double peak_rss = peak_rss_mib();

    // Every stored TCP payload belongs to one sender; its stripped text lost at most its outer blank.
    // Row by row: the whole history at once would be gigabytes of text in the bench itself.
    std::vector<long long> stored_by(static_cast<std::size_t>(senders), 0);
    long long payloads = 0;
    long long largest = 0;
    const long long rows = database->count();
    for (qint64 id = 1; id <= rows; ++id) {
        const std::optional<StoredRow> stored = database->fetch_one(id);
        if (!stored)
            continue;
        const StoredRow& row = *stored;
        if (!row.text(QStringLiteral("source_ip")).endsWith(QStringLiteral("(TCP)")))
            continue;
        const QString raw = row.text(QStringLiteral("raw_message"));
        const qsizetype at = raw.indexOf(QStringLiteral("from sender "));
        if (at < 0)
            continue;
        const int sender = raw.mid(at + 12, 4).section(QLatin1Char(' '), 0, 0).toInt();
        const long long size = raw.toUtf8().size();
        stored_by[static_cast<std::size_t>(sender)] += size + 1;
        ++payloads;
        largest = std::max(largest, size);
    }
    long long accepted_sent = 0;
    long long accepted_stored = 0;
    int broken_streams = 0;
    for (std::size_t s = 0; s < stored_by.size(); ++s) {
        if (broken[s]) {
            ++broken_streams;
            continue;
        }
        accepted_sent += sent_by[s];
        accepted_stored += stored_by[s];
    }
    std::printf("{\"senders\":%d,\"streams_reset_before_accept\":%d,\"tcp_bytes_sent\":%lld,"
                "\"tcp_bytes_stored\":%lld,\"tcp_payloads\":%lld,\"largest_payload\":%lld,\"stream_seconds\":%.2f,"
                "\"storm_attempted\":%d,\"storm_closed_at_once\":%d,\"peak_readers\":%d,"
                "\"fresh_senders\":%d,\"fresh_announced\":%zu,\"fresh_p50_ms\":%.1f,\"fresh_max_ms\":%.1f,"
                "\"udp_probes_announced\":%zu,\"udp_probe_p50_ms\":%.1f,\"udp_probe_p99_ms\":%.1f,"
                "\"peak_rss_mib\":%.0f}\n",
                senders, broken_streams, accepted_sent, accepted_stored, payloads, largest, stream_seconds, attempted,
                refused, peak_readers, fresh, fresh_ms.size(), percentile(fresh_ms, 0.5), percentile(fresh_ms, 1.0),
                probe_ms.size(), percentile(probe_ms, 0.5), percentile(probe_ms, 0.99), peak_rss);
    listeners.stop();
    std::fflush(stdout);
    // _Exit skips the destructors, so the history folder (a gigabyte after a long run) goes here.
    rig.folder.remove();
    std::_Exit(0);
}
