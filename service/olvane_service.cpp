/*
 * Runs the telephone intake without a window and keeps the calls nobody has acknowledged. Intake,
 * e-mail jobs, alert tracker and link supervisor share one message queue, which a timer empties
 * through process_messages; a call found there goes to the tracker, into calls_ (by tracker key)
 * and keys_ (by call id), and out to the consoles. An acknowledgement travels back through the
 * tracker, whose signal removes the call from both maps, so the two must change together. Settings
 * sit in one shared holder that apply_settings replaces. Closing runs once, in a fixed order, so
 * that the last calls are still stored and counted.
 */
#include "service/olvane_service.h"

#include "base/atomic_file.h"
#include "base/background_thread.h"
#include "base/diagnostic_log.h"
#include "base/failure.h"
#include "base/message_queue.h"
#include "console/console_server.h"
#include "history/alert_acknowledgements.h"
#include "history/history_database.h"
#include "history/unacknowledged_calls.h"
#include "intake/event_parsing.h"
#include "intake/full_test.h"
#include "intake/intake_service.h"
#include "intake/journal_reserve.h"
#include "notify/email_jobs.h"
#include "notify/notification_settings.h"
#include "notify/settings_store.h"
#include "platform/heap_tuning.h"
#include "platform/platform_socket.h"
#include "platform/service_secret.h"

#include <QDir>
#include <QFile>

#include <algorithm>
#include <exception>
#include <functional>

