// What one alert window costs the GUI thread, beside a plain Qt window of the same size in the same run:
// each round opens one window of each kind in turn (through AlertWindows, as the pump does), waits until it
// has been painted, closes it as ACKNOWLEDGE does and waits until it is gone (the alert window: until it is kept
// for the next call, which it then opens as); a third series shows one kept plain window again and hides it. The GUI
// thread's CPU time (CLOCK_THREAD_CPUTIME_ID) and the wall time of each whole cycle are taken; the first rounds warm
// up.
//
//   olvane_alert_window [--rounds N] [--warm-up N] [--x11] [--no-reuse]
//
// --no-reuse deletes every closed alert window, as before windows were kept for later calls.
//
// Offscreen by default; with --x11 on the X server of DISPLAY (for example Xvfb with openbox), where the
// window manager, the icon property and the backing store's shared memory take part. The windows carry
// the program's window icon. Prints one JSON line of medians and 90th percentiles in milliseconds.
#include "app/window_icon.h"
#include "base/event_record.h"
#include "ui/alert_window.h"

#include <QApplication>
#include <QEvent>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <vector>

namespace {

using namespace olvane;

double thread_cpu_ms()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) * 1e3 + double(now.tv_nsec) / 1e6;
}

double wall_ms()
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Counts the paints of one widget.
class PaintWatch : public QObject
{
public:
    bool painted = false;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Paint)
            painted = true;
        return QObject::eventFilter(watched, event);
    }
};

// Runs the event loop until done() or five seconds have passed; false on the time-out. It sleeps while
// nothing happens, so waiting for the window system costs the GUI thread nothing.
bool run_until(const std::function<bool()>& done)
{
    const double deadline = wall_ms() + 5000;
    QTimer wake;
    wake.start(20);
    while (!done()) {
        if (wall_ms() > deadline)
            return false;
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        if (done())
            break;
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    }
    return true;
}

struct Cycle
{
    double cpu_ms;
    double wall_ms;
    // GUI-thread CPU of the three steps: opening, until painted, closing until destroyed.
    double open_ms = 0;
    double paint_ms = 0;
    double close_ms = 0;
};

// The plain window kept and shown again, hidden instead of closed: what reusing windows could save at best.
bool reshow_cycle(QWidget& window, Cycle& cycle)
{
    const double cpu_start = thread_cpu_ms();
    const double wall_start = wall_ms();
    PaintWatch watch;
    window.installEventFilter(&watch);
    window.show();
    if (!run_until([&] { return watch.painted; }))
        return false;
    QCoreApplication::processEvents();
    window.hide();
    QCoreApplication::processEvents();
    window.removeEventFilter(&watch);
    cycle = {thread_cpu_ms() - cpu_start, wall_ms() - wall_start};
    return true;
}

// show: opens the window; then the cycle waits for its paint, closes it and waits until it is destroyed or, with
// kept, until its owner keeps it for the next call.
bool one_cycle(const std::function<QWidget*()>& show, Cycle& cycle, const std::function<bool()>& kept = {})
{
    const double cpu_start = thread_cpu_ms();
    const double wall_start = wall_ms();
    QWidget* opened = show();
    const double cpu_opened = thread_cpu_ms();
    PaintWatch watch;
    opened->installEventFilter(&watch);
    QPointer<QWidget> window(opened);
    // Painted, and the paint flushed to the window system.
    if (!run_until([&] { return watch.painted; }))
        return false;
    QCoreApplication::processEvents();
    const double cpu_painted = thread_cpu_ms();
    window->close();
    if (!run_until([&] { return window.isNull() || (kept && kept()); }))
        return false;
    if (window)
        window->removeEventFilter(&watch);
    const double cpu_end = thread_cpu_ms();
    cycle = {cpu_end - cpu_start, wall_ms() - wall_start, cpu_opened - cpu_start, cpu_painted - cpu_opened,
             cpu_end - cpu_painted};
    return true;
}

double percentile(std::vector<double> values, double share)
{
    std::sort(values.begin(), values.end());
    const auto at = static_cast<std::size_t>(share * double(values.size() - 1) + 0.5);
    return values[std::min(at, values.size() - 1)];
}

EventRecord sample_event(int n)
{
    EventRecord event;
    event.received_at = QStringLiteral("2026-12-21 01:02:03 PM");
    event.source_ip = QStringLiteral("10.0.11.2 (UDP)");
    event.dialed = QStringLiteral("911");
    event.result = QStringLiteral("Blocked / Failed");
    event.failure_cause = QStringLiteral("No channel");
    event.user_name = QStringLiteral("Front Desk %1").arg(n);
    event.user_extension = QStringLiteral("238");
    event.base_extension = QStringLiteral("238");
    event.telephone_type = QStringLiteral("TDM");
    event.module = QStringLiteral("1");
    event.port = QStringLiteral("30");
    event.location = QStringLiteral("Building A Floor 2");
    return event;
}

} // namespace

