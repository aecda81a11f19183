#pragma once

#include "alerting/alert_tracker.h"
#include "alerting/earlier_alerts.h"
#include "alerting/link_supervisor.h"
#include "base/constants.h"
#include "base/event_record.h"
#include "base/paths.h"
#include "base/ui_message.h"
#include "notify/smtp_delivery.h"

#include <QDateTime>
#include <QObject>
#include <QString>
#include <QTimer>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace olvane {

class ConsoleServer;
class EmailJobs;
class HistoryDatabase;
class IntakeService;
class MessageQueue;
class PasswordGate;
class SettingsHolder;
struct NotificationSettings;

// What the service's command line and its tests choose.
struct ServiceOptions
{
    AppPaths paths;
    // 0 binds a free port (tests); the bound ones are logged and written to ports_file.
    std::uint16_t port = LISTEN_PORT;
    // Where "udp=N tcp=N\n" is written once both listeners are bound; empty: nowhere.
    QString ports_file;
    // The consoles' channel and who may use it.
    QString console_socket;
    QString operators_group;
    SmtpOptions smtp_options;
    // The clock and the webhook's options of the alerting policy (tests); smtp_options serve escalation.
    AlertTrackerHooks alerting;
};

// One announced call that nobody has acknowledged yet.
struct ServiceCall
{
    // How consoles name the call: the history's event id; a call the history has not stored is named by a
    // negative number of this run.
    qint64 id = 0;
    std::optional<qint64> event_id;
    // The raw message only up to RAW_CHARACTERS (the history keeps it whole): thousands of calls must fit in
    // memory and in the channel's frames.
    EventRecord event;
    bool raw_cut = false;
    static constexpr qsizetype RAW_CHARACTERS = 4096;
    // When its record came, on the wall clock.
    QDateTime arrived;
    // A test record (the operator's full test, or a record marked as one).
    bool test = false;
    // Left unacknowledged by an earlier run and announced again at this start.
    bool earlier_run = false;
    // The alerting policy's key of the call.
    quint64 key = 0;
};

struct ServiceAcknowledgement
{
    qint64 id = 0;
    QDateTime when;
    // The operating system's user of the console, and how the call ended there (the ENDED_BY_ texts).
    QString user;
    QString how;
};

enum class ServiceListenerState
{
    starting,
    ready,
    failed
};

struct ServiceListenerStatus
{
    ServiceListenerState udp = ServiceListenerState::starting;
    ServiceListenerState tcp = ServiceListenerState::starting;
    // Why each failed listener is failed; empty while it works.
    QString udp_reason;
    QString tcp_reason;
};

// The headless composition root: the intake, the history and its journal, the alert e-mail jobs, and the
// alerting policy (the calls not yet acknowledged, their escalation, webhook and acknowledgement records, the
// reopening of an earlier run's calls, link supervision), with no window and no signed-in user. Consoles attach through
// the channel and act only through the methods below. Main thread only; the state background threads use is held in
// shared pointers, since those threads are detached and may outlive this object.
class OlvaneService : public QObject, private EarlierAlerts::Screen
{
    Q_OBJECT

public:
    // Opens the history and starts the listeners. Throws when the history cannot be opened.
    explicit OlvaneService(ServiceOptions options, QObject* parent = nullptr);
    ~OlvaneService() override;
    Q_DISABLE_COPY_MOVE(OlvaneService)

    // A stop asked for by the system (SIGTERM, the service manager): closes, and logs the count of the calls
    // left unacknowledged, those taken in up to the close included.
    void shutdown_requested();
    // Stops the listeners; every call taken in ends up in the history or its journal.
    void close();

    // Every call not acknowledged, oldest first.
    std::vector<ServiceCall> unacknowledged_calls() const;
    int unacknowledged_count() const;
    // Acknowledges the call once: false when it is not (or no longer) unacknowledged, which changes nothing.
    // The acknowledgement is recorded in the history while its option is on, with who and how while that
    // option is on, and told by acknowledged() to every console.
    bool acknowledge(qint64 id, const QString& user, const QString& how);

