#pragma once

#include "ui/app_services.h"

#include <QPlainTextEdit>
#include <QWidget>

#include <cstdint>
#include <functional>

class QLabel;
class QPushButton;

namespace olvane {

struct EventRecord;

// The text the events view holds before any event and after a clear.
QString waiting_text();
// The status line for the listener states, as the pump shows it.
QString listener_status_line(const ListenerStates& states);
// True when at least one listener failed: the dot is red.
bool listener_status_failed(const ListenerStates& states);
// One monitor entry: separator, summary, raw message.
QString event_entry_text(const EventRecord& event, const QString& customer_name);

// The events view: plain text only, and a wheel that moves whole lines (one per notch, at least one).
class EventTextView : public QPlainTextEdit
{
    Q_OBJECT

public:
    explicit EventTextView(QWidget* parent = nullptr);

    // Scrolls for one wheel input; true: the input is consumed.
    bool scroll_event_text(int wheel_delta);

protected:
    void wheelEvent(QWheelEvent* event) override;
};

// The live monitor page: listener status, the three actions and the events view. GUI thread only.
class MonitorTab : public QWidget
{
    Q_OBJECT

public:
    // test_port: where the full test sends its datagram (the UDP listener's port).
    MonitorTab(const AppServices& services, std::function<std::uint16_t()> test_port, QWidget* parent = nullptr);

    void show_listener_status(const ListenerStates& states);
    void display_event(const EventRecord& event);
    void clear_display();
    void test_system();
    // "N alerts waiting for acknowledgement" and the "Show Alerts" button beside the status line, shown
    // only while count > 0.
    void show_waiting_alerts(int count);

    QPushButton* show_alerts_button() const { return show_alerts_button_; }
    QLabel* waiting_label() const { return waiting_label_; }

    QLabel* status_dot() const { return status_dot_; }
    QLabel* status_label() const { return status_label_; }
    EventTextView* event_text() const { return event_text_; }

private:
    void set_dot_colour(const char* colour);

    AppServices services_;
    std::function<std::uint16_t()> test_port_;
    QLabel* status_dot_ = nullptr;
    QLabel* status_label_ = nullptr;
    EventTextView* event_text_ = nullptr;
    QLabel* waiting_label_ = nullptr;
    QPushButton* show_alerts_button_ = nullptr;
};

} // namespace olvane
