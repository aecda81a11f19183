/*
 * Connects the screen to the service through a ConsoleClient. attach waits briefly for a greeting
 * and hands over the client; from then on each greeting goes to take_hello, which matches the
 * service's calls with those on screen, and later calls go to show_calls. Two maps that must
 * change together link the screen's keys to the service's. Acknowledgements pass both ways through
 * them: take_ack closes a call here, acknowledged_here tells the service or keeps the call for the
 * next greeting. When the connection goes, lost opens the red window and rings until take_hello
 * runs again.
 */
#include "ui/service_console.h"

#include "base/diagnostic_log.h"
#include "history/alert_acknowledgements.h"
#include "ui/event_screen.h"
#include "ui/screen_fit.h"
#include "ui/style.h"

#include <QAccessible>
#include <QCloseEvent>
#include <QDateTime>
#include <QEventLoop>
#include <QLabel>
#include <QShowEvent>
#include <QVBoxLayout>

#include <set>

namespace olvane {
namespace {

// Any other word, including the empty one of a status not yet received, counts as not yet known
// rather than as failed.
ListenerState state_of(const QString& word)
{
    if (word == QLatin1String("ready"))
        return ListenerState::ready;
    if (word == QLatin1String("failed"))
        return ListenerState::failed;
    return ListenerState::not_yet_known;
}

QString local_time(qint64 ms)
{
    // With AP in the format, hh counts twelve hours: 15:04:05 is written as 03:04:05 with the
    // afternoon mark.
    return QDateTime::fromMSecsSinceEpoch(ms).toString(QStringLiteral("yyyy-MM-dd hh:mm:ss AP"));
}

} // namespace

ServiceDownWindow::ServiceDownWindow(QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowCloseButtonHint | Qt::WindowStaysOnTopHint)
{
    setAttribute(Qt::WA_ShowWithoutActivating);
    setObjectName(QStringLiteral("service_down_window"));
    setWindowTitle(QStringLiteral("OLVANE SERVICE NOT RUNNING"));
    setMinimumWidth(560);
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, QColor(QLatin1String(ALERT_RED)));
    palette.setColor(QPalette::WindowText, Qt::white);
    setPalette(palette);
    setAutoFillBackground(true);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(22, 18, 22, 18);
    layout->setSpacing(14);
    message_ = new QLabel(QString::fromUtf8(TEXT), this);
    message_->setObjectName(QStringLiteral("service_down_message"));
    message_->setTextFormat(Qt::PlainText);
    message_->setFont(ui_font(18, true));
    message_->setWordWrap(true);
    message_->setAlignment(Qt::AlignCenter);
    layout->addWidget(message_, 1);
    reason_ = new QLabel(this);
    reason_->setObjectName(QStringLiteral("service_down_reason"));
    reason_->setTextFormat(Qt::PlainText);
    reason_->setFont(ui_font(10));
    reason_->setWordWrap(true);
    reason_->setAlignment(Qt::AlignCenter);
    layout->addWidget(reason_);
    setAccessibleName(windowTitle());
    setAccessibleDescription(message_->text());
}

void ServiceDownWindow::show_reason(const QString& reason)
{
    // Reasons come as fragments in lower case: "no greeting" is shown as "No greeting." followed
    // by the sentence on trying again.
    const QString sentence = reason.left(1).toUpper() + reason.mid(1);
    reason_->setText(QStringLiteral("%1. Trying to reach it again every second.").arg(sentence));
}

void ServiceDownWindow::closeEvent(QCloseEvent* event)
{
    // It goes when the service is back, not before.
    event->ignore();
}

void ServiceDownWindow::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // A spontaneous show event comes from the window system, for instance when the window is
    // restored; placing and announcing are done only when the program itself shows it.
    if (!event->spontaneous()) {
        keep_on_screen_after_showing(this);
        QAccessibleEvent opened(this, QAccessible::Alert);
        QAccessible::updateAccessibility(&opened);
    }
}

