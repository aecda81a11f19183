#pragma once

#include "base/ui_message.h"
#include "ui/listener_state.h"

#include <QElapsedTimer>
#include <QObject>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QTimer;
class QWidget;

namespace olvane {

class Dialogs;
class MessageQueue;

// The only path from background threads to the window: every 150 ms, on a chain of one-shot timers of the
// GUI thread, it empties the UI message queue and hands each message to the screen. Events that follow
// one another in the queue are handed over together: each gets its monitor entry, then the list is
// refreshed once for all of them, then each gets its alert, so a burst costs one list refresh per run.
// Its boxes are shown without waiting, so an alert is never held back behind one. GUI thread only.
class MessagePump : public QObject
{
    Q_OBJECT

public:
    static constexpr int INTERVAL_MS = 150;

    // Why each failed listener is failed: the text of its last failure; empty while it works.
    struct ListenerReasons
    {
        QString udp;
        QString tcp;
    };

    // What the pump shows its messages on.
    class Screen
    {
    public:
        virtual ~Screen() = default;
        virtual void show_listener_status(const ListenerStates& states, const ListenerReasons& reasons) = 0;
        // The monitor entries of events handed over together, in arrival order.
        virtual void display_events(const std::vector<EventMessage>& events) = 0;
        // The list refresh after newly stored events.
        virtual void show_new_events() = 0;
        // The whole list read again (a stored event changed).
        virtual void refresh_history() = 0;
        // The alerts of events handed over together, in arrival order.
        virtual void show_alerts(const std::vector<EventMessage>& events) = 0;
    };

    // dialog_parent: the owner of the pump's boxes (the main window).
    MessagePump(std::shared_ptr<MessageQueue> messages, std::function<bool()> running, Screen& screen, Dialogs& dialogs,
                std::function<QWidget*()> dialog_parent, QObject* parent = nullptr);

    // Arms the first run, one interval from now.
    void start();
    // One run: drains the queue, then arms the next run while the program is running.
    void process_messages();
    // Handles every queued message, in order; a failure in one handler is logged and the rest go on.
    void drain();

    const ListenerStates& listener_states() const { return listener_states_; }
    const ListenerReasons& listener_reasons() const { return listener_reasons_; }

private:
    void handle(const UiMessage& message);
    void handle_listener_status(const ListenerStatusMessage& message);
    void show_unsaved_calls(long long count);
    void present_events();
    // Gives the memory freed since the last time back to the system, if events came since.
    void return_freed_memory_after_calls();

    std::shared_ptr<MessageQueue> messages_;
    std::function<bool()> running_;
    Screen* screen_;
    Dialogs* dialogs_;
    std::function<QWidget*()> dialog_parent_;
    ListenerStates listener_states_;
    ListenerReasons listener_reasons_;
    // The box that says how many calls nothing on disk holds, while it stands.
    QString unsaved_box_;
    // The text of each listener's "Listener Error" box while it may still be waiting or on the screen.
    ListenerReasons listener_boxes_;
    // Events taken in this run and not yet presented.
    std::vector<EventMessage> events_;
    static constexpr qint64 RETURN_WHILE_FLOWING_MS = 5000;
    static constexpr int RETURN_WHEN_QUIET_MS = 1000;
    // Events presented so far, and that count when the freed memory was last given back.
    qint64 presented_ = 0;
    qint64 presented_at_return_ = 0;
    QElapsedTimer since_return_;
    // Restarted by every event presented: fires once they pause.
    QTimer* return_when_quiet_;
};

} // namespace olvane