namespace olvane {

namespace {

// The desktop's message pump runs as often: a call reaches the consoles as soon as it reaches a window.
constexpr int PUMP_INTERVAL_MS = 150;
// Each try of a history table held up by another process; the close is noticed between tries.

std::string folder_text(const QString& folder)
{
    // QDir and QFile work with forward slashes, so C:\ProgramData\Olvane is passed on as
    // C:/ProgramData/Olvane.
    return QFile::encodeName(QDir::fromNativeSeparators(folder)).toStdString();
}

// The consoles know a call by its id, not by the tracker's key: what they send back to acknowledge
// is looked up in keys_. The record's own id is overwritten with event_id, so a call without a
// history row carries none.
ConsoleCall console_call(const ServiceCall& call)
{
    ConsoleCall announced;
    announced.key = call.id;
    announced.event_id = call.event_id;
    announced.event = call.event;
    announced.event.id = call.event_id;
    announced.arrived_ms = call.arrived.toMSecsSinceEpoch();
    announced.test = call.test;
    announced.earlier_run = call.earlier_run;
    announced.raw_cut = call.raw_cut;
    return announced;
}

QString state_word(ServiceListenerState state)
{
    switch (state) {
    // There is no default, so a compiler can warn about a state left out; starting leaves the
    // switch and takes the last return.
    case ServiceListenerState::ready:
        return QStringLiteral("ready");
    case ServiceListenerState::failed:
        return QStringLiteral("failed");
    case ServiceListenerState::starting:
        break;
    }
    return QStringLiteral("starting");
}

} // namespace

// Builds the parts in the order they need each other: history, queue and settings first, then
// those that share them, and the listeners last. Listener results and calls wait in messages_
// until the event loop runs the pump, which main starts after the constructor, so the signals main
// connects in between miss nothing.
OlvaneService::OlvaneService(ServiceOptions options, QObject* parent) : QObject(parent), options_(std::move(options))
{
    // The start record opens the run, as the desktop program's does.
    DiagnosticLog::HeldStart held_until_started;

    started_at_ = QDateTime::currentDateTime();
    net::raise_open_file_limit();
    return_large_buffers_to_the_system();

    // Another process may hold the history at boot (a backup, a viewer): the service listens at once, and
    // what comes meanwhile goes to the journal until the file is free.
    database_ = std::make_shared<HistoryDatabase>(options_.paths.database_file, HistoryDatabase::NoWait{});
    reserve_journal_room(options_.paths.database_file);
    messages_ = std::make_shared<MessageQueue>();
    // No desktop keyring here: a password the settings file says is in one is not asked for, and the service's
    // own store gives it instead.
    bool password_in_store = false;
    NotificationSettings loaded = load_settings(options_.paths.settings_file, &password_in_store);
    // Done before the settings go into the shared holder, so the e-mail jobs, the tracker and the
    // supervisor start with the service's own password.
    load_service_password(loaded);
    settings_ = std::make_shared<SettingsHolder>(std::move(loaded));
    email_ = EmailJobs::create(database_, messages_, settings_, options_.smtp_options);
    IntakeServiceOptions listening;
    listening.port = options_.port;
    // The callback keeps its own copy of the pointer and does not capture the service, so it
    // touches no member of it.
    auto jobs = email_;
    intake_ = std::make_unique<IntakeService>(
        database_, messages_, auto_send_in_effect(settings_),
        [jobs](std::optional<qint64> id, const EventRecord& event, std::shared_ptr<LateRowStatus> late_row) {
            jobs->start_alert_job(id, event, std::move(late_row));
        },
        listening);

    AlertTrackerHooks alerting = options_.alerting;
    alerting.smtp_options = options_.smtp_options;
    alerting.report_queue = messages_;
    // No bell here: the consoles ring.
    alerting.ring = [] {};
    alerting.alarm = nullptr;
    tracker_ = std::make_unique<AlertTracker>(settings_, options_.paths.database_file, std::move(alerting));
    connect(tracker_.get(), &AlertTracker::acknowledged, this, &OlvaneService::forget_acknowledged);
    LinkSupervisorHooks link = supervising(intake_->pipeline()->link());
    // options_.alerting was copied for the tracker, not moved, so the same clock is still there
    // for the supervisor.
    link.monotonic_ms = options_.alerting.monotonic_ms;
    // The trouble is logged and e-mailed by the supervisor; its sound is the consoles'.
    link.ring_trouble = [] {};
    link.smtp_options = options_.smtp_options;
    link.report_queue = messages_;
    link_supervisor_ = std::make_unique<LinkSupervisor>(settings_, std::move(link));

    pump_.setSingleShot(false);
    pump_.setInterval(PUMP_INTERVAL_MS);
    // Connected before the status check that open_console_channel puts on the same timer: Qt calls
    // slots in the order of connection, so each tick handles the messages first.
    connect(&pump_, &QTimer::timeout, this, &OlvaneService::process_messages);
    pump_.start();
    // Before the listeners: a console attaching now gets every call from the first.
    open_console_channel();
    link_supervisor_->start();
    const AlertingSettings& alerting_now = settings_->current()->alerting;
    // Reopening needs both options: without recorded acknowledgements, a call dealt with in an
    // earlier run could not be told from one still open.
    if (alerting_now.reopen_alerts && alerting_now.record_acknowledgements) {
        // Before listening: whatever is stored from now on is this run's own, or its journal's.
        EarlierAlertsHooks earlier = reopening_from(intake_->pipeline()->store());
        EarlierAlerts::Screen& screen = *this;
        earlier_alerts_ = std::make_unique<EarlierAlerts>(screen, options_.paths.database_file, std::move(earlier));
        earlier_alerts_->start();
    } else if (alerting_now.reopen_alerts) {
        DiagnosticLog::instance().warning(
            QStringLiteral("Alerts from an earlier run are not reopened: acknowledgements are not recorded"));
    }
    // The history was opened without waiting, so its table may still be missing when another
    // process holds the file.
    if (database_->table_pending())
        make_history_table_later();
    intake_->start();
    DiagnosticLog::instance().open_run(QStringLiteral("Olvane service %1 started; data folder=%2")
                                           .arg(QString::fromUtf8(APP_VERSION), options_.paths.app_data_dir));
    // Not reached when something above throws; main's handlers then release the held records
    // themselves.
    held_until_started.started();
}

void OlvaneService::make_history_table_later()
{
    DiagnosticLog::instance().warning(
        QStringLiteral("Another process holds the history file %1: the service starts without waiting for it")
            .arg(QDir::toNativeSeparators(options_.paths.database_file)));
    // closing_ is shared with the tries, which may still be going on when the service closes;
    // close sets it to end them.
    make_history_table_when_free(database_, closing_);
}

// Closes a service that was not closed yet; after shutdown_requested, closed_ is set and nothing
// is done twice.
OlvaneService::~OlvaneService()
{
    close();
}

// Sets up what consoles may ask for (the open calls, an acknowledgement, reading and saving
// settings), listens, and then connects the service's signals to the channel. An empty socket name
// means no channel. A failed listen is logged and leaves console_ empty while the service goes on.
void OlvaneService::open_console_channel()
{
    if (options_.console_socket.isEmpty())
        return;
    ConsoleServerOptions channel;
    channel.socket_name = options_.console_socket;
    channel.operators_group = options_.operators_group;
    channel.started_ms = started_at_.toMSecsSinceEpoch();
    channel.history_file = options_.paths.database_file;
    ConsoleServerHooks hooks;
    hooks.snapshot = [this] {
        std::vector<ConsoleCall> calls;
        for (const ServiceCall& call : unacknowledged_calls())
            calls.push_back(console_call(call));
        return calls;
    };
    // The result is dropped: when two consoles acknowledge the same call, the second finds no key
    // and changes nothing.
    hooks.acknowledge = [this](qint64 key, const QString& user, const QString& how) { acknowledge(key, user, how); };
    hooks.settings_get = [this] {
        NotificationSettings shown = *settings();
        // Cleared in a copy: the settings in force are shared and keep their password, while the
        // text for the console is made without it.
        shown.password.clear();
        return settings_file_text(shown, QString());
    };
    // Consoles are shown the settings without a password, so one that sends them back unchanged
    // gives none; apply_settings then keeps the password in force instead of wiping it.
    hooks.settings_put = [this](const QByteArray& json, const std::optional<QString>& password, const QString& user) {
        NotificationSettings next = settings_from_bytes(json);
        QString error;
        if (!apply_settings(next, password, error))
            return ConsoleResult{false, error};
        DiagnosticLog::instance().info(QStringLiteral("Settings saved from the console of %1").arg(user));
        return ConsoleResult{true, QStringLiteral("Settings saved")};
    };
    console_ = std::make_unique<ConsoleServer>(channel, hooks);
    QString error;
    if (!console_->listen(&error)) {
        // The calls are still taken in, stored and e-mailed; only the consoles miss them.
        DiagnosticLog::instance().error(QStringLiteral("Console channel not opened: no console can attach"), error);
        // With console_ empty none of the connections below are made, and tell_console_status
        // returns at once.
        console_.reset();
        return;
    }
    // The console is the context object of the connection, which therefore ends with it; the bare
    // pointer in the lambda is not used after close resets console_.
    connect(this, &OlvaneService::call_announced, console_.get(),
            [console = console_.get()](const ServiceCall& call) { console->announce(console_call(call)); });
    connect(this, &OlvaneService::call_acknowledged, console_.get(),
            [console = console_.get()](const ServiceAcknowledgement& ack) {
                // The id doubles as the history's row number only when it is positive: 42 goes out
                // as key 42 with event id 42, while -3 goes out as key -3 with no event id.
                console->acknowledged(ConsoleAck{ack.id, ack.id > 0 ? std::optional<qint64>(ack.id) : std::nullopt,
                                                 ack.when.toMSecsSinceEpoch(), ack.user, ack.how});
            });
    connect(this, &OlvaneService::listener_status_changed, this, &OlvaneService::tell_console_status);
    // The discarded count goes out with the status, at most once a second and only when it changed.
    connect(&pump_, &QTimer::timeout, this, [this] {
        const qint64 now_ms = QDateTime::currentMSecsSinceEpoch();
        // Ticks come every 150 ms, so a changed count goes out at the seventh tick after the last
        // status at the earliest, about 1050 ms later. A status sent because a listener changed
        // starts the second anew.
        if (now_ms - status_told_ms_ < 1000 || discarded_messages() == discarded_told_)
            return;
        tell_console_status();
    });
}

void OlvaneService::tell_console_status()
{
    if (!console_)
        return;
    // What is sent is remembered here, whoever asked for the status, so the pump's check compares
    // with what the consoles were last told.
    discarded_told_ = discarded_messages();
    status_told_ms_ = QDateTime::currentMSecsSinceEpoch();
    console_->status(ConsoleStatus{state_word(listeners_.udp), state_word(listeners_.tcp), listeners_.udp_reason,
                                   listeners_.tcp_reason, discarded_told_});
}

// Puts the password of the service's store over the one from the settings file. A store that
// cannot be read does not stop the start: the settings stay as loaded and calls are still taken
// in.
void OlvaneService::load_service_password(NotificationSettings& settings)
{
    std::string secret;
    std::string error;
    if (!platform::read_service_secret(folder_text(options_.paths.app_data_dir), secret, error)) {
        DiagnosticLog::instance().warning(
            QStringLiteral("Email app password not read: %1; alert emails fail until it can be read")
                .arg(QString::fromStdString(error)));
        return;
    }
    // None kept: a password the settings file holds in the open still counts.
    if (!secret.empty())
        settings.password = QString::fromStdString(secret);
}

void OlvaneService::shutdown_requested()
{
    close(true);
}

void OlvaneService::close()
{
    close(false);
}

// The order matters: the supervisor goes before the listeners stop, the listeners stop before the
// intake is flushed, and the queue is emptied after that, while the tracker and the consoles still
// exist. The flag changes only what is logged.
void OlvaneService::close(bool shutdown_request)
{
    if (closed_)
        return;
    // Set before the work: main can be asked to stop both by a signal and by the service host, and
    // the destructor calls close as well.
    closed_ = true;
    closing_->store(true);
    // No tick comes after this, which is why the queue is emptied by hand further down.
    pump_.stop();
    // A stopped listener hears nothing: that is no fault of the link.
    link_supervisor_.reset();
    earlier_alerts_.reset();
    if (intake_) {
        intake_->stop_listening();
        // Every call taken in ends up in the history or in the journal.
        intake_->flush_on_close();
    }
    // Calls announced since the last pump are unacknowledged too.
    process_messages();
    // The consoles learn at once that nobody listens any more.
    console_.reset();
    // Counted after the last messages were handled and before the tracker forgets its alerts, so
    // the number covers calls that arrived during the close.
    const int open = unacknowledged_count();
    if (shutdown_request) {
        const QString text =
            QStringLiteral("Closing on a shutdown request; unacknowledged emergency calls: %1").arg(open);
        // A shutdown request is logged even with no open call, an ordinary close only with some.
        // As a warning the record also reaches the system's log through main's hook.
        if (open > 0)
            DiagnosticLog::instance().warning(text);
        else
            DiagnosticLog::instance().info(text);
    } else if (open > 0) {
        DiagnosticLog::instance().warning(QStringLiteral("Closing; unacknowledged emergency calls: %1").arg(open));
    }
    DiagnosticLog::instance().info(QStringLiteral("Olvane service %1 closing").arg(QString::fromUtf8(APP_VERSION)));
    // Closing acknowledges nothing and ends every pending escalation.
    if (tracker_)
        tracker_->forget_all();
}

// Run by the pump and once more by close. The queue is taken as one batch, so a message added
// while the batch is handled is not part of it.
void OlvaneService::process_messages()
{
    for (UiMessage& message : messages_->take_all()) {
        try {
            // Caught for each message, so one that fails does not take the rest of the batch with
            // it.
            handle(message);
        } catch (const std::exception& failure) {
            DiagnosticLog::instance().error(QStringLiteral("Service message could not be handled"),
                                            QString::fromUtf8(failure.what()));
        }
    }
}

void OlvaneService::handle(UiMessage& message)
{
    if (auto* event = std::get_if<EventMessage>(&message)) {
        announce(event->id, event->event, false);
    } else if (const auto* status = std::get_if<ListenerStatusMessage>(&message)) {
        // Any protocol other than UDP is counted as TCP.
        handle_listener(status->protocol == QLatin1String("UDP"), status->success, status->text);
    } else if (const auto* result = std::get_if<EmailResultMessage>(&message)) {
        // Nobody reads a box here: the outcome the desktop shows goes to the log.
        if (!result->success)
            DiagnosticLog::instance().error(QStringLiteral("Email failed"), result->text);
    } else if (const auto* unsaved = std::get_if<UnsavedCallsMessage>(&message)) {
        if (unsaved->count > 0)
            DiagnosticLog::instance().error(QStringLiteral("Emergency calls not saved on disk: %1").arg(unsaved->count),
                                            QStringLiteral("the history, the journal and the log cannot be written"));
    }
}

// Takes in the result of one listener and reports the service ready once both are up. If UDP
// succeeds first, TCP is still starting and the method returns after the status signal; the TCP
// success then gets past the check. A later failure and recovery changes the status again but does
// not repeat ready, because announced_ready_ stays set.
void OlvaneService::handle_listener(bool udp, bool success, const QString& text)
{
    ServiceListenerState& state = udp ? listeners_.udp : listeners_.tcp;
    QString& reason = udp ? listeners_.udp_reason : listeners_.tcp_reason;
    state = success ? ServiceListenerState::ready : ServiceListenerState::failed;
    reason = success ? QString() : text;
    emit listener_status_changed(listeners_);
    if (announced_ready_ || listeners_.udp != ServiceListenerState::ready ||
        listeners_.tcp != ServiceListenerState::ready)
        return;
    announced_ready_ = true;
    DiagnosticLog::instance().info(
        QStringLiteral("Listening on UDP port %1 and TCP port %2").arg(udp_port()).arg(tcp_port()));
    if (!options_.ports_file.isEmpty()) {
        // With port 0 the system picks the ports, so the file holds the bound ones, such as
        // udp=40001 tcp=40002. It is written before ready is emitted, so whoever waits for ready
        // can read it; a failed write is only logged.
        const QByteArray line = QStringLiteral("udp=%1 tcp=%2\n").arg(udp_port()).arg(tcp_port()).toLatin1();
        if (const std::optional<QString> failure = write_file_atomically(
                options_.ports_file, [&line](QIODevice& device) { return write_all(device, line); }))
            DiagnosticLog::instance().warning(
                QStringLiteral("The bound ports could not be written to %1: %2").arg(options_.ports_file, *failure));
    }
    emit ready();
}

// Starts following a call: gives it an id, skips it when that id is followed already, opens its
// alert in the tracker, enters it in both maps and tells the consoles.
void OlvaneService::announce(std::optional<qint64> event_id, const EventRecord& event, bool earlier_run, bool raw_cut)
{
    ServiceCall call;
    // A call without a history row gets a number counted downwards, so two such calls do not share
    // a key.
    call.id = event_id ? *event_id : next_unstored_id_--;
    // A call followed already (an earlier run's, read again) stays as it is.
    if (keys_.count(call.id) != 0)
        return;
    call.event_id = event_id;
    call.event = event;
    call.raw_cut = raw_cut;
    // Only the copy kept for the consoles is shortened; the test check and the tracker below still
    // get the whole message from event.
    if (call.event.raw_message.size() > ServiceCall::RAW_CHARACTERS) {
        call.event.raw_message.truncate(ServiceCall::RAW_CHARACTERS);
        call.raw_cut = true;
    }
    // An earlier run's call keeps the time it was received; the present time stands in only when
    // that text cannot be read.
    call.arrived = parse_received_at(event.received_at).value_or(QDateTime::currentDateTime());
    call.test = is_test_record(event.raw_message);
    call.earlier_run = earlier_run;
    call.key = tracker_->alert_opened(event_id, event, earlier_run);
    keys_.emplace(call.id, call.key);
    // The local call is moved from here on, so the signal passes the map's entry. Both maps are
    // filled before it is emitted: a slot that asks for the unacknowledged calls finds this one.
    const ServiceCall& kept = calls_.emplace(call.key, std::move(call)).first->second;
    emit call_announced(kept);
}

// Walks the list from its end, with the index lowered in the test itself: three calls give 2, 1, 0
// and an empty list gives no round, although the index is unsigned.
void OlvaneService::reopen_alerts(const std::vector<EventRecord>& calls, const std::vector<bool>& raw_cut,
                                  const QString& note)
{
    if (!note.isEmpty())
        DiagnosticLog::instance().info(note);
    // Given newest first; followed, and told to the consoles, in the order they came.
    for (std::size_t k = calls.size(); k-- > 0;) {
        // Without an id, announce would number the call as a new one that was not stored, and the
        // check for calls already followed could not recognise it.
        if (!calls[k].id)
            continue;
        // The list of cut marks may be shorter than the calls; a missing mark counts as not cut.
        announce(calls[k].id, calls[k], true, k < raw_cut.size() && raw_cut[k]);
    }
}

std::vector<ServiceCall> OlvaneService::unacknowledged_calls() const
{
    // Copies, so the caller's list stays valid when a call is acknowledged and leaves the map.
    std::vector<ServiceCall> calls;
    calls.reserve(calls_.size());
    for (const auto& entry : calls_)
        calls.push_back(entry.second);
    return calls;
}

int OlvaneService::unacknowledged_count() const
{
    return static_cast<int>(calls_.size());
}

// Translates the console's id into the tracker's key and leaves the removal to
// forget_acknowledged. False means that the id is not followed, for instance because the call was
// acknowledged before.
bool OlvaneService::acknowledge(qint64 id, const QString& user, const QString& how)
{
    const auto found = keys_.find(id);
    if (found == keys_.end())
        return false;
    DiagnosticLog::instance().info(
        QStringLiteral("Alert acknowledged in a console id=%1 by %2 (%3)").arg(id).arg(user, how));
    // Holds who acknowledged and how while the tracker runs, since its signal brings only the key.
    // This relies on the signal arriving before acknowledge_for returns: with a queued connection
    // the reset below would come first and the name would be lost.
    acknowledging_ = ServiceAcknowledgement{id, QDateTime::currentDateTime(), user, how};
    // The tracker records it once, ends its escalation and tells forget_acknowledged.
    tracker_->acknowledge_for(found->second, user, how);
    acknowledging_.reset();
    return true;
}

// Handles each acknowledgement the tracker reports, from a console or not; one that did not come
// through acknowledge has an empty user and way. A key no longer followed is ignored.
void OlvaneService::forget_acknowledged(quint64 key)
{
    const auto found = calls_.find(key);
    if (found == calls_.end())
        return;
    ServiceAcknowledgement acknowledgement =
        acknowledging_ ? *acknowledging_
                       : ServiceAcknowledgement{found->second.id, QDateTime::currentDateTime(), {}, {}};
    // Taken from the call the key names, so the signal always names the call that is removed here.
    acknowledgement.id = found->second.id;
    // The order counts: the id is read from the entry that the next line destroys.
    keys_.erase(found->second.id);
    calls_.erase(found);
    emit call_acknowledged(acknowledgement);
}

std::shared_ptr<const NotificationSettings> OlvaneService::settings() const
{
    return settings_->current();
}

// Saves in steps: the file, then the password, then the settings in force, then the history. A
// file that cannot be written changes nothing else. A password that cannot be stored leaves the
// other new settings saved and in force, and still returns false with the reason.
bool OlvaneService::apply_settings(const NotificationSettings& settings, const std::optional<QString>& new_password,
                                   QString& error)
{
    NotificationSettings next = settings;
    // The password lives in the service's own store, never in the settings file.
    NotificationSettings in_file = settings;
    in_file.password.clear();
    try {
        write_settings_file(options_.paths.settings_file, in_file);
    } catch (const Failure& failure) {
        error = failure.text();
        return false;
    } catch (const std::exception& failure) {
        error = QString::fromUtf8(failure.what());
        return false;
    }
    if (new_password) {
        std::string reason;
        if (!platform::write_service_secret(folder_text(options_.paths.app_data_dir), new_password->toStdString(),
                                            reason)) {
            error = QStringLiteral("Settings were saved, but the email app password could not be: %1")
                        .arg(QString::fromStdString(reason));
            // The old password stays in force, matching the store, which did not take the new one.
            next.password = settings_->current()->password;
            settings_->replace(std::move(next));
            return false;
        }
        next.password = *new_password;
    } else {
        // No password given is not the same as an empty one: the password in force is carried
        // over.
        next.password = settings_->current()->password;
    }
    // Both are copies made before replace: afterwards the old settings are no longer current and
    // next has been moved from.
    const AlertingSettings before = settings_->current()->alerting;
    const AlertingSettings after = next.alerting;
    settings_->replace(std::move(next));
    DiagnosticLog::instance().info(QStringLiteral("Settings saved"));
    const bool table_wanted = after.record_acknowledgements;
    // Empty means the option did not change. Going from off to on gives true and sets the mark,
    // from on to off gives false and clears it; saving again with the option still on must not
    // move the start forward.
    const std::optional<bool> reopen_mark =
        after.reopen_alerts != before.reopen_alerts ? std::optional<bool>(after.reopen_alerts) : std::nullopt;
    if (!table_wanted && !reopen_mark)
        return true;
    // The history's part, off the main thread like every other history write here: the table appears only
    // once acknowledgements are kept (made whole when it lacks the details' columns), and reopening counts
    // from the calls after the option was turned on.
    const auto history_steps = [database_file = options_.paths.database_file, table_wanted,
                                with_details = after.record_ack_details, reopen_mark] {
        // Each step catches its own failure, so a table that cannot be created does not keep the
        // mark from being changed.
        const auto step = [](const QString& what, const std::function<void()>& run) {
            try {
                run();
            } catch (const Failure& failure) {
                DiagnosticLog::instance().error(what, failure.text());
            } catch (const std::exception& failure) {
                DiagnosticLog::instance().error(what, QString::fromUtf8(failure.what()));
            }
        };
        if (table_wanted)
            step(QStringLiteral("The acknowledgement table could not be created in the history file"),
                 [&] { create_acknowledgement_table(database_file, with_details); });
        if (reopen_mark)
            step(QStringLiteral("The history file's mark where reopening starts could not be changed"), [&] {
                if (*reopen_mark)
                    mark_reopen_start(database_file, true);
                else
                    clear_reopen_start(database_file);
            });
    };
    try {
        // The steps captured copies and not the service, so they can outlast it on their thread.
        start_background_thread("save_settings", history_steps);
    } catch (const std::exception&) {
        // No thread could be started: the steps run here, holding up the caller, rather than being
        // lost.
        history_steps();
    }
    // True even if a history step fails later: the settings are saved by then, and such a failure
    // only shows in the log.
    return true;
}

std::uint16_t OlvaneService::udp_port() const
{
    // The port in use, which differs from the one in the options when that is 0.
    return intake_->udp_port();
}

std::uint16_t OlvaneService::tcp_port() const
{
    return intake_->tcp_port();
}

long long OlvaneService::discarded_messages() const
{
    return intake_->discarded_messages();
}

} // namespace olvane
