#include "ui/message_pump.h"

#include "base/diagnostic_log.h"
#include "base/message_queue.h"
#include "platform/heap_tuning.h"
#include "ui/dialogs.h"

#include <QTimer>

#include <exception>

namespace olvane {
namespace {

// Past this many, the events taken so far are presented before more are taken, so the first alert of a
// long burst does not wait for the monitor entries of all the others.
constexpr std::size_t MAX_EVENTS_TOGETHER = 500;

const char* kind_name(const UiMessage& message)
{
    static constexpr const char* names[] = {"listener_status", "event", "email_result", "history_refresh",
                                            "unsaved_calls"};
    return names[message.index()];
}

template <typename Action> void guarded(const char* kind, Action action)
{
    try {
        action();
    } catch (const std::exception& failure) {
        DiagnosticLog::instance().error(
            QStringLiteral("UI message \"%1\" could not be handled").arg(QLatin1String(kind)),
            QString::fromStdString(failure.what()));
    } catch (...) {
        DiagnosticLog::instance().error(
            QStringLiteral("UI message \"%1\" could not be handled").arg(QLatin1String(kind)),
            QStringLiteral("unknown failure"));
    }
}

} // namespace

MessagePump::MessagePump(std::shared_ptr<MessageQueue> messages, std::function<bool()> running, Screen& screen,
                         Dialogs& dialogs, std::function<QWidget*()> dialog_parent, QObject* parent)
    : QObject(parent), messages_(std::move(messages)), running_(std::move(running)), screen_(&screen),
      dialogs_(&dialogs), dialog_parent_(std::move(dialog_parent)), return_when_quiet_(new QTimer(this))
{
    return_when_quiet_->setSingleShot(true);
    return_when_quiet_->setInterval(RETURN_WHEN_QUIET_MS);
    connect(return_when_quiet_, &QTimer::timeout, this, &MessagePump::return_freed_memory_after_calls);
}

void MessagePump::start()
{
    QTimer::singleShot(INTERVAL_MS, this, &MessagePump::process_messages);
}

void MessagePump::process_messages()
{
    // After close the window is gone; a run then must touch nothing.
    if (!running_())
        return;
    drain();
    // While calls keep coming, the memory they freed goes back every few seconds (a few milliseconds each time);
    // once they pause, a second later.
    if (since_return_.isValid() && since_return_.elapsed() >= RETURN_WHILE_FLOWING_MS)
        return_freed_memory_after_calls();
    if (running_())
        QTimer::singleShot(INTERVAL_MS, this, &MessagePump::process_messages);
}

void MessagePump::drain()
{
    // Refreshes back to back read the same history: one does for all (e-mail outcomes of a burst).
    bool refresh_due = false;
    // Only the last count of a run matters: a burst must not open a box per call.
    std::optional<long long> unsaved_calls;
    const auto refresh = [&] {
        if (refresh_due) {
            refresh_due = false;
            guarded("history_refresh", [&] { screen_->refresh_history(); });
        }
    };
    while (std::optional<UiMessage> message = messages_->take()) {
        if (auto* event = std::get_if<EventMessage>(&*message)) {
            refresh();
            events_.push_back(std::move(*event));
            if (events_.size() >= MAX_EVENTS_TOGETHER)
                present_events();
            continue;
        }
        // Whatever came before this message is on screen before it is handled.
        present_events();
        if (std::holds_alternative<HistoryRefreshMessage>(*message)) {
            refresh_due = true;
            continue;
        }
        if (const auto* unsaved = std::get_if<UnsavedCallsMessage>(&*message)) {
            unsaved_calls = unsaved->count;
            continue;
        }
        refresh();
        guarded(kind_name(*message), [&] { handle(*message); });
    }
    present_events();
    refresh();
    if (unsaved_calls)
        guarded("unsaved_calls", [&] { show_unsaved_calls(*unsaved_calls); });
}

void MessagePump::show_unsaved_calls(long long count)
{
    const QString title = QStringLiteral("History Error");
    const QString text =
        count > 0 ? QStringLiteral("%1 emergency calls are not saved on disk: the history, the journal and the log "
                                   "cannot be written")
                        .arg(count)
                  : QString();
    if (text == unsaved_box_)
        return;
    if (!unsaved_box_.isEmpty())
        dialogs_->withdraw(title, unsaved_box_);
    unsaved_box_ = text;
    if (!text.isEmpty())
        dialogs_->show_error(dialog_parent_(), title, text);
}

void MessagePump::return_freed_memory_after_calls()
{
    if (presented_ == presented_at_return_)
        return;
    return_freed_memory();
    presented_at_return_ = presented_;
    since_return_.start();
}

void MessagePump::present_events()
{
    if (events_.empty())
        return;
    const std::vector<EventMessage> events = std::move(events_);
    events_.clear();
    presented_ += static_cast<qint64>(events.size());
    if (!since_return_.isValid())
        since_return_.start();
    return_when_quiet_->start();
    guarded("event", [&] { screen_->display_events(events); });
    // The alerts must come even when the history cannot be read back.
    try {
        screen_->show_new_events();
    } catch (const std::exception& failure) {
        DiagnosticLog::instance().error(QStringLiteral("History list could not be refreshed"),
                                        QString::fromStdString(failure.what()));
    }
    // One batch of windows: a failure here says how many calls it may have left without a window.
    try {
        screen_->show_alerts(events);
    } catch (const std::exception& failure) {
        DiagnosticLog::instance().error(
            QStringLiteral("Alerts of %1 emergency events could not all be shown").arg(events.size()),
            QString::fromStdString(failure.what()));
    } catch (...) {
        DiagnosticLog::instance().error(
            QStringLiteral("Alerts of %1 emergency events could not all be shown").arg(events.size()),
            QStringLiteral("unknown failure"));
    }
}

void MessagePump::handle(const UiMessage& message)
{
    if (const auto* status = std::get_if<ListenerStatusMessage>(&message)) {
        handle_listener_status(*status);
    } else if (const auto* result = std::get_if<EmailResultMessage>(&message)) {
        if (result->success)
            dialogs_->show_information(dialog_parent_(), QStringLiteral("Email"), result->text);
        else
            dialogs_->show_error(dialog_parent_(), QStringLiteral("Email"), result->text);
    }
}

void MessagePump::handle_listener_status(const ListenerStatusMessage& message)
{
    const ListenerState state = message.success ? ListenerState::ready : ListenerState::failed;
    const QString reason = message.success ? QString() : message.text;
    QString* box = nullptr;
    if (message.protocol == QLatin1String("UDP")) {
        listener_states_.udp = state;
        listener_reasons_.udp = reason;
        box = &listener_boxes_.udp;
    } else if (message.protocol == QLatin1String("TCP")) {
        listener_states_.tcp = state;
        listener_reasons_.tcp = reason;
        box = &listener_boxes_.tcp;
    } else {
        return;
    }
    screen_->show_listener_status(listener_states_, listener_reasons_);
    const QString title = QStringLiteral("Listener Error");
    if (message.success) {
        // A failure the listener has since recovered from is no longer for the operator to read.
        if (!box->isEmpty())
            dialogs_->withdraw(title, *box);
        box->clear();
    } else if (message.show_box) {
        // A listener retries by itself; only its first failure opens a box.
        dialogs_->show_error(dialog_parent_(), title, message.text);
        *box = message.text;
    }
}

} // namespace olvane
