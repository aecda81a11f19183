// Peak memory of the whole program (real listeners, intake, history, message pump, monitor and alert windows on
// the offscreen platform, or with --x11 on the X server of DISPLAY) under a burst of emergency calls: distinct
// emergency datagrams sent at once to the UDP listener, or one TCP stream of emergency lines without a pause. Talks to
// 127.0.0.1 only and stops by itself once the history has stopped growing.
//
//   olvane_alert_memory [--datagrams N] [--tcp-mib M] [--settle-seconds S]
//   olvane_alert_memory --ui-events N [--raw-kib K]
//   olvane_alert_memory --unanswered N [--list on|off] [--checkpoints 1000,10000,50000,100000]
//                       [--checkpoint-settle-ms 1500] [--x11]
//
// The second form leaves the intake out: it posts N announced events with a raw message of K KiB straight to
// the UI message queue, so the operator interface's own share shows.
//
// The third stores N distinct calls in the history (ahead of the measurement, in batches) and announces them to
// the UI queue in steps, none acknowledged, with the list of active alerts on or off; at each checkpoint, once
// the screen has taken every call so far, it reads the resident memory, so the growth per call beyond the
// views' bounds (the windows, the waiting list, the monitor's entries) shows; after the last reading it times one
// return of the allocator's free pages to the system and reads the memory again.
//
// Prints one JSON line: what was sent and stored, the alert windows open and the calls waiting, the monitor's
// entries, and the peak resident memory (VmHWM) in MiB.
#include "alerting/alert_tracker.h"
#include "base/message_queue.h"
#include "history/history_database.h"
#include "intake/event_parsing.h"
#include "notify/notification_settings.h"
#include "notify/settings_store.h"
#include "platform/heap_tuning.h"
#include "ui/alert_window.h"
#include "ui/dialogs.h"
#include "ui/main_window.h"
#include "ui/monitor_tab.h"
#include "whole_program.h"

#include <QApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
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

// Shows nothing: a box would only stand in the way of the measurement.
class QuietDialogs : public Dialogs
{
public:
    void information(QWidget*, const QString&, const QString&) override {}
    void error(QWidget*, const QString&, const QString&) override {}
    bool question(QWidget*, const QString&, const QString&) override { return true; }
    void show_information(QWidget*, const QString&, const QString&) override {}
    // Errors go to stderr so that they are seen without mixing into the JSON on stdout.
    void show_error(QWidget*, const QString& title, const QString& text) override
    {
        std::fprintf(stderr, "%s: %s\n", qPrintable(title), qPrintable(text));
    }
    std::optional<QString> save_file(QWidget*, const SaveFileRequest&) override { return std::nullopt; }
};

// Finds the line that starts with the field and returns its number. The field must include the
// colon: for "VmRSS:" and a line holding "51200 kB", cutting the label, trimming and splitting at
// the space leaves 51200. Returns -1 when the file can't be opened or has no such line, which
// prints as -0.0 MiB.
long long status_kib(const char* field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith(field))
            return line.mid(static_cast<qsizetype>(std::strlen(field))).trimmed().split(' ').front().toLongLong();
    }
    return -1;
}

// Port and address are converted to network byte order, as the socket calls require.
sockaddr_in loopback(std::uint16_t port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// The number makes every message distinct: record("Burst", 7) has the location "Burst 7". There is
// no line end; the callers that need one add it.
std::string record(const char* where, long long n)
{
    return "Emergency call blocked! Location:\"" + std::string(where) + " " + std::to_string(n) +
           "\" Dialled:911 FailCause:\"No route\" Usr:201:\"Bench caller\" Extn:201:12:TDM:M1P2";
}

// Returns how many datagrams the system accepted for sending, not how many were received. UDP may
// drop datagrams when the receiver's buffer is full, so the stored count can be lower than this.
long long send_datagrams(std::uint16_t port, long long count)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    const sockaddr_in address = loopback(port);
    long long sent = 0;
    for (long long n = 1; n <= count; ++n) {
        const std::string payload = record("Burst", n);
        if (::sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<const sockaddr*>(&address),
                     sizeof address) == static_cast<ssize_t>(payload.size()))
            ++sent;
    }
    ::close(fd);
    return sent;
}

