#pragma once

#include "base/paths.h"

#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QCheckBox;
class QEventLoop;
class QComboBox;
class QGridLayout;
class QLineEdit;
class QPushButton;

namespace olvane {

struct AlertingSettings;
class ConsoleClient;
class Dialogs;
class EmailJobs;
struct EmailFormValues;
struct NotificationSettings;
class SettingsHolder;
class SettingsSaveJob;

// The customer and e-mail settings page. The form is filled once from the settings in effect and then
// keeps what the operator typed.
class SettingsTab : public QWidget
{
    Q_OBJECT

public:
    // paths: where the settings file is written, the data folder the note names and the history file that
    // the acknowledgement table goes into. update_customer_header runs after each save.
    SettingsTab(AppPaths paths, std::shared_ptr<SettingsHolder> settings, std::shared_ptr<EmailJobs> email,
                Dialogs& dialogs, std::function<void()> update_customer_header, QWidget* parent = nullptr);

    // Makes the form the settings in effect and writes the settings file. The writing runs on a thread of its
    // own while the event loop goes on (alerts keep opening); returns once the outcome box was shown.
    void save_email_settings();
    bool save_under_way() const { return save_ != nullptr; }
    // The program closes: waits at most wait_ms for a save under way, and logs what it did not finish, since
    // no box can say so any more. No save starts after this.
    void settle_save_on_close(int wait_ms);
    // Makes the checked form the settings in effect (not written) and starts a test e-mail.
    void send_test_email();

    // The password read late from the desktop's secret store, shown unless the operator typed one (and never
    // in a console, whose password is the service's).
    void show_stored_password(const QString& password);

    // This desk is a console of the service: the form shows the service's settings once they come, and Save
    // sends them to the service (a new password only when one is typed), which applies and keeps them; Save
    // is off until then. This desk's settings file is left as it is.
    void use_service(ConsoleClient* client);
    bool service_settings_shown() const { return service_settings_shown_; }
    // How long Save waits for the service's answer, the event loop going on meanwhile.
    static constexpr int SERVICE_ANSWER_MS = 10'000;

    EmailFormValues form_values() const;
    // The "Alerting" group as set, unchecked.
    AlertingSettings alerting_values() const;

private:
    // The "Alerting" group: options beyond the single bell, all off until the operator turns them on.
    QWidget* build_alerting_group(QWidget* parent);
    // collect_email_settings of the form with the checked "Alerting" group, and for sending also
    // validate_email_settings; nothing once the error box was shown, titled email_title for the e-mail fields
    // and "Alerting" for that group.
    std::optional<NotificationSettings> collect_form(const QString& email_title, bool for_sending);
    void fill_form(const NotificationSettings& settings);
    void save_to_service(const NotificationSettings& settings);

    AppPaths paths_;
    std::shared_ptr<SettingsHolder> settings_;
    std::shared_ptr<EmailJobs> email_;
    Dialogs* dialogs_;
    std::function<void()> update_customer_header_;
    QLineEdit* customer_name_ = nullptr;
    QLineEdit* smtp_server_ = nullptr;
    QLineEdit* smtp_port_ = nullptr;
    QLineEdit* sender_email_ = nullptr;
    QLineEdit* password_ = nullptr;
    QLineEdit* recipients_ = nullptr;
    QComboBox* security_ = nullptr;
    QCheckBox* auto_send_ = nullptr;
    QCheckBox* start_at_login_ = nullptr;
    // The control of each of alerting_options(), in their order: a check box, a spin box or a line.
    std::vector<QWidget*> alerting_fields_;
    QPushButton* save_button_ = nullptr;
    std::shared_ptr<SettingsSaveJob> save_;
    bool closing_ = false;
    QPointer<ConsoleClient> service_;
    bool service_settings_shown_ = false;
    // The wait for the service's answer to a save, while one runs.
    QEventLoop* service_wait_ = nullptr;
    // What the last save that managed it left in the history and the system (at start: what the file said),
    // so a step that failed is tried again by the next save. The table: nothing when not known to exist,
    // else whether it has the details' columns.
    std::optional<bool> acknowledgement_table_;
    bool reopen_marked_ = false;
    bool start_at_login_applied_ = false;
};

} // namespace olvane
