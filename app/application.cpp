#include "app/application.h"

#include "alerting/earlier_alerts.h"
#include "alerting/link_supervisor.h"
#include "base/background_thread.h"
#include "base/diagnostic_log.h"
#include "base/message_queue.h"
#include "history/history_database.h"
#include "intake/intake_pipeline.h"
#include "intake/intake_service.h"
#include "intake/journal_reserve.h"
#include "notify/email_jobs.h"
#include "notify/notification_settings.h"
#include "notify/settings_store.h"
#include "notify/stored_password.h"
#include "platform/heap_tuning.h"
#include "platform/sleep_inhibitor.h"
#include "ui/alarm_speaker.h"
#include "ui/alert_window.h"
#include "ui/dialogs.h"
#include "ui/event_screen.h"
#include "ui/history_model.h"
#include "ui/history_tab.h"
#include "ui/main_window.h"
#include "ui/message_pump.h"
#include "ui/monitor_tab.h"
#include "ui/service_console.h"
#include "ui/settings_tab.h"
#include "ui/style.h"
#include "ui/trouble_window.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QPushButton>
#include <QSessionManager>
#include <QThread>

#include <mutex>

namespace olvane {

namespace {

constexpr int GUI_READ_WAIT_MS = 100;
// As long as the close waits for the history's last events: a save held up by the password store or a busy
// history is logged, not waited for.
constexpr int SAVE_CLOSE_WAIT_MS = 2000;
// Each try of a history table held up by another process; the close is noticed between tries.

void log_sleep_lock(bool held, const std::string& reason)
{
    // Told on the keeper's thread off Windows, on the GUI thread on Windows.
    static thread_local const bool named = [] {
        if (QThread::currentThread() != QCoreApplication::instance()->thread())
            name_this_thread("sleep_lock");
        return true;
    }();
    (void)named;
    if (held)
        DiagnosticLog::instance().info(
            QStringLiteral("Sleep lock held: the computer does not sleep while Olvane listens"));
    else
        DiagnosticLog::instance().warning(
            QStringLiteral("Sleep lock not held: %1; the computer may sleep, and a sleeping computer receives no "
                           "911 calls")
                .arg(QString::fromStdString(reason)));
}

static_assert(PhoneSystemLink::MAX_NAMED == AlertingSettings::MAX_PHONE_SYSTEM_ADDRESSES);

// The link trouble's sound, rung until the trouble is acknowledged: the bell, as the alert windows ring it,
// unless the options bring another, and the speakers' trouble sound while its option is on.
std::function<void()> trouble_sound(const ApplicationOptions& options, std::shared_ptr<AlarmSpeaker> speaker)
{
    std::function<void()> bell = options.ring_trouble ? options.ring_trouble : [] { QApplication::beep(); };
    return [bell = std::move(bell), speaker = std::move(speaker)] {
        bell();
        speaker->play(AlarmKind::trouble);
    };
}

// Whether a service may be there at all: off Windows its socket is a file.
bool service_socket_present(const QString& socket)
{
#ifdef _WIN32
    return !socket.isEmpty();
#else
    return !socket.isEmpty() && QFileInfo::exists(socket);
#endif
}

// The settings a console's own screen goes by: the service records, escalates, posts, supervises and reopens;
// the console only shows.
NotificationSettings console_screen_settings(NotificationSettings settings)
{
    settings.alerting.record_acknowledgements = false;
    settings.alerting.escalation_email = false;
    settings.alerting.webhook = false;
    settings.alerting.supervise_link = false;
    settings.alerting.reopen_alerts = false;
    settings.auto_send = false;
    return settings;
}

} // namespace

// Where the start-up read of the password hands it over: the application while it runs, nobody after.
struct PasswordReceiver
{
    std::mutex mutex;
    OlvaneApplication* application = nullptr;
};

OlvaneApplication::OlvaneApplication(MainWindow* root, Options options) : options_(std::move(options)), root_(root)
{
    // The start record opens the run: what the start finds (a settings file left out, a journal, an option
    // that cannot work) is written after it, or, when the start fails, before the fatal record.
    DiagnosticLog::HeldStart held_until_started;

    root_->setWindowTitle(QString::fromUtf8(APP_TITLE));
    root_->resize(1050, 700);
    root_->setMinimumSize(900, 620);
    // Every connection reader and e-mail job holds a descriptor; the usual soft limit of 1,024 is far below
    // what the system allows.
    net::raise_open_file_limit();
    return_large_buffers_to_the_system();

    // Before anything binds a port: a service that answers takes the calls, and this window is its console.
    std::unique_ptr<ConsoleClient> service;
    if (service_socket_present(options_.console_socket))
        service = ServiceConsole::attach(options_.console_socket, options_.console_wait_ms);
    // Not attached: the channel is held by something that is not the service, and its word is not taken.
    if (service && service->is_attached()) {
        // Only read here: the service writes it.
        try {
            database_ = std::make_shared<HistoryDatabase>(service->hello().history_file, HistoryDatabase::NoWait{});
        } catch (const DatabaseError& failure) {
            DiagnosticLog::instance().warning(
                QStringLiteral("The service's history %1 cannot be read here (%2): History shows this desk's own file")
                    .arg(service->hello().history_file, failure.text()));
        }
    }
    if (!database_) {
        // Another process may hold the history (a backup, a viewer): the window's thread never waits for it.
        database_ = std::make_shared<HistoryDatabase>(options_.paths.database_file, HistoryDatabase::NoWait{});
        reserve_journal_room(options_.paths.database_file);
    }
    // The window reads the history on its own thread: it must never wait long for a busy file.
    database_->set_read_wait_ms(GUI_READ_WAIT_MS);
    messages_ = std::make_shared<MessageQueue>();
    // The secret store may sit behind an unlock prompt: its password is read on a thread of its own, below.
    bool password_in_store = false;
    settings_ = std::make_shared<SettingsHolder>(load_settings(options_.paths.settings_file, &password_in_store));
    if (options_.dialogs) {
        dialogs_ = options_.dialogs;
    } else {
        own_dialogs_ = std::make_unique<QtDialogs>();
        dialogs_ = own_dialogs_.get();
    }
    email_ = EmailJobs::create(database_, messages_, settings_, options_.smtp_options);
    // Calls may come before the password store first answers; their e-mails wait for that answer.
    password_gate_ = std::make_shared<PasswordGate>();
    email_->set_password_gate(password_gate_);
    auto jobs = email_;
    IntakeServiceOptions listening;
    listening.port = options_.port;
    if (!service)
        intake_ = std::make_unique<IntakeService>(
            database_, messages_, auto_send_in_effect(settings_),
            [jobs](std::optional<qint64> id, const EventRecord& event, std::shared_ptr<LateRowStatus> late_row) {
                jobs->start_alert_job(id, event, std::move(late_row));
            },
            listening);
    create_style();
    root_->create_header(settings_->customer_display_name());
    create_tabs();
    AlertTrackerHooks alerting = options_.alerting;
    alerting.smtp_options = options_.smtp_options;
    alerting.report_queue = messages_;
    speaker_ = std::make_shared<AlarmSpeaker>(settings_);
    alerting.alarm = [speaker = speaker_] { speaker->play(AlarmKind::alert); };
    if (service)
        screen_ = std::make_unique<EventScreen>(
            *monitor_tab_, *history_tab_,
            std::make_shared<SettingsHolder>(console_screen_settings(*settings_->current())), QString(),
            std::move(alerting));
    else
        screen_ = std::make_unique<EventScreen>(*monitor_tab_, *history_tab_, settings_, options_.paths.database_file,
                                                std::move(alerting));
    screen_->add_alert_list(*dialogs_);
    history_tab_->history_model()->set_open_check(
        [screen = screen_.get()](qint64 id) { return screen->tracker().holds_event(id); });
    pump_ = std::make_unique<MessagePump>(
        messages_, [this] { return running(); }, *screen_, *dialogs_, [this]() -> QWidget* { return root_.data(); });
    if (service) {
        ServiceConsoleHooks console;
        console.ring = trouble_sound(options_, speaker_);
        console_ = std::make_unique<ServiceConsole>(*screen_, std::move(service), std::move(console));
        settings_tab_->use_service(&console_->client());
    } else {
        start_supervision();
    }
    // The service makes its own history's table.
    if (database_->path() == options_.paths.database_file && database_->table_pending())
        make_history_table_later();
    history_tab_->refresh_history();
    root_->set_close_handler([this] { close(); });
    root_->set_close_guard([this] { return may_close(); });
    if (auto* gui = qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
        connect(gui, &QGuiApplication::commitDataRequest, this, [this](QSessionManager&) { session_ending(); });
    pump_->start();
    if (console_) {
        DiagnosticLog::instance().open_run(
            QStringLiteral("Olvane %1 started as a console of the Olvane service at %2; data folder=%3")
                .arg(QString::fromUtf8(APP_VERSION), options_.console_socket, options_.paths.app_data_dir));
    } else {
        start_listening();
        DiagnosticLog::instance().open_run(QStringLiteral("Olvane %1 started; data folder=%2")
                                               .arg(QString::fromUtf8(APP_VERSION), options_.paths.app_data_dir));
    }
    held_until_started.started();
    // A sleeping desk hears nothing; the log and Diagnostics tell whether the system agreed. A console hears
    // nothing itself: the service's machine is the one to keep awake.
    if (!console_)
        platform::keep_sleep_locked(log_sleep_lock);
    read_stored_password(password_in_store);
}

void OlvaneApplication::start_supervision()
{
    LinkSupervisorHooks link = supervising(intake_->pipeline()->link());
    link.monotonic_ms = options_.alerting.monotonic_ms;
    link.ring_trouble = trouble_sound(options_, speaker_);
    link.smtp_options = options_.smtp_options;
    link.report_queue = messages_;
    link_supervisor_ = std::make_unique<LinkSupervisor>(settings_, std::move(link));
    connect(link_supervisor_.get(), &LinkSupervisor::silence_changed, monitor_tab_, &MonitorTab::show_link_silence);
    trouble_ = std::make_unique<TroubleAnnunciator>(*link_supervisor_);
}

void OlvaneApplication::start_listening()
{
    link_supervisor_->start();
    const AlertingSettings& alerting_now = settings_->current()->alerting;
    if (alerting_now.reopen_alerts && alerting_now.record_acknowledgements) {
        // Before listening: whatever is stored from now on is this run's own, or its journal's.
        EarlierAlertsHooks earlier = reopening_from(intake_->pipeline()->store());
        earlier_alerts_ = std::make_unique<EarlierAlerts>(*screen_, options_.paths.database_file, std::move(earlier));
        earlier_alerts_->start();
    } else if (alerting_now.reopen_alerts) {
        DiagnosticLog::instance().warning(
            QStringLiteral("Alerts from an earlier run are not reopened: acknowledgements are not recorded"));
    }
    intake_->start();
}

void OlvaneApplication::read_stored_password(bool password_in_store)
{
    // After the start record, which stays the first of the run. Its notices come in the same "Email" box as a
    // failed send; the password it reads is put in effect here, on the window's thread.
    password_receiver_ = std::make_shared<PasswordReceiver>();
    password_receiver_->application = this;
    StoredPasswordHooks reading;
    reading.messages = messages_;
    reading.gate = password_gate_;
    reading.deliver = [receiver = password_receiver_](const QString& password) {
        std::lock_guard lock(receiver->mutex);
        if (OlvaneApplication* application = receiver->application)
            QMetaObject::invokeMethod(
                application, [application, password] { application->take_stored_password(password); },
                Qt::QueuedConnection);
    };
    reading.wanted = [receiver = password_receiver_] {
        std::lock_guard lock(receiver->mutex);
        return receiver->application != nullptr;
    };
    start_password_read(password_in_store, *settings_->current(), std::move(reading));
}

void OlvaneApplication::make_history_table_later()
{
    DiagnosticLog::instance().warning(
        QStringLiteral("Another process holds the history file %1: Olvane starts without waiting for it")
            .arg(QDir::toNativeSeparators(options_.paths.database_file)));
    make_history_table_when_free(database_, closing_);
}

void OlvaneApplication::take_stored_password(const QString& password)
{
    const std::shared_ptr<const NotificationSettings> now = settings_->current();
    // A password put in effect meanwhile is the operator's.
    if (closed_ || password.isEmpty() || !now->password.isEmpty())
        return;
    NotificationSettings next = *now;
    next.password = password;
    settings_->replace(std::move(next));
    // So that the next "Save Settings" keeps it rather than clearing the stored one.
    if (settings_tab_)
        settings_tab_->show_stored_password(password);
}

OlvaneApplication::~OlvaneApplication()
{
    // Does nothing after close(). If the deferred deletion has already happened, root_ is null and
    // the delete below has no effect; if it is still pending, deleting the window now also removes
    // the pending event.
    shut_down();
    // The pages hold callbacks into this object, so the window must not outlive it.
    delete root_.data();
}

void OlvaneApplication::create_tabs()
{
    // pump_ does not exist yet when the constructor calls create_tabs(). The callbacks look it up
    // only when they are called, so a page must not ask for the listener states while it is being
    // built.
    monitor_tab_ = new MonitorTab(
        settings_, *dialogs_, [this] { return listener_states(); }, [this] { return udp_port(); }, root_);
    history_tab_ = new HistoryTab(database_, settings_, *dialogs_, root_);
    settings_tab_ = new SettingsTab(
        options_.paths, settings_, email_, *dialogs_,
        [this] {
            // Settings can be saved only while the page lives, but root_ becomes null as soon as
            // the window is destroyed.
            if (root_)
                root_->set_customer_name(settings_->customer_display_name());
        },
        root_);
    history_tab_->setObjectName(QStringLiteral("history_tab"));
    settings_tab_->setObjectName(QStringLiteral("email_tab"));
    root_->create_tabs(monitor_tab_, history_tab_, settings_tab_);
    // The page is the connection's context, so the connection ends with it.
    connect(monitor_tab_->diagnostics_button(), &QPushButton::clicked, monitor_tab_,
            [this] { show_diagnostics(diagnostics_source(), *dialogs_, root_); });
}

DiagnosticsSource OlvaneApplication::diagnostics_source() const
{
    DiagnosticsSource source;
    source.listener_states = [this] { return listener_states(); };
    if (intake_)
        source.discarded_messages = [pipeline = intake_->pipeline()] { return pipeline->discarded_messages(); };
    else
        source.discarded_messages = [this] { return console_ ? console_->discarded_messages() : 0LL; };
    auto database = database_;
    source.saved_events = [database] { return database->count(); };
    source.settings = settings_;
    source.data_folder = options_.paths.app_data_dir;
    source.log_file = options_.paths.log_file;
    if (intake_)
        source.last_record_ms = [link = intake_->pipeline()->link()] { return link->last_record_ms(); };
    source.alarm_sound = [speaker = speaker_] { return speaker->diagnostics_line(); };
    if (console_) {
        source.service = [this] { return console_ ? console_->diagnostics_line() : QString(); };
    } else {
        source.sleep_lock = [] {
            return SleepLockState{platform::sleep_inhibited(), QString::fromStdString(platform::sleep_lock_problem())};
        };
    }
    return source;
}

void OlvaneApplication::session_ending()
{
    if (session_ending_ || closed_)
        return;
    session_ending_ = true;
    const int open = screen_->tracker().unacknowledged_count();
    if (open > 0)
        DiagnosticLog::instance().warning(
            QStringLiteral("The session ends: closing without asking; unacknowledged emergency calls: %1").arg(open));
    else
        DiagnosticLog::instance().info(QStringLiteral("The session ends"));
}

void OlvaneApplication::shutdown_requested()
{
    if (closed_)
        return;
    if (const int open = screen_->tracker().unacknowledged_count(); open > 0)
        DiagnosticLog::instance().warning(
            QStringLiteral("Closing on a shutdown request; unacknowledged emergency calls: %1").arg(open));
    close();
}

bool OlvaneApplication::may_close()
{
    if (closed_ || session_ending_ || !settings_->current()->alerting.confirm_close)
        return true;
    // A second close request while the question is open is the same request.
    if (asking_to_close_)
        return false;
    // Asked with nothing open too: closing ends listening, which no stray Alt+F4 should do. A console's close
    // ends only what this desk shows.
    const int open = screen_->tracker().unacknowledged_count();
    const QString stops =
        console_ ? QStringLiteral("Closing this window stops showing 911 calls on this desk; the Olvane service goes "
                                  "on listening.")
                 : QStringLiteral("Closing Olvane stops listening for 911 calls.");
    const QString text = open == 0   ? stops
                         : open == 1 ? QStringLiteral("1 emergency call is not acknowledged. ") + stops
                                     : QStringLiteral("%1 emergency calls are not acknowledged. ").arg(open) + stops;
    asking_to_close_ = true;
    const bool close_anyway = dialogs_->confirm_close(root_, QStringLiteral("Close Olvane"), text);
    asking_to_close_ = false;
    // The session may have ended while the question was open: then nobody is there to answer.
    if (!close_anyway && !session_ending_)
        return false;
    DiagnosticLog::instance().warning(
        QStringLiteral("Closed by the operator; unacknowledged emergency calls: %1").arg(open));
    return true;
}

// Adds the closing line to the log. The destructor calls shut_down() directly and writes no such
// line.
void OlvaneApplication::close()
{
    if (closed_)
        return;
    DiagnosticLog::instance().info(QStringLiteral("Olvane %1 closing").arg(QString::fromUtf8(APP_VERSION)));
    shut_down();
}

void OlvaneApplication::shut_down()
{
    if (closed_)
        return;
    closed_ = true;
    closing_->store(true);
    if (password_receiver_) {
        std::lock_guard lock(password_receiver_->mutex);
        password_receiver_->application = nullptr;
    }
    // A stopped listener hears nothing: that is no fault of the link.
    trouble_.reset();
    link_supervisor_.reset();
    if (intake_)
        intake_->stop_listening();
    platform::allow_sleep();
    // Nothing new reaches the window; every call taken in ends up in the history or in the journal.
    if (intake_)
        intake_->flush_on_close();
    if (root_ && settings_tab_)
        settings_tab_->settle_save_on_close(SAVE_CLOSE_WAIT_MS);
    earlier_alerts_.reset();
    // Closing a console acknowledges nothing at the service either.
    console_.reset();
    // Closing the program acknowledges nothing and ends every repeat and pending escalation.
    if (screen_)
        screen_->close_all();
    if (root_) {
        root_->set_close_handler({});
        root_->hide();
        // Later, since close() may run inside the window's own close event.
        root_->deleteLater();
    }
}

void OlvaneApplication::process_messages()
{
    pump_->process_messages();
}

void OlvaneApplication::show_alert(std::optional<qint64> event_id, const EventRecord& event)
{
    screen_->show_alert(event_id, event);
}

AlertWindows& OlvaneApplication::alert_windows() const
{
    return screen_->alert_windows();
}

AlertTracker& OlvaneApplication::alert_tracker() const
{
    return screen_->tracker();
}

ListenerStates OlvaneApplication::listener_states() const
{
    if (console_)
        return console_->listener_states();
    return pump_->listener_states();
}

std::uint16_t OlvaneApplication::udp_port() const
{
    const std::uint16_t bound = intake_ ? intake_->udp_port() : 0;
    return bound != 0 ? bound : options_.port;
}

std::uint16_t OlvaneApplication::tcp_port() const
{
    const std::uint16_t bound = intake_ ? intake_->tcp_port() : 0;
    return bound != 0 ? bound : options_.port;
}

std::shared_ptr<ListenerShared> OlvaneApplication::listener_shared() const
{
    return intake_ ? intake_->shared() : nullptr;
}

bool OlvaneApplication::running() const
{
    if (!intake_)
        return !closed_;
    return !closed_ && intake_->shared()->running.load();
}

} // namespace olvane
