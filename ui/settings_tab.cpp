#include "ui/settings_tab.h"

#include "base/background_thread.h"
#include "base/diagnostic_log.h"
#include "base/failure.h"
#include "notify/email_jobs.h"
#include "notify/notification_settings.h"
#include "notify/settings_store.h"
#include "platform/password_protection.h"
#include "ui/dialogs.h"
#include "ui/settings_save.h"
#include "ui/style.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QDir>
#include <QFrame>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QSpinBox>
#include <QStyle>
#include <QVBoxLayout>

namespace olvane {

namespace {

constexpr int ENTRY_WIDTH_CHARS = 58;
constexpr int SECURITY_WIDTH_CHARS = 18;
constexpr int NOTE_WIDTH = 690;

const QStringList& security_choices()
{
    static const QStringList choices{QStringLiteral("STARTTLS"), QStringLiteral("SSL"), QStringLiteral("None")};
    return choices;
}

// Where the password is kept on this system, as the settings store keeps it; off Windows whether a store runs
// is asked on the bus, never on the window's thread, so the note starts with the usual case.
QString password_store_note(bool store_running = true)
{
    if (platform::data_protection_available())
        return QStringLiteral("The password is encrypted for this Windows user.");
    if (store_running)
        return QStringLiteral("The password is kept in the desktop's password store (Secret Service) for this "
                              "user.");
    return QStringLiteral("No password store (Secret Service) is running: the password is kept only until Olvane "
                          "closes.");
}

QString note_text(bool store_running, const QString& folder)
{
    return QStringLiteral("Use an app password when your email provider requires multi-factor authentication. ") +
           password_store_note(store_running) + QStringLiteral("\nHistory and settings folder: ") +
           QDir::toNativeSeparators(folder);
}

// One widget with its own space above and below, as each grid row has.
QVBoxLayout* padded(QWidget* widget, int above, int below, Qt::Alignment alignment = {})
{
    auto* box = new QVBoxLayout;
    box->setContentsMargins(0, above, 0, below);
    box->addWidget(widget, 0, alignment);
    return box;
}

// "minute" or "minutes" after the number of a spin box, following it as it changes.
QLabel* minutes_after(QSpinBox* spin, const QString& name, QWidget* parent)
{
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setObjectName(name);
    const auto say = [label](int minutes) {
        label->setText(minutes == 1 ? QStringLiteral("minute") : QStringLiteral("minutes"));
    };
    say(spin->value());
    QObject::connect(spin, &QSpinBox::valueChanged, label, say);
    return label;
}

} // namespace

SettingsTab::SettingsTab(AppPaths paths, std::shared_ptr<SettingsHolder> settings, std::shared_ptr<EmailJobs> email,
                         Dialogs& dialogs, std::function<void()> update_customer_header, QWidget* parent)
    : QWidget(parent), paths_(std::move(paths)), settings_(std::move(settings)), email_(std::move(email)),
      dialogs_(&dialogs), update_customer_header_(std::move(update_customer_header))
{
    setObjectName(QStringLiteral("email_tab"));
    const auto in_effect = settings_->current();
    if (in_effect->alerting.record_acknowledgements)
        acknowledgement_table_ = in_effect->alerting.record_ack_details;
    reopen_marked_ = in_effect->alerting.reopen_alerts;
    start_at_login_applied_ = in_effect->start_at_login;

    auto* page = new QVBoxLayout(this);
    page->setContentsMargins(0, 0, 0, 0);
    // The page scrolls rather than squeezes its rows when the window is too short for the options below.
    auto* scroller = new QScrollArea(this);
    scroller->setObjectName(QStringLiteral("settings_scroller"));
    scroller->setFrameShape(QFrame::NoFrame);
    scroller->setWidgetResizable(true);
    scroller->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    page->addWidget(scroller);
    auto* frame = new QFrame(scroller);
    scroller->setWidget(frame);
    scroller->viewport()->setAutoFillBackground(false);
    frame->setAutoFillBackground(false);
    auto* grid = new QGridLayout(frame);
    grid->setContentsMargins(18, 18, 18, 18);
    grid->setHorizontalSpacing(12);
    grid->setVerticalSpacing(0);
    grid->setColumnStretch(1, 1);

    const int entry_width = fontMetrics().horizontalAdvance(QLatin1Char('0')) * ENTRY_WIDTH_CHARS;
    int row = 0;
    const auto add_entry = [&](const QString& label_text, const QString& name, const QString& value) {
        auto* label = new QLabel(label_text, frame);
        label->setTextFormat(Qt::PlainText);
        auto* entry = new QLineEdit(value, frame);
        entry->setObjectName(name);
        entry->setMinimumWidth(entry_width);
        label->setBuddy(entry);
        grid->addLayout(padded(label, 7, 7, Qt::AlignLeft | Qt::AlignVCenter), row, 0);
        grid->addLayout(padded(entry, 7, 7), row, 1);
        ++row;
        return entry;
    };
    customer_name_ = add_entry(QStringLiteral("Customer / site name"), QStringLiteral("customer_name_entry"),
                               in_effect->customer_name);
    smtp_server_ =
        add_entry(QStringLiteral("SMTP server"), QStringLiteral("smtp_server_entry"), in_effect->smtp_server);
    smtp_port_ = add_entry(QStringLiteral("SMTP port"), QStringLiteral("smtp_port_entry"),
                           QString::number(in_effect->smtp_port));
    sender_email_ =
        add_entry(QStringLiteral("Sender email"), QStringLiteral("sender_email_entry"), in_effect->sender_email);
    password_ = add_entry(QStringLiteral("Email app password"), QStringLiteral("password_entry"), in_effect->password);
    password_->setEchoMode(QLineEdit::Password);
    password_->setStyleSheet(QStringLiteral("QLineEdit { lineedit-password-character: 42; }"));
    recipients_ = add_entry(QStringLiteral("Recipients (separate with commas)"), QStringLiteral("recipients_entry"),
                            in_effect->recipients);

    auto* security_label = new QLabel(QStringLiteral("Security"), frame);
    security_label->setTextFormat(Qt::PlainText);
    security_ = new QComboBox(frame);
    security_->setObjectName(QStringLiteral("security_combo"));
    security_->setEditable(false);
    security_->addItems(security_choices());
    security_->setMinimumContentsLength(SECURITY_WIDTH_CHARS);
    security_->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    const qsizetype known = security_choices().indexOf(in_effect->security);
    if (known >= 0) {
        security_->setCurrentIndex(static_cast<int>(known));
    } else {
        // A value from the file outside the three choices is still shown, until the operator picks a choice.
        security_->addItem(in_effect->security);
        security_->setCurrentIndex(static_cast<int>(security_choices().size()));
        connect(security_, &QComboBox::activated, this, [this](int index) {
            const int extra = static_cast<int>(security_choices().size());
            if (index < extra && security_->count() > extra)
                security_->removeItem(extra);
        });
    }
    security_label->setBuddy(security_);
    grid->addLayout(padded(security_label, 7, 7, Qt::AlignLeft | Qt::AlignVCenter), row, 0);
    grid->addLayout(padded(security_, 7, 7, Qt::AlignLeft), row, 1);
    ++row;

    auto_send_ =
        new QCheckBox(QStringLiteral("Automatically email recipients when an emergency call is received"), frame);
    auto_send_->setObjectName(QStringLiteral("auto_send_check"));
    auto_send_->setChecked(in_effect->auto_send);
    grid->addLayout(padded(auto_send_, 14, 8, Qt::AlignLeft), row++, 0, 1, 2);

    auto* buttons = new QHBoxLayout;
    buttons->setContentsMargins(0, 12, 0, 12);
    buttons->setSpacing(8);
    auto* save_button = new QPushButton(QStringLiteral("Save Settings"), frame);
    save_button->setObjectName(QStringLiteral("save_settings_button"));
    save_button_ = save_button;
    auto* test_button = new QPushButton(QStringLiteral("Send Test Email"), frame);
    test_button->setObjectName(QStringLiteral("send_test_email_button"));
    buttons->addWidget(save_button);
    buttons->addWidget(test_button);
    buttons->addStretch(1);
    grid->addLayout(buttons, row++, 0, 1, 2);
    connect(save_button, &QPushButton::clicked, this, &SettingsTab::save_email_settings);
    connect(test_button, &QPushButton::clicked, this, &SettingsTab::send_test_email);

    auto* note = new QLabel(frame);
    note->setObjectName(QStringLiteral("settings_note"));
    note->setTextFormat(Qt::PlainText);
    note->setWordWrap(true);
    // Lines wrap at this width; a fixed width also gives the wrapped label its full height in the grid.
    note->setFixedWidth(NOTE_WIDTH);
    note->setStyleSheet(QStringLiteral("color: %1;").arg(QLatin1String(NOTE_GREY)));
    note->setText(note_text(true, paths_.app_data_dir));
    note->setMinimumHeight(note->heightForWidth(NOTE_WIDTH));
    if (!platform::data_protection_available()) {
        start_background_thread("password_store", [note = QPointer<QLabel>(note), folder = paths_.app_data_dir] {
            const bool running = platform::secret_store_available();
            QMetaObject::invokeMethod(
                QCoreApplication::instance(),
                [note, running, folder] {
                    if (!note || running)
                        return;
                    note->setText(note_text(false, folder));
                    note->setMinimumHeight(note->heightForWidth(NOTE_WIDTH));
                },
                Qt::QueuedConnection);
        });
    }
    grid->addLayout(padded(note, 10, 0, Qt::AlignLeft), row++, 0, 1, 2);

    // The program's own options come below the e-mail form, its buttons and its note, which stay in view at
    // the window's first size; the page scrolls to these.
    start_at_login_ = new QCheckBox(QStringLiteral("Start Olvane when I log in"), frame);
    start_at_login_->setObjectName(QStringLiteral("start_at_login_check"));
    start_at_login_->setChecked(in_effect->start_at_login);
    grid->addLayout(padded(start_at_login_, 14, 8, Qt::AlignLeft), row++, 0, 1, 2);
    grid->addLayout(padded(build_alerting_group(frame), 4, 0), row++, 0, 1, 2);
    grid->setRowStretch(row, 1);
}

QWidget* SettingsTab::build_alerting_group(QWidget* parent)
{
    const AlertingSettings alerting = settings_->current()->alerting;
    auto* group = new QGroupBox(QStringLiteral("Alerting"), parent);
    group->setObjectName(QStringLiteral("alerting_group"));
    auto* grid = new QGridLayout(group);
    grid->setHorizontalSpacing(8);
    grid->setVerticalSpacing(6);
    grid->setColumnStretch(3, 1);

    const auto check = [&](const QString& text, const QString& name, bool checked) {
        auto* box = new QCheckBox(text, group);
        box->setObjectName(name);
        box->setChecked(checked);
        return box;
    };
    const auto spin = [&](const QString& name, int minimum, int maximum, int value, const QString& what) {
        auto* box = new QSpinBox(group);
        box->setObjectName(name);
        box->setRange(minimum, maximum);
        box->setValue(value);
        box->setAccessibleName(what);
        return box;
    };
    const auto words = [&](const QString& text) {
        auto* label = new QLabel(text, group);
        label->setTextFormat(Qt::PlainText);
        return label;
    };
    const auto entry = [&](const QString& name, const QString& value, const QString& what) {
        auto* line = new QLineEdit(value, group);
        line->setObjectName(name);
        line->setAccessibleName(what);
        return line;
    };

    // Each sentence reads across its row, the number in the middle of it.
    repeat_alarm_ =
        check(QStringLiteral("Repeat the alarm every"), QStringLiteral("repeat_alarm_check"), alerting.repeat_alarm);
    repeat_alarm_seconds_ = spin(QStringLiteral("repeat_alarm_seconds_spin"), AlertingSettings::MIN_REPEAT_SECONDS,
                                 AlertingSettings::MAX_REPEAT_SECONDS, alerting.repeat_alarm_seconds,
                                 QStringLiteral("Seconds between repeats of the alarm"));
    grid->addWidget(repeat_alarm_, 0, 0);
    grid->addWidget(repeat_alarm_seconds_, 0, 1);
    grid->addWidget(words(QStringLiteral("seconds while an alert is open")), 0, 2);
    record_acknowledgements_ = check(QStringLiteral("Record acknowledgements"),
                                     QStringLiteral("record_acknowledgements_check"), alerting.record_acknowledgements);
    grid->addWidget(record_acknowledgements_, 0, 3, Qt::AlignRight);

    escalation_email_ = check(QStringLiteral("If an alert is not acknowledged within"),
                              QStringLiteral("escalation_email_check"), alerting.escalation_email);
    escalation_minutes_ = spin(QStringLiteral("escalation_minutes_spin"), AlertingSettings::MIN_ESCALATION_MINUTES,
                               AlertingSettings::MAX_ESCALATION_MINUTES, alerting.escalation_minutes,
                               QStringLiteral("Minutes before the escalation email"));
    escalation_recipients_ = entry(QStringLiteral("escalation_recipients_entry"), alerting.escalation_recipients,
                                   QStringLiteral("Escalation list"));
    escalation_recipients_->setPlaceholderText(QStringLiteral("escalation addresses, separated with commas"));
    grid->addWidget(escalation_email_, 1, 0);
    grid->addWidget(escalation_minutes_, 1, 1);
    auto* minutes_words = words(QString());
    const auto say_minutes = [minutes_words](int minutes) {
        minutes_words->setText(minutes == 1 ? QStringLiteral("minute, e-mail the escalation list")
                                            : QStringLiteral("minutes, e-mail the escalation list"));
    };
    say_minutes(escalation_minutes_->value());
    connect(escalation_minutes_, &QSpinBox::valueChanged, minutes_words, say_minutes);
    minutes_words->setObjectName(QStringLiteral("escalation_minutes_words"));
    grid->addWidget(minutes_words, 1, 2);
    grid->addWidget(escalation_recipients_, 1, 3);

    webhook_ = check(QStringLiteral("Also post each alert to this web address"), QStringLiteral("webhook_check"),
                     alerting.webhook);
    webhook_url_ = entry(QStringLiteral("webhook_url_entry"), alerting.webhook_url, QStringLiteral("Webhook address"));
    webhook_url_->setPlaceholderText(QStringLiteral("https://"));
    grid->addWidget(webhook_, 2, 0, 1, 3);
    grid->addWidget(webhook_url_, 2, 3);

    supervise_link_ = check(QStringLiteral("Warn when the phone system sends nothing for"),
                            QStringLiteral("supervise_link_check"), alerting.supervise_link);
    supervise_minutes_ = spin(QStringLiteral("supervise_minutes_spin"), AlertingSettings::MIN_SUPERVISE_MINUTES,
                              AlertingSettings::MAX_SUPERVISE_MINUTES, alerting.supervise_minutes,
                              QStringLiteral("Minutes without records before the warning"));
    grid->addWidget(supervise_link_, 3, 0);
    grid->addWidget(supervise_minutes_, 3, 1);
    grid->addWidget(minutes_after(supervise_minutes_, QStringLiteral("supervise_minutes_words"), group), 3, 2);
    record_ack_details_ = check(QStringLiteral("Record who acknowledged and how"),
                                QStringLiteral("record_ack_details_check"), alerting.record_ack_details);
    grid->addWidget(record_ack_details_, 3, 3, Qt::AlignRight);
    mark_test_alerts_ = check(QStringLiteral("Mark test alerts as tests"), QStringLiteral("mark_test_alerts_check"),
                              alerting.mark_test_alerts);
    grid->addWidget(mark_test_alerts_, 4, 0, 1, 3);
    confirm_close_ = check(QStringLiteral("Ask before closing while alerts are open"),
                           QStringLiteral("confirm_close_check"), alerting.confirm_close);
    grid->addWidget(confirm_close_, 4, 3, Qt::AlignRight);
    large_alert_text_ = check(QStringLiteral("Show caller, extension and location in large text"),
                              QStringLiteral("large_alert_text_check"), alerting.large_alert_text);
    grid->addWidget(large_alert_text_, 5, 0, 1, 3);
    silence_minutes_ = spin(QStringLiteral("silence_minutes_spin"), AlertingSettings::MIN_SILENCE_MINUTES,
                            AlertingSettings::MAX_SILENCE_MINUTES, alerting.silence_minutes,
                            QStringLiteral("Minutes the Silence button stops the repeated alarm"));
    // Indented as far as the texts of the boxes above, since the sentence has no box of its own.
    auto* silence_words = words(QStringLiteral("Silence stops the repeated alarm for"));
    silence_words->setIndent(group->style()->pixelMetric(QStyle::PM_IndicatorWidth) +
                             group->style()->pixelMetric(QStyle::PM_CheckBoxLabelSpacing));
    grid->addWidget(silence_words, 6, 0);
    grid->addWidget(silence_minutes_, 6, 1);
    grid->addWidget(minutes_after(silence_minutes_, QStringLiteral("silence_minutes_words"), group), 6, 2);
    alert_list_ = check(QStringLiteral("List the active alerts in the main window"), QStringLiteral("alert_list_check"),
                        alerting.alert_list);
    grid->addWidget(alert_list_, 5, 3, Qt::AlignRight);
    reopen_alerts_ = check(QStringLiteral("Reopen unacknowledged alerts after a restart"),
                           QStringLiteral("reopen_alerts_check"), alerting.reopen_alerts);
    reopen_alerts_->setToolTip(QStringLiteral("At start, the calls of the last 24 hours that have no "
                                              "acknowledgement record open again, marked \"from an earlier run\"."));
    grid->addWidget(reopen_alerts_, 6, 3, Qt::AlignRight);
    alarm_sound_ = check(QStringLiteral("Sound an alarm through the speakers"), QStringLiteral("alarm_sound_check"),
                         alerting.alarm_sound);
    alarm_sound_->setToolTip(QStringLiteral("With each bell, a loud two-tone alarm through the desktop's sound "
                                            "output; three falling beeps when the phone system sends nothing."));
    grid->addWidget(alarm_sound_, 7, 0, 1, 3);
    desktop_notification_ = check(QStringLiteral("Show a desktop notification for each call"),
                                  QStringLiteral("desktop_notification_check"), alerting.desktop_notification);
    grid->addWidget(desktop_notification_, 7, 3, Qt::AlignRight);
    // With the link supervision: whose records count. Below whatever rows come before it.
    const int addresses_row = grid->rowCount();
    phone_system_addresses_ = entry(QStringLiteral("phone_system_addresses_entry"), alerting.phone_system_addresses,
                                    QStringLiteral("Phone system addresses"));
    phone_system_addresses_->setPlaceholderText(QStringLiteral("empty: learned from its emergency records"));
    auto* addresses_words = words(QStringLiteral("Phone system addresses (only their records count)"));
    addresses_words->setIndent(silence_words->indent());
    addresses_words->setBuddy(phone_system_addresses_);
    grid->addWidget(addresses_words, addresses_row, 0, 1, 3);
    grid->addWidget(phone_system_addresses_, addresses_row, 3);
    return group;
}

EmailFormValues SettingsTab::form_values() const
{
    EmailFormValues form;
    form.customer_name = customer_name_->text();
    form.smtp_server = smtp_server_->text();
    form.smtp_port = smtp_port_->text();
    form.security = security_->currentText();
    form.sender_email = sender_email_->text();
    form.password = password_->text();
    form.recipients = recipients_->text();
    form.auto_send = auto_send_->isChecked();
    form.start_at_login = start_at_login_->isChecked();
    return form;
}

AlertingSettings SettingsTab::alerting_values() const
{
    AlertingSettings form;
    form.repeat_alarm = repeat_alarm_->isChecked();
    form.repeat_alarm_seconds = repeat_alarm_seconds_->value();
    form.escalation_email = escalation_email_->isChecked();
    form.escalation_minutes = escalation_minutes_->value();
    form.escalation_recipients = escalation_recipients_->text();
    form.record_acknowledgements = record_acknowledgements_->isChecked();
    form.webhook = webhook_->isChecked();
    form.webhook_url = webhook_url_->text();
    form.supervise_link = supervise_link_->isChecked();
    form.supervise_minutes = supervise_minutes_->value();
    form.phone_system_addresses = phone_system_addresses_->text();
    form.record_ack_details = record_ack_details_->isChecked();
    form.mark_test_alerts = mark_test_alerts_->isChecked();
    form.confirm_close = confirm_close_->isChecked();
    form.large_alert_text = large_alert_text_->isChecked();
    form.alert_list = alert_list_->isChecked();
    form.silence_minutes = silence_minutes_->value();
    form.reopen_alerts = reopen_alerts_->isChecked();
    form.alarm_sound = alarm_sound_->isChecked();
    form.desktop_notification = desktop_notification_->isChecked();
    return form;
}

std::optional<NotificationSettings> SettingsTab::collect_form(const QString& email_title, bool for_sending)
{
    NotificationSettings settings;
    try {
        settings = collect_email_settings(form_values());
    } catch (const Failure& error) {
        dialogs_->error(window(), email_title, error.text());
        return std::nullopt;
    }
    try {
        settings.alerting = collect_alerting_settings(alerting_values());
        check_escalation(settings);
    } catch (const Failure& error) {
        dialogs_->error(window(), QStringLiteral("Alerting"), error.text());
        return std::nullopt;
    }
    if (for_sending) {
        try {
            validate_email_settings(settings);
        } catch (const Failure& error) {
            dialogs_->error(window(), email_title, error.text());
            return std::nullopt;
        }
    }
    return settings;
}

void SettingsTab::save_email_settings()
{
    // One save at a time: its button stays off until the one under way has ended.
    if (save_ || closing_)
        return;
    const std::optional<NotificationSettings> collected = collect_form(QStringLiteral("Email Settings"), false);
    if (!collected)
        return;
    const NotificationSettings& settings = *collected;
    // In effect at once, even if nothing below can be written.
    settings_->replace(settings);

    SettingsSaveSteps steps;
    steps.settings_file = paths_.settings_file;
    steps.database_file = paths_.database_file;
    steps.settings = settings;
    const AlertingSettings& alerting = settings.alerting;
    // The table appears only once the operator wants acknowledgements kept.
    steps.create_acknowledgement_table =
        alerting.record_acknowledgements &&
        (!acknowledgement_table_ || (alerting.record_ack_details && !*acknowledgement_table_));
    if (alerting.reopen_alerts != reopen_marked_)
        steps.reopen_mark = alerting.reopen_alerts;
    // Left alone while off, so an entry the user made by other means stays.
    if (settings.start_at_login || start_at_login_applied_) {
        steps.start_at_login = settings.start_at_login;
        steps.program_path = QCoreApplication::applicationFilePath();
    }

    save_button_->setEnabled(false);
    const std::shared_ptr<SettingsSaveJob> job = SettingsSaveJob::start(std::move(steps));
    save_ = job;
    const QPointer<SettingsTab> self(this);
    const bool ended = job->wait_in_event_loop();
    // The program closes: settle_save_on_close logs what the save did.
    if (!self || closing_ || !ended)
        return;
    save_.reset();
    save_button_->setEnabled(true);

    const SettingsSaveOutcome outcome = *job->outcome();
    if (outcome.acknowledgement_table_done)
        acknowledgement_table_ = alerting.record_ack_details;
    if (outcome.reopen_mark_done)
        reopen_marked_ = alerting.reopen_alerts;
    if (outcome.start_at_login_done)
        start_at_login_applied_ = settings.start_at_login;
    if (outcome.file_failure) {
        dialogs_->error(window(), QStringLiteral("Email Settings"), *outcome.file_failure);
        return;
    }
    if (update_customer_header_)
        update_customer_header_();
    if (!outcome.complete()) {
        dialogs_->error(window(), QStringLiteral("Email Settings"), outcome.failure_text());
        return;
    }
    // The record saved, whatever a test e-mail put in effect while it was written.
    const QString customer = settings.customer_name.trimmed();
    dialogs_->information(window(), QStringLiteral("Settings"),
                          QStringLiteral("Settings were saved.\n\nProtected site: ") +
                              (customer.isEmpty() ? QString::fromLatin1(CUSTOMER_FALLBACK) : customer));
}

void SettingsTab::settle_save_on_close(int wait_ms)
{
    closing_ = true;
    if (!save_)
        return;
    if (!save_->wait_for(wait_ms)) {
        DiagnosticLog::instance().warning(
            QStringLiteral("Olvane closes while the settings are being saved (waited %1 ms): the settings file, the "
                           "password store and the history may not hold the settings saved last")
                .arg(wait_ms));
        return;
    }
    const SettingsSaveOutcome outcome = *save_->outcome();
    if (outcome.file_failure)
        DiagnosticLog::instance().warning(
            QStringLiteral("The settings saved as Olvane closes could not be written: %1").arg(*outcome.file_failure));
    else if (!outcome.complete())
        DiagnosticLog::instance().warning(QStringLiteral("As Olvane closes: %1").arg(outcome.failure_text()));
    else
        DiagnosticLog::instance().info(QStringLiteral("Settings were saved as Olvane closes"));
}

void SettingsTab::show_stored_password(const QString& password)
{
    if (password_->text().isEmpty() && !password_->isModified())
        password_->setText(password);
}

void SettingsTab::send_test_email()
{
    std::optional<NotificationSettings> settings = collect_form(QStringLiteral("Test Email"), true);
    if (!settings)
        return;
    settings_->replace(std::move(*settings));
    dialogs_->information(window(), QStringLiteral("Test Email"),
                          QStringLiteral("The test is being sent. A result will appear shortly."));
    email_->start_test_job();
}

} // namespace olvane
