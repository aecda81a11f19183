#pragma once

#include "alerting/alert_tracker.h"
#include "alerting/earlier_alerts.h"
#include "ui/active_alerts.h"
#include "ui/alert_window.h"
#include "ui/alert_window_keys.h"
#include "ui/desktop_alerts.h"
#include "ui/message_pump.h"

#include <QObject>
#include <QPointer>

#include <memory>
#include <optional>
#include <set>
#include <vector>

namespace olvane {

class Dialogs;
class HistoryTab;
class MonitorTab;
class SettingsHolder;

// Where an announced event meets the operator: its monitor entry, its row in the history list and its alert,
// and the listener states beside the status line. It owns the alert windows and the tracker, which holds every
// call not yet acknowledged (open or waiting). GUI thread only.
class EventScreen : public QObject, public MessagePump::Screen, public EarlierAlerts::Screen
{
    Q_OBJECT

public:
    // database_file: where acknowledgements are recorded; hooks: the tracker's clock and bell (the bell of the
    // windows and of waiting calls too, with the alarm beside each); max_open: the cap on open alert windows.
    EventScreen(MonitorTab& monitor, HistoryTab& history, std::shared_ptr<const SettingsHolder> settings,
                QString database_file, const AlertTrackerHooks& hooks = {},
                int max_open = AlertWindows::MAX_OPEN_ALERTS, QObject* parent = nullptr);
    Q_DISABLE_COPY_MOVE(EventScreen)
    // The list goes first: it reads the tracker as long as it lives.
    ~EventScreen() override;

    void show_listener_status(const ListenerStates& states, const MessagePump::ListenerReasons& reasons) override;
    void display_events(const std::vector<EventMessage>& events) override;
    void show_new_events() override;
    void refresh_history() override;
    void show_alerts(const std::vector<EventMessage>& events) override;
    // As show_alerts; returns the key the tracker follows each call by, in the same order.
    std::vector<quint64> show_alerts_followed(const std::vector<EventMessage>& events);
    // The alert of one event on its own.
    void show_alert(std::optional<qint64> event_id, const EventRecord& event);
    // Calls an earlier run left unacknowledged, newest first: marked in their monitor entries and windows,
    // shown as live alerts are (the waiting list beyond the cap), with one bell for all of them and the note
    // (their count) after their entries. raw_cut: whose raw message is only its start.
    // As reopen_alerts; returns the key the tracker follows each call by, in the order of calls.
    std::vector<quint64> reopen_alerts_followed(const std::vector<EventRecord>& calls, const std::vector<bool>& raw_cut,
                                                const QString& note);
    void reopen_alerts(const std::vector<EventRecord>& calls, const std::vector<bool>& raw_cut,
                       const QString& note) override;
    // Closes every alert window and forgets every call without acknowledging any (the program closes).
    void close_all();
    // Puts the list of active alerts on the monitor page, shown while its option is on; dialogs asks before
    // several are acknowledged at once.
    ActiveAlerts* add_alert_list(Dialogs& dialogs);
    // Acknowledges the calls of keys as the list does: their windows close, and those waiting leave the
    // waiting list unopened.
    void acknowledge_from_list(const std::vector<quint64>& keys);

    AlertWindows& alert_windows() { return alerts_; }
    AlertTracker& tracker() { return tracker_; }
    // The window of each call that has one.
    AlertWindowKeys& window_keys() { return window_keys_; }
    // Brings every open alert window to the front.
    void show_all();
    // Null until add_alert_list.
    ActiveAlerts* alert_list() const { return alert_list_.data(); }
    DesktopAlerts& desktop_alerts() { return desktop_; }
    // Brings the alert of key to the front (a click on its desktop notification); every open alert when the
    // call has no window.
    void raise_alert(quint64 key);

private:
    // Follows the window of key, marked when its call is from an earlier run.
    void window_opened(quint64 key, AlertWindow* window);
    // With the list on, the window that holds it comes to the front as calls arrive and stays on top of other
    // windows while any is unacknowledged.
    bool list_mode() const;
    void bring_list_forward();
    void keep_list_on_top();

    QPointer<MonitorTab> monitor_;
    QPointer<HistoryTab> history_;
    std::shared_ptr<const SettingsHolder> settings_;
    AlertWindows alerts_;
    AlertTracker tracker_;
    AlertWindowKeys window_keys_;
    QPointer<ActiveAlerts> alert_list_;
    // The calls from an earlier run, until their window opens.
    std::set<quint64> earlier_calls_;
    DesktopAlerts desktop_;
    // The window of the list was made to stay on top here, and is put back when no call is left.
    QPointer<QWidget> kept_on_top_;
};

} // namespace olvane
