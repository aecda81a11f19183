#pragma once

#include "alerting/alert_tracker.h"
#include "base/constants.h"
#include "base/paths.h"
#include "notify/smtp_delivery.h"
#include "ui/diagnostics_window.h"
#include "ui/main_window.h"

#include <QObject>
#include <QPointer>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace olvane {

class AlarmSpeaker;
class AlertWindows;
class Dialogs;
class EarlierAlerts;
class EmailJobs;
class PasswordGate;
class EventScreen;
class HistoryDatabase;
class HistoryTab;
class IntakeService;
class LinkSupervisor;
struct ListenerShared;
class MessagePump;
class MessageQueue;
class MonitorTab;
struct PasswordReceiver;
class SettingsHolder;
class SettingsTab;
class ServiceConsole;
class TroubleAnnunciator;
struct EventRecord;

// What differs between the program and its tests.
struct ApplicationOptions
{
    AppPaths paths = app_paths();
    // 0 binds a free port (tests); udp_port() then tells which.
    std::uint16_t port = LISTEN_PORT;
    // Null: the application's own Qt boxes.
    Dialogs* dialogs = nullptr;
    SmtpOptions smtp_options;
    // The clock, bell and webhook options of the alerting options; smtp_options above serve escalation.
    AlertTrackerHooks alerting;
    // The link trouble's sound; null: the system bell.
    std::function<void()> ring_trouble;
    // The Olvane service's console socket: when a service there greets within console_wait_ms, this program
    // is its console and listens on no port itself. Empty: always listen here.
    QString console_socket;
    int console_wait_ms = 2000;
};

// The composition root: builds the window on the given main window, owns the shared state of the intake,
// the history and the e-mail jobs, and starts the listeners last. The state that background threads use is
// held in shared pointers, since those threads are detached and may outlive this object. GUI thread only.
class OlvaneApplication : public QObject
{
    Q_OBJECT

public:
    using Options = ApplicationOptions;

    // Takes ownership of root, which close() destroys. Throws when the history cannot be opened; root then
    // stays the caller's.
    explicit OlvaneApplication(MainWindow* root, Options options = Options());
    ~OlvaneApplication() override;
    Q_DISABLE_COPY_MOVE(OlvaneApplication)

    // The orderly shutdown: stops the listeners, closes every alert window and destroys the main window.
    void close();
    // The system shuts down or the user logs off: the window then closes without asking.
    void session_ending();
    // A stop asked for by the system (SIGTERM, a shutdown): closes without asking, with the count of the calls
    // left unacknowledged in the log.
    void shutdown_requested();

    // One run of the UI message pump.
    void process_messages();
    void show_alert(std::optional<qint64> event_id, const EventRecord& event);

    MainWindow* root() const { return root_.data(); }
    MonitorTab* monitor_tab() const { return monitor_tab_; }
    HistoryTab* history_tab() const { return history_tab_; }
    SettingsTab* settings_tab() const { return settings_tab_; }
    MessagePump& pump() const { return *pump_; }
    LinkSupervisor& link_supervisor() const { return *link_supervisor_; }
    AlarmSpeaker& alarm_speaker() const { return *speaker_; }
    TroubleAnnunciator& trouble_annunciator() const { return *trouble_; }
    // Null unless the option reopens the alerts an earlier run left unacknowledged.
    EarlierAlerts* earlier_alerts() const { return earlier_alerts_.get(); }
    AlertWindows& alert_windows() const;
    AlertTracker& alert_tracker() const;
    const std::shared_ptr<HistoryDatabase>& database() const { return database_; }
    const std::shared_ptr<MessageQueue>& messages() const { return messages_; }
    // Null unless this program is a console of the service.
    ServiceConsole* service_console() const { return console_.get(); }
    // What the diagnostics window reads, for this program.
    DiagnosticsSource diagnostics_source() const;
    ListenerStates listener_states() const;
    // The port the UDP listener is bound to, once it listens; else the configured port.
    std::uint16_t udp_port() const;
    std::uint16_t tcp_port() const;
    bool running() const;
    std::shared_ptr<ListenerShared> listener_shared() const;

private:
    void create_tabs();
    // The parts of a program that listens itself: link supervision, then the earlier run's alerts and the
    // listeners.
    void start_supervision();
    void start_listening();
    void read_stored_password(bool password_in_store);
    // Another process held the history at start: its table is made by a thread of its own once the file is free.
    void make_history_table_later();
    // The e-mail password read late from the desktop's secret store (it was locked or unreachable at start).
    void take_stored_password(const QString& password);
    // The close guard: asks while calls are not acknowledged and the option is on, unless the session ends.
    bool may_close();
    void shut_down();

    Options options_;
    QPointer<MainWindow> root_;
    std::unique_ptr<Dialogs> own_dialogs_;
    Dialogs* dialogs_ = nullptr;
    std::shared_ptr<HistoryDatabase> database_;
    std::shared_ptr<MessageQueue> messages_;
    std::shared_ptr<SettingsHolder> settings_;
    std::shared_ptr<PasswordGate> password_gate_;
    std::shared_ptr<EmailJobs> email_;
    std::unique_ptr<IntakeService> intake_;
    std::shared_ptr<AlarmSpeaker> speaker_;
    std::unique_ptr<EventScreen> screen_;
    std::unique_ptr<MessagePump> pump_;
    std::unique_ptr<LinkSupervisor> link_supervisor_;
    std::unique_ptr<TroubleAnnunciator> trouble_;
    std::unique_ptr<EarlierAlerts> earlier_alerts_;
    std::unique_ptr<ServiceConsole> console_;
    std::shared_ptr<PasswordReceiver> password_receiver_;
    // Set at the close: the thread that makes the history's table stops trying.
    std::shared_ptr<std::atomic<bool>> closing_ = std::make_shared<std::atomic<bool>>(false);
    MonitorTab* monitor_tab_ = nullptr;
    HistoryTab* history_tab_ = nullptr;
    SettingsTab* settings_tab_ = nullptr;
    bool closed_ = false;
    bool session_ending_ = false;
    bool asking_to_close_ = false;
};

} // namespace olvane
