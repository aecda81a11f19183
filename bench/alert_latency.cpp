// Alert latency: the time from sending an emergency datagram to 127.0.0.1 until its alert window is shown,
// through the real listener, intake, history, message pump and alert window (offscreen platform), idle and
// under a routine flood.
//
//   olvane_alert_latency [--probes N] [--interval-ms M] [--flood PER_SECOND] [--before none|tcp|udp]
//                        [--content tokens|text] [--history EVENTS [--history-folder DIR]]
//                        [--scenario probes|burst|steady] [--burst N] [--burst-seconds S] [--rounds K]
//                        [--rate PER_SECOND] [--seconds S] [--list on|off] [--reuse on|off] [--x11]
//
// --history runs over a history of that many events, made once with SQL inserts in DIR (default under
// /dev/shm) and cut back to that size at every start, so runs compare over the same rows.
// --scenario burst sends N emergencies spread over S seconds (0: back to back), K rounds: with N within the
// alert window cap every window closes as it is shown and the figure is the time from each send to its
// window; beyond the cap the windows stay open, the figure is the time from the last datagram until every
// call is on screen (windows plus waiting calls), and one probe sent right after must then show.
// --scenario steady sends emergencies at a steady rate for S seconds, windows closed as shown, and reports
// the GUI thread's CPU share.
// --list on turns the list of active alerts on: a burst is then on screen once the list counts every call (its
// rows and the band of new calls) beside its few windows. --x11 runs on the X server of DISPLAY instead of the
// offscreen platform. --reuse off deletes every closed alert window, as before windows were kept for later calls.
// Windows the scenario closes as shown are closed once painted.
//
// --before sends, right ahead of every probe, unrelated large payloads: "tcp" one 1 MiB TCP payload (the
// connection closed, so it is handed over at once), "udp" 40 datagrams of 65,000 bytes. --content picks
// what they hold: Base64-alphabet tokens ("A" * 24 + " ", the costly kind to decode) or routine lines.
//
// Prints one JSON line with p50, p99 and the largest latency in milliseconds.
#include "base/email_status.h"
#include "history/history_database.h"
#include "notify/notification_settings.h"
#include "notify/settings_store.h"
#include "udp_sender.h"
#include "ui/active_alerts.h"
#include "ui/alert_window.h"
#include "ui/main_window.h"
#include "ui/overflow_window.h"
#include "whole_program.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QLabel>
#include <QListView>
#include <QListWidget>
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
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <sqlite3.h>
#include <unistd.h>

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
    std::map<long long, Clock::time_point> shown_at;
    long long windows_shown = 0;
    bool close_on_show = true;
    std::set<QObject*> to_close;

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        // A window is closed once painted, as an operator sees it before acknowledging it.
        if (event->type() == QEvent::Paint && close_on_show && to_close.erase(watched) > 0) {
            QTimer::singleShot(0, static_cast<QWidget*>(watched), &QWidget::close);
            return false;
        }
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
            ++windows_shown;
            if (auto found = sent.find(probe); found != sent.end()) {
                latencies_ms.push_back(std::chrono::duration<double, std::milli>(shown - found->second).count());
                shown_at[probe] = shown;
            }
        }
        if (close_on_show)
            to_close.insert(window);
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

double ms_between(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration<double, std::milli>(to - from).count();
}

void exec_sql(sqlite3* db, const char* sql)
{
    char* error = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &error) != SQLITE_OK) {
        std::fprintf(stderr, "sql failed: %s\n", error ? error : "?");
        std::exit(1);
    }
}