// The wait ends on a greeting, on a refusal by whatever holds the channel, or at the deadline. The
// caller gets a client in the first two cases and null in the last, so a client that is returned
// is not necessarily attached.
std::unique_ptr<ConsoleClient> ServiceConsole::attach(const QString& socket, int wait_ms)
{
    ConsoleClientOptions options;
    options.socket_name = socket;
    options.hello_wait_ms = wait_ms;
    auto client = std::make_unique<ConsoleClient>(options);
    QEventLoop loop;
    std::optional<QString> failure;
    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);
    QObject::connect(client.get(), &ConsoleClient::attached, &loop, &QEventLoop::quit);
    // Other failures are only noted and leave the loop running, so that a later try can still
    // succeed before the deadline.
    QObject::connect(client.get(), &ConsoleClient::attach_failed, &loop,
                     [&failure, &loop, &client](const QString& why) {
                         failure = why;
                         if (client->server_refused())
                             loop.quit();
                     });
    deadline.start(wait_ms);
    // start() may report before it returns, when a quit() would be lost because the loop is not
    // running yet. That is why the state is tested before exec(); a failure already noted by then
    // skips the wait.
    client->start();
    // The window is not built yet; the loop only waits for the greeting.
    if (!client->is_attached() && !failure)
        loop.exec();
    // The client may outlive this function, while the handler above refers to its local variables;
    // the connections have to go before the client is handed on.
    client->disconnect(&loop);
    if (client->is_attached())
        return client;
    if (client->server_refused()) {
        // Something other than the service holds its channel: this desk does not take the calls in the
        // service's place, it shows that none come and keeps trying to reach the service.
        DiagnosticLog::instance().warning(
            QStringLiteral("The Olvane service's channel %1 is held by another program (%2); not listening here")
                .arg(socket, client->last_failure()));
        return client;
    }
    client->stop();
    DiagnosticLog::instance().warning(QStringLiteral("The Olvane service at %1 did not answer (%2); listening here")
                                          .arg(socket, failure.value_or(QStringLiteral("no greeting"))));
    return nullptr;
}

ServiceConsole::ServiceConsole(EventScreen& screen, std::unique_ptr<ConsoleClient> client, ServiceConsoleHooks hooks,
                               QObject* parent)
    : QObject(parent), screen_(screen), client_(std::move(client)), hooks_(std::move(hooks))
{
    connect(client_.get(), &ConsoleClient::attached, this, &ServiceConsole::take_hello);
    connect(client_.get(), &ConsoleClient::call, this, [this](const ConsoleCall& call) { show_calls({call}); });
    connect(client_.get(), &ConsoleClient::acknowledged, this, &ServiceConsole::take_ack);
    connect(client_.get(), &ConsoleClient::status_changed, this, &ServiceConsole::take_status);
    connect(client_.get(), &ConsoleClient::detached, this, &ServiceConsole::lost);
    connect(&screen_.tracker(), &AlertTracker::acknowledged, this, &ServiceConsole::acknowledged_here);
    connect(&screen_.tracker(), &AlertTracker::unacknowledged_changed, this, &ServiceConsole::note_windows);
    ring_again_.setInterval(hooks_.ring_interval_ms);
    connect(&ring_again_, &QTimer::timeout, this, [this] {
        if (hooks_.ring)
            hooks_.ring();
    });
    // A client from attach may have been greeted before these connections existed, so its signal
    // is past and the stored greeting is taken by hand. Otherwise the console starts in the same
    // state as after a lost connection.
    if (client_->is_attached())
        take_hello(client_->hello());
    else
        lost(client_->last_failure().isEmpty() ? QStringLiteral("the service is not attached")
                                               : client_->last_failure());
    client_->start();
}

ServiceConsole::~ServiceConsole()
{
    client_->stop();
    // The window has no parent to delete it. The QPointer gives null when there is none, and
    // deleting null does nothing.
    delete down_.data();
}

ListenerStates ServiceConsole::listener_states() const
{
    // The last status says nothing about a service that cannot be reached, so detached gives the
    // default states.
    if (!attached())
        return {};
    return {state_of(status_.udp), state_of(status_.tcp)};
}

QString ServiceConsole::diagnostics_line() const
{
    if (attached())
        return QStringLiteral("Service: running since ") + local_time(started_ms_);
    return QStringLiteral("Service: not running; trying to attach to %1 every second").arg(client_->socket_name());
}

