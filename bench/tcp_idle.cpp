// Idle TCP connections on 127.0.0.1: opens N connections that say nothing, waits until the intake holds
// them all, then measures the process's resident memory against before they came, its threads, and the
// CPU it spends over a quiet spell; last, one emergency record on the youngest connection and its time to
// announcement (the one-second pause that ends a payload included). One JSON line.
//
//   olvane_tcp_idle [--connections 4096] [--seconds 10]
#include "intake_rig.h"

#include "platform/platform_socket.h"

#include <QCoreApplication>

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace olvane;
using Clock = std::chrono::steady_clock;

// A field of /proc/self/status, in its own unit (kB for memory).
long long status_field(const char* name)
{
    std::ifstream status("/proc/self/status");
    const std::string prefix = std::string(name) + ":";
    for (std::string line; std::getline(status, line);)
        if (line.rfind(prefix, 0) == 0)
            return std::stoll(line.substr(prefix.size()));
    return -1;
}

double cpu_seconds()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

long long context_switches()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_nvcsw + usage.ru_nivcsw;
}

// Opens `count` connections at once and waits until each is established; -1 for one that failed.
std::vector<int> open_wave(std::uint16_t port, int count)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::vector<int> fds;
    for (int k = 0; k < count; ++k) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 &&
            errno != EINPROGRESS) {
            ::close(fd);
            fds.push_back(-1);
            continue;
        }
        fds.push_back(fd);
    }
    for (int& fd : fds) {
        if (fd < 0)
            continue;
        pollfd entry{fd, POLLOUT, 0};
        int error = 0;
        socklen_t size = sizeof error;
        if (::poll(&entry, 1, 5000) != 1 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) {
            ::close(fd);
            fd = -1;
        }
    }
    return fds;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    int connections = 4096;
    int seconds = 10;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--connections") == 0)
            connections = std::atoi(argv[i + 1]);
        else if (std::strcmp(argv[i], "--seconds") == 0)
            seconds = std::atoi(argv[i + 1]);
    }
    // As the program does at start; both ends of every connection are this process's.
    const long long files = net::raise_open_file_limit();

    bench::IntakeRig rig(true);
    auto& listeners = rig.service.listeners();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const long long rss_before_kib = status_field("VmRSS");
    const long long threads_before = status_field("Threads");

    // In waves the smallest listen backlog takes, each taken before the next.
    const auto opening = Clock::now();
    std::vector<int> peers;
    while (static_cast<int>(peers.size()) < connections) {
        for (int fd : open_wave(rig.tcp_port(), std::min(128, connections - static_cast<int>(peers.size()))))
            if (fd >= 0)
                peers.push_back(fd);
        const auto wave_deadline = Clock::now() + std::chrono::seconds(5);
        while (listeners.shared()->tcp_readers < static_cast<int>(peers.size()) && Clock::now() < wave_deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        if (listeners.shared()->tcp_readers < static_cast<int>(peers.size()))
            break;
    }
    const double open_seconds = std::chrono::duration<double>(Clock::now() - opening).count();
    const int held = listeners.shared()->tcp_readers.load();

    // Settled, then a quiet spell.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const long long rss_held_kib = status_field("VmRSS");
    const long long threads_held = status_field("Threads");
    const double cpu_start = cpu_seconds();
    const long long switches_start = context_switches();
    const auto quiet_start = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double quiet = std::chrono::duration<double>(Clock::now() - quiet_start).count();
    const double cpu_quiet = cpu_seconds() - cpu_start;
    const long long switches_quiet = context_switches() - switches_start;

    // A call on the youngest connection.
    double announced_ms = -1;
    if (!peers.empty()) {
        const std::string record = "<10>Emergency call blocked! Location:\"Idle bench\" Dialled:911 Usr:201:\"Bench\" "
                                   "Extn:201:12:TDM:M1P2\n";
        const auto sent = Clock::now();
        ::send(peers.back(), record.data(), record.size(), MSG_NOSIGNAL);
        while (announced_ms < 0 && Clock::now() - sent < std::chrono::seconds(30)) {
            for (const UiMessage& message : rig.messages->take_all())
                if (std::holds_alternative<EventMessage>(message))
                    announced_ms = std::chrono::duration<double, std::milli>(Clock::now() - sent).count();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    std::printf("{\"connections\":%d,\"held\":%d,\"open_files\":%lld,\"open_seconds\":%.2f,"
                "\"rss_before_mib\":%.1f,\"rss_held_mib\":%.1f,\"rss_per_connection_kib\":%.2f,"
                "\"threads_before\":%lld,\"threads_held\":%lld,\"quiet_seconds\":%.1f,"
                "\"cpu_percent_of_a_core\":%.3f,\"context_switches_per_second\":%.0f,\"call_announced_ms\":%.1f}\n",
                connections, held, files, open_seconds, static_cast<double>(rss_before_kib) / 1024.0,
                static_cast<double>(rss_held_kib) / 1024.0,
                held > 0 ? static_cast<double>(rss_held_kib - rss_before_kib) / held : 0.0, threads_before,
                threads_held, quiet, 100.0 * cpu_quiet / quiet, static_cast<double>(switches_quiet) / quiet,
                announced_ms);
    std::fflush(stdout);
    for (int fd : peers)
        ::close(fd);
    listeners.stop();
    std::_Exit(0);
}