    // The settings in effect, the password included (never to be sent to a console).
    std::shared_ptr<const NotificationSettings> settings() const;
    // Puts settings in effect and saves them (the settings file without the password; a new password, when
    // given, to the service's own store). False with the reason in error: nothing changes when the file
    // cannot be written; a password that cannot be kept leaves the rest saved. The history's part (the
    // acknowledgement table, the mark where reopening starts) follows on a thread of its own, its failure
    // logged.
    bool apply_settings(const NotificationSettings& settings, const std::optional<QString>& new_password,
                        QString& error);

    QDateTime started_at() const { return started_at_; }
    ServiceListenerStatus listener_status() const { return listeners_; }
    // The bound ports, 0 until bound.
    std::uint16_t udp_port() const;
    std::uint16_t tcp_port() const;
    const ServiceOptions& options() const { return options_; }
    const std::shared_ptr<HistoryDatabase>& database() const { return database_; }
    AlertTracker& alert_tracker() const { return *tracker_; }
    // The silence on the link to the phone system, and its trouble, while its option is on.
    LinkSupervisor& link_supervisor() const { return *link_supervisor_; }
    // Null unless the option reopens the calls an earlier run left unacknowledged.
    EarlierAlerts* earlier_alerts() const { return earlier_alerts_.get(); }
    // Null when no console socket is set or it could not be made.
    ConsoleServer* console_server() const { return console_.get(); }
    long long discarded_messages() const;

    // One run of the message pump (tests call it directly).
    void process_messages();

signals:
    // A new call was announced (also one from an earlier run at start).
    void call_announced(const olvane::ServiceCall& call);
    // A call was acknowledged, in a console or here.
    void call_acknowledged(const olvane::ServiceAcknowledgement& acknowledgement);
    // A listener changed state.
    void listener_status_changed(const olvane::ServiceListenerStatus& status);
    // Both listeners are bound for the first time.
    void ready();

private:
    void close(bool shutdown_request);
    void handle(UiMessage& message);
    void handle_listener(bool udp, bool success, const QString& text);
    void announce(std::optional<qint64> event_id, const EventRecord& event, bool earlier_run, bool raw_cut = false);
    void reopen_alerts(const std::vector<EventRecord>& calls, const std::vector<bool>& raw_cut,
                       const QString& note) override;
    void forget_acknowledged(quint64 key);
    void load_service_password(NotificationSettings& settings);
    void make_history_table_later();
    // The consoles' channel, told every call, acknowledgement and listener change.
    void open_console_channel();
    void tell_console_status();

    ServiceOptions options_;
    QDateTime started_at_;
    std::shared_ptr<HistoryDatabase> database_;
    std::shared_ptr<MessageQueue> messages_;
    std::shared_ptr<SettingsHolder> settings_;
    std::shared_ptr<PasswordGate> password_gate_;
    std::shared_ptr<EmailJobs> email_;
    std::unique_ptr<IntakeService> intake_;
    std::unique_ptr<AlertTracker> tracker_;
    std::unique_ptr<LinkSupervisor> link_supervisor_;
    std::unique_ptr<EarlierAlerts> earlier_alerts_;
    std::unique_ptr<ConsoleServer> console_;
    QTimer pump_;
    ServiceListenerStatus listeners_;
    std::shared_ptr<std::atomic<bool>> closing_ = std::make_shared<std::atomic<bool>>(false);
    bool announced_ready_ = false;
    bool closed_ = false;
    // The calls not acknowledged, by the tracker's key (which follows their arrival), and the key of each id
    // consoles name them by.
    std::map<quint64, ServiceCall> calls_;
    std::map<qint64, quint64> keys_;
    // The acknowledgement of the call being acknowledged here, as the tracker tells it.
    std::optional<ServiceAcknowledgement> acknowledging_;
    qint64 next_unstored_id_ = -1;
    // The discarded count last told to the consoles, and when.
    long long discarded_told_ = 0;
    qint64 status_told_ms_ = 0;
};

} // namespace olvane
