#pragma once

#include "ui/listener_state.h"

#include <QPlainTextEdit>
#include <QStringList>
#include <QWidget>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

class QLabel;
class QPushButton;
class QVBoxLayout;

namespace olvane {

class Dialogs;
struct EventRecord;
class SettingsHolder;

// The text the events view holds before any event and after a clear.
QString waiting_text();
// The status line for the listener states, as the pump shows it.
QString listener_status_line(const ListenerStates& states);
// True when at least one listener failed: the dot is red.
bool listener_status_failed(const ListenerStates& states);
// One monitor entry: separator, summary, raw message (cut after 4 KiB, see monitor_raw_text).
QString event_entry_text(const EventRecord& event, const QString& customer_name);
// The same for a test record while test alerts are marked: "TEST — no emergency" above the summary.
QString test_entry_text(const EventRecord& event, const QString& customer_name);
// The entry of a call an earlier run left unacknowledged: "From an earlier run, not acknowledged" above the
// summary. raw_cut: the raw message is only its start (the history holds the rest).
QString earlier_run_entry_text(const EventRecord& event, const QString& customer_name, bool raw_cut);
// The raw message as the monitor shows it: whole up to 4,096 bytes of UTF-8, else its first 4,096 bytes
// (whole characters) and "… ({N} more bytes; see History)".
QString monitor_raw_text(const QString& raw_message);

// The events view: plain text only, and a wheel that moves whole lines: three for each press of the X11
// wheel buttons, else one per notch of wheel delta (at least one).
class EventTextView : public QPlainTextEdit
{
    Q_OBJECT

public:
    explicit EventTextView(QWidget* parent = nullptr);

    // Scrolls for one wheel input: button 4 or 5, or any other button (0: none) with its wheel delta. True:
    // the input is consumed.
    bool scroll_event_text(int button, int wheel_delta);
    // Whether wheel input is taken as X11 button presses; by default where the window system is X11.
    void set_wheel_buttons(bool buttons) { wheel_buttons_ = buttons; }

protected:
    void wheelEvent(QWheelEvent* event) override;

private:
    bool wheel_buttons_;
    int button_remainder_ = 0; // wheel delta short of a whole press, from fine-grained devices
};

// The live monitor page: listener status, the three actions and the events view. GUI thread only.
class MonitorTab : public QWidget
{
    Q_OBJECT

public:
    // The view keeps the newest entries only; every event is in the history.
    static constexpr int MAX_ENTRIES = 5000;

    // settings: the customer name of each entry and whether the full test also sends e-mail. listener_states:
    // the full test runs only while UDP is ready. test_port: where the full test sends its datagram (the
    // UDP listener's port).
    MonitorTab(std::shared_ptr<const SettingsHolder> settings, Dialogs& dialogs,
               std::function<ListenerStates()> listener_states, std::function<std::uint16_t()> test_port,
               QWidget* parent = nullptr);

    void show_listener_status(const ListenerStates& states);
    // While minutes > 0 and no listener failed: the dot is amber and the status line says how long the phone
    // system has sent nothing. 0 shows the listener status again.
    void show_link_silence(int minutes);
    void display_event(const EventRecord& event);
    // The entries of several events in one change of the view, in order.
    void display_events(const std::vector<const EventRecord*>& events);
    // The same for calls an earlier run left unacknowledged, each with whether its raw message was cut,
    // followed by a line of text of its own (the count).
    void display_earlier_events(const std::vector<const EventRecord*>& events, const std::vector<bool>& raw_cut,
                                const QString& note);
    void clear_display();
    void test_system();
    // "N alerts waiting for acknowledgement" and the "Show Alerts" button beside the status line, shown
    // only while count > 0.
    void show_waiting_alerts(int count);

    // Puts the list of active alerts between the actions and the events view, sharing the height with the
    // view while it is shown.
    void set_alert_list(QWidget* list);

    QPushButton* show_alerts_button() const { return show_alerts_button_; }
    // "Silence", beside the count while it is shown; the owner of the page connects it.
    QPushButton* silence_button() const { return silence_button_; }
    // Opens the diagnostics window, which the owner of the page connects.
    QPushButton* diagnostics_button() const { return diagnostics_button_; }
    QLabel* waiting_label() const { return waiting_label_; }

    QLabel* status_dot() const { return status_dot_; }
    QLabel* status_label() const { return status_label_; }
    EventTextView* event_text() const { return event_text_; }
    int entry_count() const { return static_cast<int>(entry_blocks_.size()); }

private:
    // Appends the texts as entries, in one change of the view, keeping the newest MAX_ENTRIES.
    void append_entries(const QStringList& entries);
    void set_dot_colour(const char* colour);
    void show_status();

    std::shared_ptr<const SettingsHolder> settings_;
    Dialogs* dialogs_;
    std::function<ListenerStates()> listener_states_;
    std::function<std::uint16_t()> test_port_;
    QLabel* status_dot_ = nullptr;
    QLabel* status_label_ = nullptr;
    QString listener_line_;
    bool listener_failed_ = false;
    int silent_minutes_ = 0;
    EventTextView* event_text_ = nullptr;
    // The text blocks of each entry shown, oldest first; entries start after the waiting text's blocks.
    std::deque<int> entry_blocks_;
    int first_entry_block_ = 0;
    QLabel* waiting_label_ = nullptr;
    QPushButton* show_alerts_button_ = nullptr;
    QPushButton* silence_button_ = nullptr;
    QVBoxLayout* page_ = nullptr;
    int alert_list_index_ = 0;
    QPushButton* diagnostics_button_ = nullptr;
};

} // namespace olvane
