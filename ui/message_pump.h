#pragma once

#include "base/ui_message.h"
#include "ui/listener_state.h"

#include <QObject>

#include <functional>
#include <memory>
#include <optional>

class QWidget;

namespace olvane {

class Dialogs;
class MessageQueue;

// The only path from background threads to the window: every 150 ms, on a chain of one-shot timers of the
// GUI thread, it empties the UI message queue and hands each message to the window. Its boxes are shown
// without waiting, so an alert is never held back behind one. GUI thread only.
class MessagePump : public QObject
{
    Q_OBJECT

public:
    static constexpr int INTERVAL_MS = 150;

    struct Targets
    {
        std::function<void(const ListenerStates&)> show_listener_status;
        std::function<void(const EventRecord&)> display_event;
        std::function<void()> refresh_history;
        std::function<void(std::optional<qint64> event_id, const EventRecord& event)> show_alert;
        Dialogs* dialogs = nullptr;
        // The owner of the pump's boxes (the main window).
        std::function<QWidget*()> dialog_parent;
    };

    MessagePump(std::shared_ptr<MessageQueue> messages, std::function<bool()> running, Targets targets,
                QObject* parent = nullptr);

    // Arms the first run, one interval from now.
    void start();
    // One run: drains the queue, then arms the next run while the program is running.
    void process_messages();
    // Handles every queued message, in order; a failure in one handler is logged and the rest go on.
    void drain();

    const ListenerStates& listener_states() const { return listener_states_; }
    // Why each failed listener is failed: the text of its last failure; empty while it works.
    struct ListenerReasons
    {
        QString udp;
        QString tcp;
    };
    const ListenerReasons& listener_reasons() const { return listener_reasons_; }

private:
    void handle(const UiMessage& message);
    void handle_listener_status(const ListenerStatusMessage& message);
    void handle_event(const EventMessage& message);

    std::shared_ptr<MessageQueue> messages_;
    std::function<bool()> running_;
    Targets targets_;
    ListenerStates listener_states_;
    ListenerReasons listener_reasons_;
};

} // namespace olvane