void ServiceConsole::take_hello(const ConsoleHello& hello)
{
    ring_again_.stop();
    if (ServiceDownWindow* window = down_.data()) {
        // hide() sends no close event, so the window's refusal to close does not stop it. Clearing
        // the pointer lets lost open a new window even before the old one is deleted.
        window->hide();
        window->deleteLater();
        down_.clear();
    }
    // Must be compared before started_ms_ is overwritten on the next line; the start time is what
    // tells one run of the service from another.
    const bool same_run = hello.started_ms == started_ms_;
    started_ms_ = hello.started_ms;
    DiagnosticLog::instance().info(QStringLiteral("Attached to the Olvane service (running since %1; unacknowledged "
                                                  "calls: %2)")
                                       .arg(local_time(hello.started_ms))
                                       .arg(hello.calls.size()));
    // Keys count only within one run; across runs the event id decides. Key 7 with id 40 matches
    // key 2 with id 40 after a restart, but not a new key 7 with id 55. Without an id on both
    // sides, calls of different runs do not match.
    const auto same_call = [same_run](const Followed& followed, const ConsoleCall& call) {
        return (same_run && followed.service_key == call.key) ||
               (followed.event_id && call.event_id && *followed.event_id == *call.event_id);
    };
    // Marks each call of the greeting that is already accounted for, so that it is matched once
    // and only the rest are shown as new.
    std::vector<bool> taken(hello.calls.size(), false);
    // Acknowledged here while the service could not be told.
    for (const Followed& unsent : unsent_acks_) {
        for (std::size_t k = 0; k < hello.calls.size(); ++k) {
            if (!taken[k] && same_call(unsent, hello.calls[k])) {
                taken[k] = true;
                client_->acknowledge(hello.calls[k].key, QString::fromUtf8(ENDED_BY_BUTTON));
            }
        }
    }
    unsent_acks_.clear();
    // Calls shown before: kept while the service still holds them, closed when another console acknowledged
    // them meanwhile. A service that started again may not know a call any more (never stored, or not read
    // back): it stays here until acknowledged here, rather than vanish unseen.
    by_service_key_.clear();
    // Collected first and closed after the loop, because close_quietly erases from followed_,
    // which the loop is still walking.
    std::vector<quint64> gone;
    // If keys 2 and 3 are followed and the same run greets with 3, 4 and 5, then 3 stays, 2 is
    // closed, and 4 and 5 are left to be shown.
    for (auto& [local, followed] : followed_) {
        bool found = false;
        for (std::size_t k = 0; k < hello.calls.size() && !found; ++k) {
            if (!taken[k] && same_call(followed, hello.calls[k])) {
                taken[k] = true;
                found = true;
                // The call takes on the new run's start time and key, without which a later
                // acknowledgement would not be sent under the right key.
                followed.started_ms = started_ms_;
                followed.service_key = hello.calls[k].key;
                by_service_key_[followed.service_key] = local;
            }
        }
        if (!found && same_run)
            gone.push_back(local);
    }
    close_quietly(gone);
    std::vector<ConsoleCall> fresh;
    for (std::size_t k = 0; k < hello.calls.size(); ++k) {
        if (!taken[k])
            fresh.push_back(hello.calls[k]);
    }
    show_calls(fresh);
}

void ServiceConsole::show_calls(const std::vector<ConsoleCall>& calls)
{
    std::vector<EventMessage> messages;
    std::vector<const ConsoleCall*> shown;
    // Newest first, as they open again when this program reopens its own.
    std::vector<EventRecord> earlier;
    std::vector<bool> earlier_cut;
    std::vector<const ConsoleCall*> earlier_shown;
    for (const ConsoleCall& call : calls) {
        // A call that is already on the screen is not shown a second time when it is announced
        // again.
        if (by_service_key_.count(call.key) != 0)
            continue;
        // Each insert goes to the front of all three vectors, which turns the order round and
        // keeps equal positions belonging to the same call. The pointers refer into calls, which
        // outlives their use here.
        if (call.earlier_run) {
            earlier.insert(earlier.begin(), call.event);
            earlier.front().id = call.event_id;
            earlier_cut.insert(earlier_cut.begin(), call.raw_cut);
            earlier_shown.insert(earlier_shown.begin(), &call);
            continue;
        }
        messages.push_back(EventMessage{call.event_id, call.event});
        shown.push_back(&call);
    }
    if (!earlier.empty()) {
        const std::vector<quint64> keys =
            screen_.reopen_alerts_followed(earlier, earlier_cut, EarlierAlerts::count_text(qint64(earlier.size()), 0));
        follow(keys, earlier_shown);
    }
    if (messages.empty()) {
        note_windows();
        return;
    }
    // As the pump shows calls heard here: the monitor, the history's new rows, then the alerts.
    screen_.display_events(messages);
    screen_.show_new_events();
    // The returned keys are paired with the calls by position, so shown must be filled in step
    // with messages.
    follow(screen_.show_alerts_followed(messages), shown);
    // Comes after follow, since note_windows passes over alerts that are not followed yet.
    note_windows();
}