// Sends whole chunks until at least the given number of bytes is out, and returns the bytes of the
// chunks sent completely. A chunk ends with the first line that takes it to 64 KiB, so 1 MiB takes
// 16 chunks and overshoots slightly. A failed connection gives 0.
long long stream_lines(std::uint16_t port, long long bytes)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const sockaddr_in address = loopback(port);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return 0;
    }
    long long sent = 0;
    std::string chunk;
    for (long long n = 1; sent < bytes; ++n) {
        chunk += record("Stream", n) + "\n";
        // Lines are collected first so that one send call carries many of them. The loop can only
        // end right after a chunk was sent, so no collected lines are left over.
        if (chunk.size() < 64 * 1024)
            continue;
        std::size_t done = 0;
        while (done < chunk.size()) {
            // A send may take only part of the data, so the loop continues from the first unsent
            // byte. MSG_NOSIGNAL turns a connection closed by the other side into an error return;
            // otherwise SIGPIPE would end the process.
            const ssize_t written = ::send(fd, chunk.data() + done, chunk.size() - done, MSG_NOSIGNAL);
            if (written <= 0) {
                ::close(fd);
                // The chunk that failed isn't counted, even if part of it went out.
                return sent;
            }
            done += static_cast<std::size_t>(written);
        }
        sent += static_cast<long long>(chunk.size());
        chunk.clear();
    }
    ::close(fd);
    return sent;
}

// Parsed as the intake parses a record, so each field holds text of its own, as a real call's does.
EventRecord unanswered_call(long long n)
{
    static const QDateTime received = QDateTime(QDate(2026, 12, 21), QTime(1, 2, 3));
    return parse_emergency_message(QString::fromStdString(record("Unanswered", n)), QStringLiteral("127.0.0.1"),
                                   received);
}

// Calls announced and none acknowledged, RSS read at each checkpoint once the screen holds every call so far.
int run_unanswered(long long calls, bool list_on, std::vector<long long> checkpoints, const char* platform,
                   int settle_ms)
{
    QuietDialogs dialogs;
    QTemporaryDir folder;
    NotificationSettings settings;
    settings.alerting.alert_list = list_on;
    write_settings_file(AppPaths::in_folder(folder.path()).settings_file, settings);
    bench::WholeProgram program(&dialogs, folder.path());
    OlvaneApplication& application = program.application;
    for (int i = 0; i < 50; ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);

    // Stored first, so a view that reads a call back from the history finds it, as it would a real one.
    std::vector<qint64> ids;
    ids.reserve(static_cast<std::size_t>(calls));
    for (long long first = 1; first <= calls; first += 5000) {
        std::vector<EventRecord> batch;
        for (long long n = first; n < first + 5000 && n <= calls; ++n)
            batch.push_back(unanswered_call(n));
        std::vector<const EventRecord*> pointers;
        for (const EventRecord& event : batch)
            pointers.push_back(&event);
        for (const qint64 id : application.database()->insert_batch(pointers))
            ids.push_back(id);
    }
    for (int i = 0; i < 20; ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    const long long start_kib = status_kib("VmRSS:");

    AlertTracker& tracker = application.alert_tracker();
    std::string marks;
    std::string heap;
    long long posted = 0;
    const auto started = Clock::now();
    for (const long long checkpoint : checkpoints) {
        if (checkpoint > calls)
            break;
        while (posted < checkpoint) {
            // In steps, as a flood arrives: the pump takes what is queued at each turn.
            const long long step_end = std::min(checkpoint, posted + 500);
            for (; posted < step_end; ++posted) {
                EventRecord event = unanswered_call(posted + 1);
                event.id = ids[static_cast<std::size_t>(posted)];
                application.messages()->post(EventMessage{event.id, std::move(event)});
            }
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        }
        // Every call so far followed (open, waiting or beyond the waiting list), then a few turns to settle.
        while (tracker.alerts().size() < static_cast<std::size_t>(checkpoint) &&
               Clock::now() - started < std::chrono::minutes(20))
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        const auto settle = Clock::now();
        while (Clock::now() - settle < std::chrono::milliseconds(settle_ms))
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        char mark[128];
        std::snprintf(mark, sizeof mark, "%s\"%lld\":%.1f", marks.empty() ? "" : ",", checkpoint,
                      static_cast<double>(status_kib("VmRSS:")) / 1024.0);
        marks += mark;
        // What the allocator holds in use, beside what the process holds: the difference is freed memory kept.
        std::snprintf(mark, sizeof mark, "%s\"%lld\":%.1f", heap.empty() ? "" : ",", checkpoint,
                      static_cast<double>(mallinfo2().uordblks) / (1024.0 * 1024.0));
        heap += mark;
    }
    // What one return of the freed memory costs the GUI thread at the largest size (the pump does it at most once a
    // second while calls come), after the last reading so that it changes none.
    QElapsedTimer trim_timer;
    trim_timer.start();
    return_freed_memory();
    const double trim_ms = static_cast<double>(trim_timer.nsecsElapsed()) / 1e6;
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    AlertWindows& alerts = application.alert_windows();
    std::printf("{\"scenario\":\"unanswered\",\"platform\":\"%s\",\"list\":%s,\"calls\":%lld,\"followed\":%zu,"
                "\"alert_windows_open\":%lld,\"calls_waiting\":%lld,\"monitor_entries\":%d,\"seconds\":%.1f,"
                "\"rss_before_mib\":%.1f,\"rss_mib_at_calls\":{%s},\"heap_in_use_mib_at_calls\":{%s},\"trim_ms_at_"
                "end\":%.1f,\"rss_after_trim_mib\":%.1f,"
                "\"peak_rss_mib\":%.1f}\n",
                platform, list_on ? "true" : "false", posted, tracker.alerts().size(),
                static_cast<long long>(alerts.open_windows().size()), alerts.waiting_count(),
                application.monitor_tab()->entry_count(), seconds, static_cast<double>(start_kib) / 1024.0,
                marks.c_str(), heap.c_str(), trim_ms, static_cast<double>(status_kib("VmRSS:")) / 1024.0,
                static_cast<double>(status_kib("VmHWM:")) / 1024.0);
    std::fflush(stdout);
    std::_Exit(0);
}

} // namespace

