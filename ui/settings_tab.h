#pragma once

#include "base/paths.h"

#include <QWidget>

#include <functional>
#include <memory>

class QCheckBox;
class QComboBox;
class QGridLayout;
class QLineEdit;
class QSpinBox;

namespace olvane {

struct AlertingSettings;
class Dialogs;
class EmailJobs;
struct EmailFormValues;
struct NotificationSettings;
class SettingsHolder;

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

    // Makes the form the settings in effect and writes the settings file.
    void save_email_settings();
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
    // collect_email_settings of the form, with the checked "Alerting" group. Throws ValidationError.
    NotificationSettings collect_form() const;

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
    QCheckBox* repeat_alarm_ = nullptr;
    QSpinBox* repeat_alarm_seconds_ = nullptr;
    QCheckBox* escalation_email_ = nullptr;
    QSpinBox* escalation_minutes_ = nullptr;
    QLineEdit* escalation_recipients_ = nullptr;
    QCheckBox* record_acknowledgements_ = nullptr;
    QCheckBox* webhook_ = nullptr;
    QLineEdit* webhook_url_ = nullptr;
    QCheckBox* supervise_link_ = nullptr;
    QSpinBox* supervise_minutes_ = nullptr;
    QLineEdit* phone_system_addresses_ = nullptr;
    QCheckBox* record_ack_details_ = nullptr;
    QCheckBox* mark_test_alerts_ = nullptr;
    QCheckBox* confirm_close_ = nullptr;
    QCheckBox* large_alert_text_ = nullptr;
    QCheckBox* alert_list_ = nullptr;
    QSpinBox* silence_minutes_ = nullptr;
    QCheckBox* reopen_alerts_ = nullptr;
    QCheckBox* alarm_sound_ = nullptr;
    QCheckBox* desktop_notification_ = nullptr;
};

} // namespace olvane
