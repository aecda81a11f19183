// The list of active alerts under many calls: the real monitor page shown on the offscreen platform, the real
// alert windows and the tracker, with the list on (the newest 5 windows, the rest rows) and, for comparison,
// off (100 open at most, the rest waiting).
//
//   olvane_alert_list [--calls N] [--rounds K]
//
// Measures, with N calls unacknowledged: N calls arriving together (each round a fresh screen), one more call
// arriving, one ACKNOWLEDGE from the list, the once-a-second refresh of the waited times with its repaint, and
// every call selected and acknowledged at once. Prints one JSON line with the medians in milliseconds, and what
// is on screen once the calls have arrived: the alert windows open, whether the overflow window shows, whether
// the list's window stays on top, and whether the list is shown with the count of every call.
#include "bench_platform.h"
#include "history/history_database.h"
#include "notify/notification_settings.h"
#include "ui/active_alerts.h"
#include "ui/dialogs.h"
#include "ui/event_screen.h"
#include "ui/history_tab.h"
#include "ui/monitor_tab.h"
#include "ui/overflow_window.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTableView>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace olvane;

// Answers yes and shows nothing.
class QuietDialogs : public Dialogs
{
public:
    void information(QWidget*, const QString&, const QString&) override {}
    void error(QWidget*, const QString&, const QString&) override {}
    bool question(QWidget*, const QString&, const QString&) override { return true; }
    void show_information(QWidget*, const QString&, const QString&) override {}
    void show_error(QWidget*, const QString&, const QString&) override {}
    std::optional<QString> save_file(QWidget*, const SaveFileRequest&) override { return std::nullopt; }
};

// The number goes into the caller name, extension and room, so each call of a batch differs:
// call(7) is "Caller 7" at extension 1007 in Room 7. Time and dialled number are the same for all.
EventMessage call(int number)
{
    EventRecord event;
    event.received_at = QStringLiteral("2026-12-14 09:41:12 AM");
    event.dialed = QStringLiteral("911");
    event.user_name = QStringLiteral("Caller %1").arg(number);
    event.user_extension = QString::number(1000 + number);
    event.location = QStringLiteral("Building A, Room %1").arg(number);
    event.raw_message = QStringLiteral("Emergency call Dialled:911");
    return {std::nullopt, event};
}

// Takes the values by copy because it sorts them. With an even count the upper of the two middle
// values is returned, so 1, 2, 3, 4 gives 3; an empty list gives 0.
double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

// Nanoseconds divided by 1e6 keep the fraction of a millisecond, which the short steps need.
double elapsed_ms(const QElapsedTimer& timer)
{
    return double(timer.nsecsElapsed()) / 1e6;
}

struct Round
{
    double arrive = 0;
    double one_more = 0;
    double acknowledge_one = 0;
    double refresh = 0;
    double acknowledge_all = 0;
    int windows = 0;
    bool overflow_shown = false;
    bool on_top = false;
    bool list_counted = false;
};