int main(int argc, char** argv)
{
    int rounds = 200;
    int warm_up = 20;
    bool x11 = false;
    bool reuse = true;
    for (int k = 1; k < argc; ++k) {
        if (std::strcmp(argv[k], "--rounds") == 0 && k + 1 < argc)
            rounds = std::max(1, std::atoi(argv[++k]));
        else if (std::strcmp(argv[k], "--warm-up") == 0 && k + 1 < argc)
            warm_up = std::max(0, std::atoi(argv[++k]));
        else if (std::strcmp(argv[k], "--x11") == 0)
            x11 = true;
        else if (std::strcmp(argv[k], "--no-reuse") == 0)
            reuse = false;
        else {
            std::fprintf(stderr, "usage: olvane_alert_window [--rounds N] [--warm-up N] [--x11] [--no-reuse]\n");
            return 2;
        }
    }
    if (x11) {
        if (qEnvironmentVariableIsEmpty("DISPLAY")) {
            std::fprintf(stderr, "olvane_alert_window: --x11 needs DISPLAY\n");
            return 2;
        }
        qputenv("QT_QPA_PLATFORM", "xcb");
    } else {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QApplication app(argc, argv);
    app.setWindowIcon(window_icon());

    AlertWindows alerts;
    alerts.set_bell([] {});
    if (!reuse)
        alerts.set_max_kept(0);
    QWidget kept;
    kept.setWindowTitle(QStringLiteral("Plain window"));
    kept.resize(900, 610);
    std::vector<double> alert_cpu, alert_wall, plain_cpu, plain_wall, reshown_cpu, alert_open, alert_paint, alert_close,
        plain_paint;
    for (int round = 0; round < warm_up + rounds; ++round) {
        const EventRecord event = sample_event(round);
        Cycle alert{};
        Cycle plain{};
        Cycle reshown{};
        const bool ok = reshow_cycle(kept, reshown) &&
                        one_cycle(
                            [&]() -> QWidget* {
                                AlertWindow* window = alerts.show_alert(event, QStringLiteral("Morrowell Clinic"));
                                window->set_press_guard_ms(0);
                                return window;
                            },
                            alert, [&] { return alerts.kept_windows() > 0; }) &&
                        one_cycle(
                            [] {
                                auto* window = new QWidget();
                                window->setAttribute(Qt::WA_DeleteOnClose);
                                window->setWindowTitle(QStringLiteral("Plain window"));
                                window->resize(900, 610);
                                window->show();
                                return window;
                            },
                            plain);
        if (!ok) {
            std::fprintf(stderr, "olvane_alert_window: a window was not painted or not closed within 5 s\n");
            return 1;
        }
        if (round < warm_up)
            continue;
        alert_cpu.push_back(alert.cpu_ms);
        alert_wall.push_back(alert.wall_ms);
        plain_cpu.push_back(plain.cpu_ms);
        plain_wall.push_back(plain.wall_ms);
        reshown_cpu.push_back(reshown.cpu_ms);
        alert_open.push_back(alert.open_ms);
        alert_paint.push_back(alert.paint_ms);
        alert_close.push_back(alert.close_ms);
        plain_paint.push_back(plain.paint_ms);
    }
    const double alert_median = percentile(alert_cpu, 0.5);
    const double plain_median = percentile(plain_cpu, 0.5);
    std::printf(
        "{\"platform\": \"%s\", \"reuse\": %s, \"rounds\": %d, \"alert_cpu_ms\": %.3f, \"alert_cpu_p90_ms\": %.3f, "
        "\"alert_wall_ms\": %.3f, "
        "\"alert_open_ms\": %.3f, \"alert_paint_ms\": %.3f, \"alert_close_ms\": %.3f, \"plain_cpu_ms\": %.3f, "
        "\"plain_cpu_p90_ms\": %.3f, \"plain_paint_ms\": %.3f, \"plain_wall_ms\": %.3f, "
        "\"plain_reshown_cpu_ms\": %.3f, \"alert_to_plain\": %.2f}\n",
        qPrintable(QGuiApplication::platformName()), reuse ? "true" : "false", rounds, alert_median,
        percentile(alert_cpu, 0.9), percentile(alert_wall, 0.5), percentile(alert_open, 0.5),
        percentile(alert_paint, 0.5), percentile(alert_close, 0.5), plain_median, percentile(plain_cpu, 0.9),
        percentile(plain_paint, 0.5), percentile(plain_wall, 0.5), percentile(reshown_cpu, 0.5),
        plain_median > 0 ? alert_median / plain_median : 0.0);
    return 0;
}
