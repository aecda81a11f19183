#pragma once

#include "base/paths.h"

#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QCheckBox;
class QComboBox;
class QGridLayout;
class QLineEdit;
class QPushButton;

namespace olvane {

struct AlertingSettings;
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

    // The password read late from the desktop's secret store, shown unless the operator typed one.
    void show_stored_password(const QString& password);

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
    // What the last save that managed it left in the history and the system (at start: what the file said),
    // so a step that failed is tried again by the next save. The table: nothing when not known to exist,
    // else whether it has the details' columns.
    std::optional<bool> acknowledgement_table_;
    bool reopen_marked_ = false;
    bool start_at_login_applied_ = false;
};

} // namespace olvane
