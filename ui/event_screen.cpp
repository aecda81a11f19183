#include "ui/event_screen.h"

#include "notify/notification_settings.h"
#include "ui/active_alerts.h"
#include "ui/history_tab.h"
#include "ui/monitor_tab.h"

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QStringList>
#include <QWindow>

namespace olvane {
namespace {

// Publishes the unacknowledged count once for calls that arrive together, also when one of them fails.
class HeldCount
{
public:
    explicit HeldCount(AlertTracker& tracker) : tracker_(tracker) { tracker_.hold_count(true); }
    ~HeldCount() { tracker_.hold_count(false); }
    Q_DISABLE_COPY_MOVE(HeldCount)

private:
    AlertTracker& tracker_;
};

// The bell (the system's unless the hooks bring another) with the alarm sound beside it, where there is one.
AlertTrackerHooks with_alarm(AlertTrackerHooks hooks)
{
    if (!hooks.alarm) {
        if (!hooks.ring)
            hooks.ring = [] { QApplication::beep(); };
        return hooks;
    }
    std::function<void()> bell = hooks.ring ? std::move(hooks.ring) : [] { QApplication::beep(); };
    hooks.ring = [bell = std::move(bell), alarm = hooks.alarm] {
        bell();
        alarm();
    };
    return hooks;
}

// Whether the followed call of key is to be marked as a test.
bool test_call(const AlertTracker& tracker, quint64 key)
{
    const auto found = tracker.alerts().find(key);
    return found != tracker.alerts().end() && found->second.test;
}

} // namespace

EventScreen::EventScreen(MonitorTab& monitor, HistoryTab& history, std::shared_ptr<const SettingsHolder> settings,
                         QString database_file, const AlertTrackerHooks& hooks, int max_open, QObject* parent)
    : QObject(parent), monitor_(&monitor), history_(&history), settings_(std::move(settings)), alerts_(max_open),
      tracker_(settings_, std::move(database_file), with_alarm(hooks)), window_keys_(tracker_), desktop_(settings_)
{
    if (hooks.ring || hooks.alarm)
        alerts_.set_bell(with_alarm(hooks).ring);
    AlertWindows::WaitingHooks waiting;
    waiting.opened = [this](quint64 key, AlertWindow* window) { window_opened(key, window); };
    waiting.unlisted = [this](quint64 key) {
        earlier_calls_.erase(key);
        tracker_.unlisted(key);
    };
    waiting.unlisted_seen = [this] { tracker_.unlisted_seen(); };
    // Its earlier-run mark goes back to waiting with the call, for the window it gets again; the test mark stays
    // with the call itself.
    waiting.withdrawn = [this](quint64 key, AlertWindow* window) {
        if (window && window->marked_earlier_run())
            earlier_calls_.insert(key);
        window_keys_.withdraw(key);
    };
    alerts_.set_waiting_hooks(std::move(waiting));
    alerts_.set_list_mode([this] { return list_mode(); });
    connect(&tracker_, &AlertTracker::unacknowledged_changed, this, &EventScreen::keep_list_on_top);
    alerts_.set_large_text([this] { return settings_->current()->alerting.large_alert_text; });
    connect(&tracker_, &AlertTracker::waiting_count_changed, &monitor, &MonitorTab::show_waiting_alerts);
    connect(monitor.show_alerts_button(), &QPushButton::clicked, this, &EventScreen::show_all);
    connect(monitor.silence_button(), &QPushButton::clicked, &tracker_, &AlertTracker::silence);
    connect(&tracker_, &AlertTracker::silence_changed, &monitor,
            [this] { show_silence_state(monitor_->silence_button(), tracker_.silence_left_ms()); });
    connect(&tracker_, &AlertTracker::acknowledged, &desktop_, &DesktopAlerts::call_ended);
    connect(&desktop_, &DesktopAlerts::clicked, this, &EventScreen::raise_alert);
}

// The body runs before the members are destroyed, so tracker_ still exists here. If the monitor,
// the list's parent, went first, it took the list along; the pointer is then null and delete does
// nothing.
EventScreen::~EventScreen()
{
    delete alert_list_.data();
}

void EventScreen::show_listener_status(const ListenerStates& states, const MessagePump::ListenerReasons& reasons)
{
    if (!monitor_)
        return;
    monitor_->show_listener_status(states);
    // Why the dot is red, for the operator who points at it.
    QStringList why;
    if (states.udp == ListenerState::failed && !reasons.udp.isEmpty())
        why << QStringLiteral("UDP: ") + reasons.udp;
    if (states.tcp == ListenerState::failed && !reasons.tcp.isEmpty())
        why << QStringLiteral("TCP: ") + reasons.tcp;
    // With no failed listener the list is empty, and the empty tooltip clears the reason shown
    // before.
    monitor_->status_dot()->setToolTip(why.join(QStringLiteral("\n\n")));
    monitor_->status_label()->setToolTip(why.join(QStringLiteral("\n\n")));
}

void EventScreen::display_events(const std::vector<EventMessage>& events)
{
    if (!monitor_)
        return;
    std::vector<const EventRecord*> records;
    records.reserve(events.size());
    for (const EventMessage& message : events)
        records.push_back(&message.event);
    monitor_->display_events(records);
}

void EventScreen::show_new_events()
{
    if (history_)
        history_->show_new_events();
}

void EventScreen::refresh_history()
{
    if (history_)
        history_->refresh_history();
}

void EventScreen::show_alerts(const std::vector<EventMessage>& events)
{
    show_alerts_followed(events);
}

std::vector<quint64> EventScreen::show_alerts_followed(const std::vector<EventMessage>& events)
{
    HeldCount held(tracker_);
    std::vector<AlertWindows::Arrival> arrivals;
    arrivals.reserve(events.size());
    for (const EventMessage& message : events) {
        const quint64 key = tracker_.alert_opened(message.id, message.event);
        arrivals.push_back({&message.event, message.id, key, false, test_call(tracker_, key)});
    }
    bring_list_forward();
    const std::vector<AlertWindow*> windows = alerts_.show_alerts(arrivals, settings_->customer_name());
    for (std::size_t i = 0; i < windows.size(); ++i)
        window_opened(arrivals[i].key, windows[i]);
    // After the windows: the notification is a second way to the alert, never the first.
    std::vector<quint64> keys;
    keys.reserve(arrivals.size());
    for (std::size_t i = 0; i < arrivals.size(); ++i) {
        desktop_.call_arrived(arrivals[i].key, events[i].event, settings_->customer_name());
        keys.push_back(arrivals[i].key);
    }
    return keys;
}

void EventScreen::raise_alert(quint64 key)
{
    const auto found = tracker_.alerts().find(key);
    AlertWindow* window = found == tracker_.alerts().end() ? nullptr : window_keys_.window(key);
    if (!window) {
        show_all();
        return;
    }
    bring_to_front(*window);
}

void EventScreen::show_all()
{
    window_keys_.show_all();
}

void EventScreen::reopen_alerts(const std::vector<EventRecord>& calls, const std::vector<bool>& raw_cut,
                                const QString& note)
{
    reopen_alerts_followed(calls, raw_cut, note);
}

std::vector<quint64> EventScreen::reopen_alerts_followed(const std::vector<EventRecord>& calls,
                                                         const std::vector<bool>& raw_cut, const QString& note)
{
    if (monitor_) {
        std::vector<const EventRecord*> records;
        records.reserve(calls.size());
        for (const EventRecord& call : calls)
            records.push_back(&call);
        monitor_->display_earlier_events(records, raw_cut, note);
    }
    if (calls.empty())
        return {};
    HeldCount held(tracker_);
    std::vector<AlertWindows::Arrival> arrivals;
    arrivals.reserve(calls.size());
    // Oldest first, as live calls arrive: the newest ends in front and at the top of the waiting list.
    for (auto call = calls.rbegin(); call != calls.rend(); ++call) {
        const quint64 key = tracker_.alert_opened(call->id, *call, true);
        arrivals.push_back({&*call, call->id, key, true, test_call(tracker_, key)});
        earlier_calls_.insert(arrivals.back().key);
    }
    bring_list_forward();
    const std::vector<AlertWindow*> windows = alerts_.show_alerts(arrivals, settings_->customer_name(), false);
    for (std::size_t i = 0; i < windows.size(); ++i)
        window_opened(arrivals[i].key, windows[i]);
    alerts_.ring_bell();
    std::vector<quint64> keys;
    keys.reserve(arrivals.size());
    for (auto arrival = arrivals.rbegin(); arrival != arrivals.rend(); ++arrival)
        keys.push_back(arrival->key);
    return keys;
}

void EventScreen::window_opened(quint64 key, AlertWindow* window)
{
    if (window && earlier_calls_.erase(key) > 0)
        window->mark_earlier_run();
    window_keys_.follow(key, window);
}

void EventScreen::show_alert(std::optional<qint64> event_id, const EventRecord& event)
{
    show_alerts({EventMessage{event_id, event}});
}

ActiveAlerts* EventScreen::add_alert_list(Dialogs& dialogs)
{
    if (alert_list_ || !monitor_)
        return alert_list_.data();
    alert_list_ = new ActiveAlerts(tracker_, settings_, dialogs, monitor_);
    monitor_->set_alert_list(alert_list_);
    connect(alert_list_, &ActiveAlerts::acknowledge_requested, this, &EventScreen::acknowledge_from_list);
    connect(alert_list_, &ActiveAlerts::shown_changed, this, [this] {
        alerts_.apply_list_mode();
        keep_list_on_top();
        if (list_mode() && tracker_.unacknowledged_count() > 0)
            bring_list_forward();
    });
    alerts_.apply_list_mode();
    keep_list_on_top();
    return alert_list_.data();
}

bool EventScreen::list_mode() const
{
    return alert_list_ && monitor_ && settings_->current()->alerting.alert_list;
}

void EventScreen::bring_list_forward()
{
    if (!list_mode())
        return;
    QWidget* window = monitor_->window();
    // A window the program has not shown yet, or hidden on purpose, stays as it is.
    if (!window->isVisible())
        return;
    if (window->isMinimized())
        window->setWindowState(window->windowState() & ~Qt::WindowMinimized);
    // In front, without taking the keyboard from where the operator types.
    window->raise();
}

void EventScreen::keep_list_on_top()
{
    const bool wanted = list_mode() && tracker_.unacknowledged_count() > 0;
    QWidget* window = wanted ? monitor_->window() : kept_on_top_.data();
    if (!window || window->windowFlags().testFlag(Qt::WindowStaysOnTopHint) == wanted)
        return;
    kept_on_top_ = wanted ? window : nullptr;
    const Qt::WindowFlags flags = window->windowFlags() ^ Qt::WindowStaysOnTopHint;
    if (QWindow* handle = window->windowHandle()) {
        // Told to the window system directly: setting the widget's flags would make a new native window, hidden
        // until shown again, and lose its place and the keyboard.
        window->overrideWindowFlags(flags);
        handle->setFlags(flags);
    } else {
        // Not made yet: it is made with the flag.
        window->setWindowFlags(flags);
    }
}

void EventScreen::acknowledge_from_list(const std::vector<quint64>& keys)
{
    std::vector<QPointer<AlertWindow>> windows;
    std::set<quint64> waiting;
    qint64 unlisted = 0;
    for (const quint64 key : keys) {
        const auto found = tracker_.alerts().find(key);
        if (found == tracker_.alerts().end())
            continue;
        if (AlertWindow* window = window_keys_.window(key))
            windows.push_back(window);
        else if (found->second.unlisted)
            ++unlisted;
        else if (!found->second.had_window)
            waiting.insert(key);
    }
    {
        HeldCount held(tracker_);
        // Recorded as acknowledged in the list first, so the windows closing below are not taken for a second
        // acknowledgement by their own button or title bar.
        tracker_.acknowledge_from_list(keys);
        alerts_.remove_waiting(waiting);
        alerts_.forget_unlisted(unlisted);
    }
    // Each closing makes room for the oldest waiting call, as ACKNOWLEDGE in the window does.
    for (const QPointer<AlertWindow>& window : windows) {
        if (window)
            window->close();
    }
}

void EventScreen::close_all()
{
    earlier_calls_.clear();
    desktop_.withdraw_all();
    window_keys_.forget_all();
    tracker_.forget_all();
    alerts_.close_all();
}

} // namespace olvane
