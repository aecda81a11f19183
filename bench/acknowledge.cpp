// One acknowledgement with 10,000 calls unacknowledged, Google Benchmark, one thread, offscreen platform:
//   - the tracker alone (every call with its window open, nothing recorded; and with the acknowledgement
//     recorded, whose write runs on a thread of its own);
//   - through the list of active alerts on the shown monitor page (a press on a row in the middle of the
//     list: its row goes, the rows below move up, the count and the windows follow).
// A call arrives after each acknowledgement, outside the timing, so every one meets 10,000.
//
//   olvane_acknowledge [--benchmark_filter=...]
#include "alerting/alert_tracker.h"
#include "history/history_database.h"
#include "notify/notification_settings.h"
#include "ui/active_alerts.h"
#include "ui/dialogs.h"
#include "ui/event_screen.h"
#include "ui/history_tab.h"
#include "ui/monitor_tab.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <iterator>
#include <memory>

namespace {

using namespace olvane;

constexpr int OPEN_CALLS = 10'000;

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

EventRecord call(int number)
{
    EventRecord event;
    event.received_at = QStringLiteral("2026-12-14 09:41:12 AM");
    event.dialed = QStringLiteral("911");
    event.user_name = QStringLiteral("Caller %1").arg(number);
    event.user_extension = QString::number(1000 + number);
    event.location = QStringLiteral("Building A, Room %1").arg(number);
    event.raw_message = QStringLiteral("Emergency call Dialled:911");
    return event;
}

// The call in the middle of those followed.
quint64 middle_key(const AlertTracker& tracker)
{
    return std::next(tracker.alerts().begin(), static_cast<std::ptrdiff_t>(tracker.alerts().size() / 2))->first;
}

void acknowledge_in_tracker(benchmark::State& state, bool recorded)
{
    QTemporaryDir folder;
    const auto database = std::make_shared<HistoryDatabase>(folder.filePath(QStringLiteral("history.db")));
    NotificationSettings settings;
    settings.alerting.record_acknowledgements = recorded;
    const auto holder = std::make_shared<SettingsHolder>(settings);
    AlertTrackerHooks hooks;
    hooks.ring = [] {};
    AlertTracker tracker(holder, database->path(), hooks);
    int number = 0;
    const auto arrive = [&] {
        const EventRecord event = call(number);
        const quint64 key = tracker.alert_opened(database->insert(event), event);
        tracker.window_opened(key);
        ++number;
    };
    for (int i = 0; i < OPEN_CALLS; ++i)
        arrive();
    for (auto _ : state) {
        state.PauseTiming();
        const quint64 key = middle_key(tracker);
        state.ResumeTiming();
        const AcknowledgeResult result = tracker.acknowledge(Press{key, 60'000}, AcknowledgedBy::button);
        benchmark::DoNotOptimize(result);
        state.PauseTiming();
        if (result != AcknowledgeResult::acknowledged)
            state.SkipWithError("not acknowledged");
        arrive();
        state.ResumeTiming();
    }
    state.counters["open"] = double(tracker.unacknowledged_count());
}

void BM_AcknowledgeOneInTheTracker(benchmark::State& state)
{
    acknowledge_in_tracker(state, false);
}

void BM_AcknowledgeOneInTheTrackerRecorded(benchmark::State& state)
{
    acknowledge_in_tracker(state, true);
}

void BM_AcknowledgeOneRowOfTheList(benchmark::State& state)
{
    QTemporaryDir folder;
    const auto database = std::make_shared<HistoryDatabase>(folder.filePath(QStringLiteral("history.db")));
    NotificationSettings settings;
    settings.alerting.alert_list = true;
    const auto holder = std::make_shared<SettingsHolder>(settings);
    QuietDialogs dialogs;
    MonitorTab monitor(
        holder, dialogs, [] { return ListenerStates{}; }, [] { return std::uint16_t(0); });
    HistoryTab history(database, holder, dialogs);
    AlertTrackerHooks hooks;
    hooks.ring = [] {};
    // The steady clock, moved on past the rows' first second before each press.
    QElapsedTimer steady;
    steady.start();
    qint64 skipped_ms = 0;
    hooks.monotonic_ms = [&steady, &skipped_ms] { return steady.elapsed() + skipped_ms; };
    EventScreen screen(monitor, history, holder, database->path(), hooks);
    ActiveAlerts* list = screen.add_alert_list(dialogs);
    monitor.resize(1000, 700);
    monitor.show();
    list->refresh();
    std::vector<EventMessage> batch;
    for (int i = 0; i < OPEN_CALLS; ++i)
        batch.push_back({std::nullopt, call(i)});
    screen.show_alerts(batch);
    QCoreApplication::processEvents();
    int number = OPEN_CALLS;
    for (auto _ : state) {
        state.PauseTiming();
        skipped_ms += ActiveAlertsModel::SETTLE_MILLISECONDS;
        const Press press = list->model()->press(list->model()->rowCount() / 2);
        state.ResumeTiming();
        screen.acknowledge_pressed({press});
        QCoreApplication::processEvents();
        state.PauseTiming();
        if (list->model()->rowCount() != OPEN_CALLS - 1)
            state.SkipWithError("the row was not acknowledged");
        screen.show_alerts({{std::nullopt, call(number++)}});
        QCoreApplication::processEvents();
        state.ResumeTiming();
    }
    state.counters["rows"] = double(list->model()->rowCount());
    screen.close_all();
}

BENCHMARK(BM_AcknowledgeOneInTheTracker)->Unit(benchmark::kMicrosecond)->Iterations(2000);
BENCHMARK(BM_AcknowledgeOneInTheTrackerRecorded)->Unit(benchmark::kMicrosecond)->Iterations(200);
BENCHMARK(BM_AcknowledgeOneRowOfTheList)->Unit(benchmark::kMillisecond)->Iterations(100);

} // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
