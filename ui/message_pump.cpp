#include "ui/message_pump.h"

#include "base/diagnostic_log.h"
#include "base/message_queue.h"
#include "ui/dialogs.h"

#include <QTimer>

#include <exception>

namespace olvane {
namespace {

const char* kind_name(const UiMessage& message)
{
    static constexpr const char* names[] = {"listener_status", "event", "email_result", "history_refresh"};
    return names[message.index()];
}

} // namespace

MessagePump::MessagePump(std::shared_ptr<MessageQueue> messages, std::function<bool()> running, Targets targets,
                         QObject* parent)
    : QObject(parent), messages_(std::move(messages)), running_(std::move(running)), targets_(std::move(targets))
{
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
    if (running_())
        QTimer::singleShot(INTERVAL_MS, this, &MessagePump::process_messages);
}

void MessagePump::drain()
{
    while (std::optional<UiMessage> message = messages_->take()) {
        try {
            handle(*message);
        } catch (const std::exception& failure) {
            DiagnosticLog::instance().error(
                QStringLiteral("UI message \"%1\" could not be handled").arg(QLatin1String(kind_name(*message))),
                QString::fromStdString(failure.what()));
        } catch (...) {
            DiagnosticLog::instance().error(
                QStringLiteral("UI message \"%1\" could not be handled").arg(QLatin1String(kind_name(*message))),
                QStringLiteral("unknown failure"));
        }
    }
}

void MessagePump::handle(const UiMessage& message)
{
    if (const auto* status = std::get_if<ListenerStatusMessage>(&message)) {
        handle_listener_status(*status);
    } else if (const auto* event = std::get_if<EventMessage>(&message)) {
        handle_event(*event);
    } else if (const auto* result = std::get_if<EmailResultMessage>(&message)) {
        if (result->success)
            targets_.dialogs->show_information(targets_.dialog_parent(), QStringLiteral("Email"), result->text);
        else
            targets_.dialogs->show_error(targets_.dialog_parent(), QStringLiteral("Email"), result->text);
    } else if (std::holds_alternative<HistoryRefreshMessage>(message)) {
        targets_.refresh_history();
    }
}

void MessagePump::handle_listener_status(const ListenerStatusMessage& message)
{
    const ListenerState state = message.success ? ListenerState::ready : ListenerState::failed;
    const QString reason = message.success ? QString() : message.text;
    if (message.protocol == QLatin1String("UDP")) {
        listener_states_.udp = state;
        listener_reasons_.udp = reason;
    } else if (message.protocol == QLatin1String("TCP")) {
        listener_states_.tcp = state;
        listener_reasons_.tcp = reason;
    } else {
        return;
    }
    targets_.show_listener_status(listener_states_);
    // A listener retries by itself; only its first failure opens a box.
    if (!message.success && message.show_box)
        targets_.dialogs->show_error(targets_.dialog_parent(), QStringLiteral("Listener Error"), message.text);
}

void MessagePump::handle_event(const EventMessage& message)
{
    targets_.display_event(message.event);
    // The alert must come even when the history cannot be read back.
    try {
        targets_.refresh_history();
    } catch (const std::exception& failure) {
        DiagnosticLog::instance().error(QStringLiteral("History list could not be refreshed"),
                                        QString::fromStdString(failure.what()));
    }
    targets_.show_alert(message.id, message.event);
}

} // namespace olvane