// A history of exactly `events` rows: grown with one INSERT … SELECT (much faster than the insert path),
// cut back when an earlier run added rows.
void make_history(const QString& folder, long long events)
{
    QDir().mkpath(folder);
    const AppPaths paths = AppPaths::in_folder(folder);
    long long present = 0;
    {
        HistoryDatabase database(paths.database_file);
        present = database.count();
        if (present == 0 && events > 0) {
            EventRecord event;
            event.received_at = QStringLiteral("2026-12-20 02:05:09 PM");
            event.source_ip = QStringLiteral("192.168.1.10 (UDP)");
            event.dialed = QStringLiteral("911");
            event.result = QStringLiteral("Emergency Call");
            event.user_name = QStringLiteral("Caller 1");
            event.user_extension = QStringLiteral("1001");
            event.telephone_type = QStringLiteral("TDM");
            event.module = QStringLiteral("1");
            event.port = QStringLiteral("2");
            event.location = QStringLiteral("Building 1, Floor 1");
            event.email_status = not_enabled_email_status();
            event.raw_message = QStringLiteral("<134>Dec 20 14:05:09 ipo Emergency call! Location:\"Building 1\" "
                                               "Dialled:911 Usr:1001:\"Caller 1\" Extn:1001:1:TDM:M1P2");
            database.insert(event);
            present = 1;
        }
    }
    sqlite3* db = nullptr;
    if (sqlite3_open(paths.database_file.toUtf8().constData(), &db) != SQLITE_OK) {
        std::fprintf(stderr, "cannot open %s\n", qPrintable(paths.database_file));
        std::exit(1);
    }
    exec_sql(db, "PRAGMA journal_mode=WAL");
    if (present < events) {
        const QByteArray sql =
            "WITH RECURSIVE n(x) AS (SELECT " + QByteArray::number(present + 1) +
            " UNION ALL SELECT x + 1 FROM n "
            "WHERE x < " +
            QByteArray::number(events) +
            ") "
            "INSERT INTO emergency_events (received_at, source_ip, dialed, result, failure_cause, user_name, "
            "user_extension, base_extension, extension_id, telephone_type, module, port, location, called_number, "
            "elin, email_status, raw_message) "
            "SELECT t.received_at, t.source_ip, t.dialed, t.result, t.failure_cause, 'Caller ' || (x % 5000), "
            "CAST(1000 + x % 9000 AS TEXT), t.base_extension, t.extension_id, t.telephone_type, t.module, "
            "CAST(x % 48 AS TEXT), 'Building ' || (x % 12) || ', Floor ' || (x % 9), t.called_number, t.elin, "
            "t.email_status, t.raw_message FROM n, (SELECT * FROM emergency_events ORDER BY id LIMIT 1) AS t";
        exec_sql(db, "BEGIN");
        exec_sql(db, sql.constData());
        exec_sql(db, "COMMIT");
    } else if (present > events) {
        exec_sql(db, ("DELETE FROM emergency_events WHERE id > (SELECT id FROM emergency_events ORDER BY id "
                      "LIMIT 1 OFFSET " +
                      QByteArray::number(events - 1) + ")")
                         .constData());
    }
    // New ids then follow on from the rows kept, as in a history that never had more.
    exec_sql(db, "UPDATE sqlite_sequence SET seq = (SELECT max(id) FROM emergency_events) "
                 "WHERE name = 'emergency_events'");
    exec_sql(db, "PRAGMA wal_checkpoint(TRUNCATE)");
    sqlite3_close(db);
}

// CPU seconds the GUI thread (the process's first thread) has used.
double gui_thread_cpu_seconds()
{
    QFile file(QStringLiteral("/proc/self/task/%1/stat").arg(getpid()));
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray stat = file.readAll();
    const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
    // utime and stime are fields 14 and 15 of the line, 12 and 13 after the name.
    return (fields.value(11).toDouble() + fields.value(12).toDouble()) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

QByteArray emergency_record(const char* label, long long n)
{
    return "Emergency call blocked! Location:\"" + QByteArray(label) + " " + QByteArray::number(n) +
           "\" Dialled:911 Usr:201:\"Bench\" Extn:201:12:TDM:M1P2";
}

// The newest waiting call's row in the overflow list, empty while none waits.
QString newest_waiting_row(AlertWindows& alerts)
{
    OverflowWindow* overflow = alerts.overflow_window();
    if (!overflow || !overflow->isVisible())
        return {};
    const QAbstractItemView* list = overflow->calls();
    return list->model()->index(0, 0).data().toString();
}

} // namespace