Round measure(int calls, bool listed)
{
    QTemporaryDir folder;
    auto database = std::make_shared<HistoryDatabase>(folder.filePath(QStringLiteral("history.db")));
    NotificationSettings settings;
    settings.alerting.alert_list = listed;
    auto holder = std::make_shared<SettingsHolder>(settings);
    QuietDialogs dialogs;
    MonitorTab monitor(
        holder, dialogs, [] { return ListenerStates{}; }, [] { return std::uint16_t(0); });
    HistoryTab history(database, holder, dialogs);
    AlertTrackerHooks hooks;
    hooks.ring = [] {};
    // The steady clock, moved on past the list's settling time before the rows are pressed.
    QElapsedTimer steady;
    steady.start();
    qint64 skipped_ms = 0;
    hooks.monotonic_ms = [&steady, &skipped_ms] { return steady.elapsed() + skipped_ms; };
    EventScreen screen(monitor, history, holder, database->path(), hooks);
    ActiveAlerts* list = screen.add_alert_list(dialogs);
    monitor.resize(1000, 700);
    monitor.show();
    list->refresh();
    QCoreApplication::processEvents();

    std::vector<EventMessage> batch;
    batch.reserve(static_cast<std::size_t>(calls));
    for (int i = 0; i < calls; ++i)
        batch.push_back(call(i));
    Round round;
    QElapsedTimer timer;
    timer.start();
    screen.show_alerts(batch);
    QCoreApplication::processEvents();
    round.arrive = elapsed_ms(timer);
    round.windows = static_cast<int>(screen.alert_windows().open_windows().size());
    round.overflow_shown =
        screen.alert_windows().overflow_window() && screen.alert_windows().overflow_window()->isVisible();
    round.on_top = monitor.window()->windowFlags().testFlag(Qt::WindowStaysOnTopHint);
    round.list_counted = list->isVisible() && list->heading() == QStringLiteral("%1 active alerts").arg(calls);

    timer.restart();
    screen.show_alerts({call(calls)});
    QCoreApplication::processEvents();
    round.one_more = elapsed_ms(timer);

    timer.restart();
    screen.acknowledge_from_list({screen.tracker().alerts().rbegin()->first});
    QCoreApplication::processEvents();
    round.acknowledge_one = elapsed_ms(timer);

    timer.restart();
    list->refresh();
    list->view()->viewport()->repaint();
    round.refresh = elapsed_ms(timer);

    skipped_ms += ActiveAlertsModel::SETTLE_MILLISECONDS;
    timer.restart();
    if (listed) {
        list->view()->selectAll();
        list->acknowledge_selected();
    } else {
        std::vector<quint64> keys;
        for (const auto& [key, alert] : screen.tracker().alerts())
            keys.push_back(key);
        screen.acknowledge_from_list(keys);
    }
    QCoreApplication::processEvents();
    round.acknowledge_all = elapsed_ms(timer);
    if (!screen.tracker().alerts().empty())
        std::fprintf(stderr, "%zu calls left unacknowledged\n", screen.tracker().alerts().size());
    screen.close_all();
    return round;
}

} // namespace

int main(int argc, char** argv)
{
    const bool x11 = bench::choose_platform(argc, argv);
    QApplication application(argc, argv);
    int calls = 10000;
    int rounds = 5;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--calls") == 0)
            calls = std::max(1, std::atoi(argv[i + 1]));
        else if (std::strcmp(argv[i], "--rounds") == 0)
            rounds = std::max(1, std::atoi(argv[i + 1]));
    }
    std::string line = std::string("{\"platform\": \"") + (x11 ? "x11" : "offscreen") +
                       "\", \"calls\": " + std::to_string(calls) + ", \"rounds\": " + std::to_string(rounds);
    for (const bool listed : {true, false}) {
        std::vector<double> arrive, one_more, acknowledge_one, refresh, acknowledge_all;
        Round round;
        for (int r = 0; r < rounds; ++r) {
            round = measure(calls, listed);
            arrive.push_back(round.arrive);
            one_more.push_back(round.one_more);
            acknowledge_one.push_back(round.acknowledge_one);
            refresh.push_back(round.refresh);
            acknowledge_all.push_back(round.acknowledge_all);
        }
        char part[600];
        std::snprintf(part, sizeof part,
                      ", \"%s\": {\"arrive_ms\": %.1f, \"one_more_ms\": %.2f, \"acknowledge_one_ms\": %.2f, "
                      "\"refresh_ms\": %.2f, \"acknowledge_all_ms\": %.1f, \"windows\": %d, "
                      "\"overflow_shown\": %s, \"main_on_top\": %s, \"list_shows_count\": %s}",
                      listed ? "list_on" : "list_off", median(arrive), median(one_more), median(acknowledge_one),
                      median(refresh), median(acknowledge_all), round.windows, round.overflow_shown ? "true" : "false",
                      round.on_top ? "true" : "false", round.list_counted ? "true" : "false");
        line += part;
    }
    std::printf("%s}\n", line.c_str());
    return 0;
}