void ServiceConsole::follow(const std::vector<quint64>& keys, const std::vector<const ConsoleCall*>& calls)
{
    // Stops at the shorter of the two lists, so a call without a key, or a key without a call, is
    // not followed.
    for (std::size_t k = 0; k < keys.size() && k < calls.size(); ++k) {
        followed_[keys[k]] = Followed{started_ms_, calls[k]->key, calls[k]->event_id};
        by_service_key_[calls[k]->key] = keys[k];
    }
}

void ServiceConsole::take_ack(const ConsoleAck& ack)
{
    // A call acknowledged at this console has already left the map, so the service's word about it
    // finds nothing and changes nothing.
    const auto found = by_service_key_.find(ack.key);
    if (found != by_service_key_.end())
        close_quietly({found->second});
}

void ServiceConsole::close_quietly(const std::vector<quint64>& keys)
{
    if (keys.empty())
        return;
    // The calls are forgotten before the screen closes them, from both maps and from the window
    // notes, so no entry is left pointing at a closed alert.
    for (const quint64 key : keys) {
        const auto found = followed_.find(key);
        if (found == followed_.end())
            continue;
        by_service_key_.erase(found->second.service_key);
        followed_.erase(found);
        had_window_.erase(key);
    }
    // While this is set, acknowledged_here returns at once, so a signal raised by the closing is
    // not sent back to the service as an acknowledgement made here.
    closing_quietly_ = true;
    screen_.acknowledge_from_list(keys);
    closing_quietly_ = false;
}

void ServiceConsole::acknowledged_here(quint64 local_key)
{
    if (closing_quietly_)
        return;
    const auto found = followed_.find(local_key);
    if (found == followed_.end())
        return;
    // Copied, because the entry it comes from is erased on the next line and is still needed
    // below.
    const Followed followed = found->second;
    followed_.erase(found);
    // Relies on what note_windows last saw of the alert. A call that was never noted reads as
    // false and counts as ended from the list.
    const bool had_window = had_window_[local_key];
    had_window_.erase(local_key);
    // After a restart the same number may belong to another call: if an old call still carries key
    // 7 and the new run gave 7 to a different one, that one's link must stay.
    if (by_service_key_.count(followed.service_key) != 0 && by_service_key_[followed.service_key] == local_key)
        by_service_key_.erase(followed.service_key);
    // The service records it once and tells every console; nothing is recorded here.
    const QString how = QString::fromUtf8(had_window ? ENDED_BY_BUTTON : ENDED_BY_LIST);
    // A key from an earlier run is not sent, as it could name another call in the current one.
    // Such a call, like one the client could not send, waits for the next greeting to be matched.
    if (followed.started_ms != started_ms_ || !client_->acknowledge(followed.service_key, how))
        unsent_acks_.push_back(followed);
}

void ServiceConsole::note_windows()
{
    for (const auto& [key, alert] : screen_.tracker().alerts()) {
        if (followed_.count(key) != 0)
            had_window_[key] = alert.window_open;
    }
}

void ServiceConsole::take_status(const ConsoleStatus& status)
{
    // Stored first, because listener_states reads status_ on the next line.
    status_ = status;
    screen_.show_listener_status(listener_states(), MessagePump::ListenerReasons{status.udp_reason, status.tcp_reason});
}

void ServiceConsole::lost(const QString& reason)
{
    status_ = {};
    screen_.show_listener_status({}, {});
    DiagnosticLog::instance().warning(QStringLiteral("%1 (%2); trying to attach again every second")
                                          .arg(QString::fromUtf8(ServiceDownWindow::TEXT), reason));
    // A further loss while the window is open keeps that window and the reason it first gave.
    if (!down_) {
        down_ = new ServiceDownWindow();
        down_->show_reason(reason);
        down_->adjustSize();
        // Placed after adjustSize, so that the middle is worked out from the size the text needs.
        down_->move(centred_on_screen(down_.data()));
        down_->show();
        down_->raise();
    }
    if (hooks_.ring)
        hooks_.ring();
    // Rings once now and then at each interval; starting a timer that already runs begins its
    // interval again.
    ring_again_.start();
}

} // namespace olvane
