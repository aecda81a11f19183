#pragma once

#include "ui/app_services.h"

#include <QWidget>

class QCheckBox;
class QComboBox;
class QLineEdit;

namespace olvane {

struct EmailFormValues;

// The customer and e-mail settings page. The form is filled once from the settings in effect and then
// keeps what the operator typed.
class SettingsTab : public QWidget
{
    Q_OBJECT

public:
    explicit SettingsTab(const AppServices& services, QWidget* parent = nullptr);

    // Makes the form the settings in effect and writes the settings file.
    void save_email_settings();
    // Makes the checked form the settings in effect (not written) and starts a test e-mail.
    void send_test_email();

    EmailFormValues form_values() const;

private:
    AppServices services_;
    QLineEdit* customer_name_ = nullptr;
    QLineEdit* smtp_server_ = nullptr;
    QLineEdit* smtp_port_ = nullptr;
    QLineEdit* sender_email_ = nullptr;
    QLineEdit* password_ = nullptr;
    QLineEdit* recipients_ = nullptr;
    QComboBox* security_ = nullptr;
    QCheckBox* auto_send_ = nullptr;
    QCheckBox* start_at_login_ = nullptr;
};

} // namespace olvane