int main(int argc, char** argv)
{
    const bool x11 = bench::choose_platform(argc, argv);
    long long datagrams = 0;
    long long tcp_mib = 0;
    int settle_seconds = 3;
    int checkpoint_settle_ms = 1500;
    long long ui_events = 0;
    long long raw_kib = 1024;
    long long unanswered = 0;
    bool list_on = false;
    std::vector<long long> checkpoints{1000, 10000, 50000, 100000};
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--datagrams") == 0)
            datagrams = std::atoll(argv[i + 1]);
        else if (std::strcmp(argv[i], "--tcp-mib") == 0)
            tcp_mib = std::atoll(argv[i + 1]);
        else if (std::strcmp(argv[i], "--settle-seconds") == 0)
            settle_seconds = std::atoi(argv[i + 1]);
        else if (std::strcmp(argv[i], "--checkpoint-settle-ms") == 0)
            checkpoint_settle_ms = std::atoi(argv[i + 1]);
        else if (std::strcmp(argv[i], "--ui-events") == 0)
            ui_events = std::atoll(argv[i + 1]);
        else if (std::strcmp(argv[i], "--raw-kib") == 0)
            raw_kib = std::atoll(argv[i + 1]);
        else if (std::strcmp(argv[i], "--unanswered") == 0)
            unanswered = std::atoll(argv[i + 1]);
        else if (std::strcmp(argv[i], "--list") == 0)
            list_on = std::strcmp(argv[i + 1], "on") == 0;
        else if (std::strcmp(argv[i], "--checkpoints") == 0) {
            checkpoints.clear();
            for (const QByteArray& part : QByteArray(argv[i + 1]).split(','))
                checkpoints.push_back(part.toLongLong());
        }
    }
    if (datagrams == 0 && tcp_mib == 0 && ui_events == 0 && unanswered == 0)
        datagrams = 2000;

    QApplication app(argc, argv);
    if (unanswered > 0) {
        if (checkpoints.empty() || checkpoints.back() < unanswered)
            checkpoints.push_back(unanswered);
        return run_unanswered(unanswered, list_on, checkpoints, x11 ? "x11" : "offscreen", checkpoint_settle_ms);
    }
    QuietDialogs dialogs;
    bench::WholeProgram program(&dialogs);
    OlvaneApplication& application = program.application;
    const auto listening = [&] {
        const ListenerStates states = application.listener_states();
        return states.udp == ListenerState::ready && states.tcp == ListenerState::ready;
    };
    while (!listening())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    const long long start_kib = status_kib("VmRSS:");

    std::atomic<long long> sent{0};
    std::atomic<bool> done{false};
    const std::uint16_t udp_port = application.udp_port();
    const std::uint16_t tcp_port = application.tcp_port();
    if (ui_events > 0) {
        const QString raw = QString::fromStdString(record("Raw", 0) + "\n").repeated(raw_kib * 1024 / 120 + 1);
        for (long long n = 1; n <= ui_events; ++n) {
            EventRecord event;
            event.received_at = QStringLiteral("2026-12-21 01:02:03 AM");
            event.dialed = QStringLiteral("911");
            event.location = QStringLiteral("Posted %1").arg(n);
            event.raw_message = raw + QString::number(n); // a copy of its own, as each payload is
            application.messages()->post(EventMessage{n, std::move(event)});
        }
        const auto posted = Clock::now();
        while (Clock::now() - posted < std::chrono::seconds(settle_seconds))
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        AlertWindows& alerts = application.alert_windows();
        std::printf("{\"scenario\":\"ui_only\",\"platform\":\"%s\",\"events\":%lld,\"raw_kib\":%lld,\"alert_windows_"
                    "open\":%lld,"
                    "\"calls_waiting\":%lld,\"monitor_entries\":%d,\"rss_before_mib\":%.1f,\"rss_after_mib\":%.1f,"
                    "\"peak_rss_mib\":%.1f}\n",
                    x11 ? "x11" : "offscreen", ui_events, raw_kib, static_cast<long long>(alerts.open_windows().size()),
                    alerts.waiting_count(), application.monitor_tab()->entry_count(),
                    static_cast<double>(start_kib) / 1024.0, static_cast<double>(status_kib("VmRSS:")) / 1024.0,
                    static_cast<double>(status_kib("VmHWM:")) / 1024.0);
        std::fflush(stdout);
        std::_Exit(0);
    }
    std::thread sender([&] {
        sent = datagrams > 0 ? send_datagrams(udp_port, datagrams) : stream_lines(tcp_port, tcp_mib * 1024 * 1024);
        done = true;
    });

    const auto started = Clock::now();
    auto last_growth = Clock::now();
    long long stored = 0;
    while (Clock::now() - started < std::chrono::minutes(10)) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        const long long now_stored = application.database()->count();
        if (now_stored != stored) {
            stored = now_stored;
            last_growth = Clock::now();
        }
        if (done && Clock::now() - last_growth > std::chrono::seconds(settle_seconds))
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    sender.join();
    const double seconds = std::chrono::duration<double>(last_growth - started).count();

    AlertWindows& alerts = application.alert_windows();
    std::printf("{\"platform\":\"%s\",\"scenario\":\"%s\",\"sent\":%lld,\"sent_bytes\":%lld,\"stored\":%lld,\"alert_"
                "windows_open\":%lld,"
                "\"calls_waiting\":%lld,\"monitor_entries\":%d,\"seconds_to_last_store\":%.1f,"
                "\"rss_before_mib\":%.1f,\"rss_after_mib\":%.1f,\"peak_rss_mib\":%.1f}\n",
                x11 ? "x11" : "offscreen", datagrams > 0 ? "udp_burst" : "tcp_stream",
                datagrams > 0 ? sent.load() : 0LL, datagrams > 0 ? 0LL : sent.load(), stored,
                static_cast<long long>(alerts.open_windows().size()), alerts.waiting_count(),
                application.monitor_tab()->entry_count(), seconds, static_cast<double>(start_kib) / 1024.0,
                static_cast<double>(status_kib("VmRSS:")) / 1024.0, static_cast<double>(status_kib("VmHWM:")) / 1024.0);
    std::fflush(stdout);
    // Listener threads are detached; leave without running destructors under them.
    std::_Exit(0);
}