int main(int argc, char** argv)
{
    const bool x11 = bench::choose_platform(argc, argv);
    int probes = 200;
    int interval_ms = 100;
    double flood = 0;
    std::string before = "none";
    std::string content = "tokens";
    std::string scenario = "probes";
    long long history = -1;
    QString history_folder;
    long long burst = 30;
    double burst_seconds = 0;
    int rounds = 3;
    double rate = 50;
    double seconds = 30;
    bool list_on = false;
    bool reuse = true;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--list") == 0)
            list_on = std::strcmp(argv[i + 1], "on") == 0;
        else if (std::strcmp(argv[i], "--reuse") == 0)
            reuse = std::strcmp(argv[i + 1], "off") != 0;
        else if (std::strcmp(argv[i], "--scenario") == 0)
            scenario = argv[i + 1];
        else if (std::strcmp(argv[i], "--history") == 0)
            history = std::atoll(argv[i + 1]);
        else if (std::strcmp(argv[i], "--history-folder") == 0)
            history_folder = QString::fromLocal8Bit(argv[i + 1]);
        else if (std::strcmp(argv[i], "--burst") == 0)
            burst = std::atoll(argv[i + 1]);
        else if (std::strcmp(argv[i], "--burst-seconds") == 0)
            burst_seconds = std::atof(argv[i + 1]);
        else if (std::strcmp(argv[i], "--rounds") == 0)
            rounds = std::atoi(argv[i + 1]);
        else if (std::strcmp(argv[i], "--rate") == 0)
            rate = std::atof(argv[i + 1]);
        else if (std::strcmp(argv[i], "--seconds") == 0)
            seconds = std::atof(argv[i + 1]);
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

    if (history >= 0 && history_folder.isEmpty())
        history_folder = QStringLiteral("/dev/shm/olvane-latency-%1").arg(history);
    QElapsedTimer fill_timer;
    fill_timer.start();
    if (history >= 0)
        make_history(history_folder, history);
    const double fill_seconds = static_cast<double>(fill_timer.elapsed()) / 1000.0;
    // The settings go into the data folder before the program starts, so it needs one of its own.
    QTemporaryDir own_folder;
    if (history_folder.isEmpty())
        history_folder = own_folder.path();
    {
        NotificationSettings settings;
        settings.alerting.alert_list = list_on;
        write_settings_file(AppPaths::in_folder(history_folder).settings_file, settings);
    }
    const char* platform = x11 ? "x11" : "offscreen";

    QApplication app(argc, argv);
    QElapsedTimer start_timer;
    start_timer.start();
    bench::WholeProgram program(nullptr, history_folder);
    OlvaneApplication& application = program.application;
    if (!reuse)
        application.alert_windows().set_max_kept(0);
    AlertWatcher watcher;
    app.installEventFilter(&watcher);
    program.wait_for_udp();
    const double startup_ms = static_cast<double>(start_timer.elapsed());
    if (scenario != "probes") {
        // Let the start-up settle so its work is not counted.
        const auto settle = Clock::now() + std::chrono::milliseconds(1000);
        while (Clock::now() < settle)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    const std::uint16_t udp = application.udp_port();
    const QString history_text = QString::number(history);

    if (scenario == "burst" && burst <= AlertWindows::MAX_OPEN_ALERTS) {
        std::vector<double> round_ms;
        int seen = 0;
        for (int round = 0; round < rounds; ++round) {
            QUdpSocket socket;
            const long long first = round * burst + 1;
            Clock::time_point first_sent;
            for (long long n = first; n < first + burst; ++n) {
                const QByteArray record = emergency_record("Probe", n);
                std::lock_guard lock(watcher.mutex);
                watcher.sent[n] = Clock::now();
                if (n == first)
                    first_sent = watcher.sent[n];
                socket.writeDatagram(record, QHostAddress::LocalHost, udp);
            }
            const auto deadline = Clock::now() + std::chrono::seconds(30);
            Clock::time_point last_shown = first_sent;
            for (;;) {
                QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
                std::lock_guard lock(watcher.mutex);
                int shown = 0;
                for (long long n = first; n < first + burst; ++n) {
                    if (auto found = watcher.shown_at.find(n); found != watcher.shown_at.end()) {
                        ++shown;
                        last_shown = std::max(last_shown, found->second);
                    }
                }
                if (shown == burst || Clock::now() > deadline) {
                    seen += shown;
                    break;
                }
            }
            round_ms.push_back(ms_between(first_sent, last_shown));
            const auto pause = Clock::now() + std::chrono::seconds(2);
            while (Clock::now() < pause)
                QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        }
        std::printf("{\"scenario\":\"burst\",\"history\":%s,\"fill_seconds\":%.1f,\"startup_ms\":%.0f,"
                    "\"burst\":%lld,\"rounds\":%d,\"alerts_seen\":%d,\"last_window_after_send_ms_median\":%.0f,"
                    "\"last_window_after_send_ms_max\":%.0f}\n",
                    qPrintable(history_text), fill_seconds, startup_ms, burst, rounds, seen, percentile(round_ms, 0.5),
                    percentile(round_ms, 1.0));
        std::fflush(stdout);
        std::_Exit(0);
    }

    if (scenario == "burst") {
        watcher.close_on_show = false;
        AlertWindows& alerts = application.alert_windows();
        std::atomic<bool> burst_done{false};
        std::atomic<long long> last_sent_ns{0};
        std::atomic<long long> probe_sent_ns{0};
        const long long probe = burst + 1;
        std::thread sender([&] {
            QUdpSocket socket;
            const auto begin = Clock::now();
            constexpr int STEP_MS = 5;
            const double per_step = burst_seconds > 0 ? static_cast<double>(burst) * STEP_MS / (burst_seconds * 1000)
                                                      : static_cast<double>(burst);
            double due = 0;
            long long n = 1;
            for (int step = 0; n <= burst; ++step) {
                std::this_thread::sleep_until(begin + std::chrono::milliseconds(step * STEP_MS));
                due += per_step;
                for (; n <= burst && static_cast<double>(n) <= due + 0.5; ++n) {
                    socket.writeDatagram(emergency_record("Burst", n), QHostAddress::LocalHost, udp);
                    // Loopback drops a datagram only when the receive buffer is full; a short yield keeps it
                    // from filling faster than the listener drains it.
                    if (n % 64 == 0)
                        std::this_thread::yield();
                }
            }
            last_sent_ns = Clock::now().time_since_epoch().count();
            burst_done = true;
            {
                std::lock_guard lock(watcher.mutex);
                watcher.sent[probe] = Clock::now();
            }
            probe_sent_ns = Clock::now().time_since_epoch().count();
            socket.writeDatagram(emergency_record("Probe", probe), QHostAddress::LocalHost, udp);
        });
        // The probe reaches the screen's queue as soon as it is stored: a thread of its own watches for that.
        const qint64 stored_before = application.database()->newest_id().value_or(0);
        std::atomic<long long> probe_stored_ns{0};
        std::thread watcher_of_store([&, file = application.database()->path()] {
            HistoryDatabase database(file);
            const auto give_up = Clock::now() + std::chrono::seconds(static_cast<long long>(burst_seconds) + 120);
            while (Clock::now() < give_up) {
                if (database.newest_id().value_or(0) >= stored_before + burst + 1) {
                    probe_stored_ns = Clock::now().time_since_epoch().count();
                    return;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
        // A screen that falls far behind can stay inside one run of the pump for minutes; the figures then
        // come from here, with what was shown by the deadline.
        const double limit_seconds = burst_seconds + 60;
        std::thread watchdog([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<long long>(limit_seconds * 1000)));
            std::lock_guard lock(watcher.mutex);
            std::printf("{\"scenario\":\"burst\",\"history\":%s,\"burst\":%lld,\"burst_seconds\":%.1f,"
                        "\"all_on_screen_after_last_datagram_ms\":-1,\"probe_shown_after_send_ms\":-1,"
                        "\"windows_shown_within_s\":%.0f,\"windows_shown\":%lld}\n",
                        qPrintable(history_text), burst, burst_seconds, limit_seconds, watcher.windows_shown);
            std::fflush(stdout);
            std::_Exit(0);
        });
        watchdog.detach();
        const QString probe_text = QStringLiteral("Probe %1").arg(probe);
        const auto deadline = Clock::now() + std::chrono::seconds(static_cast<long long>(burst_seconds) + 50);
        Clock::time_point full_at{};
        Clock::time_point probe_at{};
        long long on_screen = 0;
        // Looked at every 2 ms from a timer, so the loop waits as the program's does.
        QEventLoop loop;
        QTimer check;
        check.setInterval(2);
        const auto* list = program.root->findChild<ActiveAlerts*>();
        QObject::connect(&check, &QTimer::timeout, &loop, [&] {
            // With the list on, every call is a row of it (or counted in its band); its windows are the newest few.
            on_screen = list_on
                            ? (list && list->isVisible() ? list->model()->rowCount() + list->model()->held_count() : 0)
                            : static_cast<long long>(alerts.open_windows().size()) + alerts.waiting_count();
            if (full_at == Clock::time_point{} && burst_done && on_screen >= burst)
                full_at = Clock::now();
            if (probe_at == Clock::time_point{} && probe_sent_ns != 0) {
                std::lock_guard lock(watcher.mutex);
                if (auto found = watcher.shown_at.find(probe); found != watcher.shown_at.end())
                    probe_at = found->second;
                else if (newest_waiting_row(alerts).contains(probe_text))
                    probe_at = Clock::now();
                else if (list_on && on_screen >= burst + 1)
                    probe_at = Clock::now();
            }
            if ((full_at != Clock::time_point{} && probe_at != Clock::time_point{}) || Clock::now() > deadline)
                loop.quit();
        });
        check.start();
        loop.exec();
        sender.join();
        watcher_of_store.join();
        const Clock::time_point probe_stored{Clock::duration(probe_stored_ns.load())};
        const Clock::time_point last_sent{Clock::duration(last_sent_ns.load())};
        const Clock::time_point probe_sent{Clock::duration(probe_sent_ns.load())};
        const auto waited = [](Clock::time_point from, Clock::time_point to) {
            return to == Clock::time_point{} ? -1.0 : ms_between(from, to);
        };
        const bool list_counts =
            list && list->isVisible() && list->heading() == QStringLiteral("%1 active alerts").arg(burst + 1);
        std::printf("{\"scenario\":\"burst\",\"platform\":\"%s\",\"list\":%s,\"list_counts_all\":%s,"
                    "\"history\":%s,\"fill_seconds\":%.1f,\"startup_ms\":%.0f,"
                    "\"burst\":%lld,\"burst_seconds\":%.1f,\"windows\":%lld,\"waiting\":%lld,"
                    "\"all_on_screen_after_last_datagram_ms\":%.0f,\"probe_shown_after_send_ms\":%.0f,"
                    "\"probe_stored_after_send_ms\":%.0f,\"probe_shown_after_stored_ms\":%.0f,"
                    "\"on_screen_at_end\":%lld}\n",
                    platform, list_on ? "true" : "false", list_counts ? "true" : "false", qPrintable(history_text),
                    fill_seconds, startup_ms, burst, burst_seconds,
                    static_cast<long long>(alerts.open_windows().size()), alerts.waiting_count(),
                    waited(last_sent, full_at), waited(probe_sent, probe_at), waited(probe_sent, probe_stored),
                    probe_stored_ns == 0 ? -1.0 : waited(probe_stored, probe_at), on_screen);
        std::fflush(stdout);
        std::_Exit(0);
    }

    if (scenario == "steady") {
        std::atomic<bool> sending{true};
        const long long total = static_cast<long long>(rate * seconds);
        std::thread sender([&] {
            QUdpSocket socket;
            const auto begin = Clock::now();
            for (long long n = 1; n <= total && sending; ++n) {
                std::this_thread::sleep_until(
                    begin + std::chrono::microseconds(static_cast<long long>(static_cast<double>(n - 1) * 1e6 / rate)));
                {
                    std::lock_guard lock(watcher.mutex);
                    watcher.sent[n] = Clock::now();
                }
                socket.writeDatagram(emergency_record("Probe", n), QHostAddress::LocalHost, udp);
            }
        });
        // The first seconds fill the monitor and the caches; the CPU share is taken over the rest.
        const double warm = std::min(5.0, seconds / 4);
        const auto begin = Clock::now();
        const auto measure_from = begin + std::chrono::milliseconds(static_cast<long long>(warm * 1000));
        const auto measure_to = begin + std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
        // The event loop waits as the program's does; a loop that polled would spend the thread itself. The
        // GUI thread's time is read from another thread, so a pump run that lasts longer still counts in full.
        // The figures are printed from there too: a screen far behind may not leave its pump run for minutes.
        std::thread sampler([&, file = application.database()->path()] {
            std::this_thread::sleep_until(measure_from);
            const double cpu_from = gui_thread_cpu_seconds();
            std::this_thread::sleep_until(measure_to);
            const double cpu = gui_thread_cpu_seconds() - cpu_from;
            sending = false;
            HistoryDatabase database(file);
            const long long rows = database.count();
            std::lock_guard lock(watcher.mutex);
            std::printf("{\"scenario\":\"steady\",\"platform\":\"%s\",\"reuse\":%s,\"history\":%s,\"rows_at_end\":%lld,"
                        "\"rate\":%.0f,\"seconds\":%.0f,\"alerts_seen\":%zu,\"gui_cpu_percent\":%.1f,\"p50_ms\":%.1f,"
                        "\"p99_ms\":%.1f}\n",
                        platform, reuse ? "true" : "false", qPrintable(history_text), rows, rate, seconds,
                        watcher.latencies_ms.size(), 100.0 * cpu / (seconds - warm),
                        percentile(watcher.latencies_ms, 0.5), percentile(watcher.latencies_ms, 0.99));
            std::fflush(stdout);
            std::_Exit(0);
        });
        QEventLoop loop;
        loop.exec();
        std::fflush(stdout);
        std::_Exit(0);
    }

    const std::uint16_t port = udp;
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
