/*
 * Shows the settings page, reads it back and saves it. The constructor fills the widgets from the
 * settings in effect, and collect_form() turns them back into checked settings for a save or a
 * test e-mail. A save goes to a background SettingsSaveJob or, once use_service() has set a
 * client, to the service; both waits run a nested event loop so the window stays alive. The tab
 * may be gone or closing after such a wait, so both paths check for that before going on.
 * alerting_fields_ ties alerting widgets to their options by index.
 */
#include "ui/settings_tab.h"

#include "base/background_thread.h"
#include "base/diagnostic_log.h"
#include "base/failure.h"
#include "console/console_client.h"
#include "notify/alerting_options.h"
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
#include <QEventLoop>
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
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <numeric>
#include <span>
#include <vector>

namespace olvane {

namespace {

constexpr int ENTRY_WIDTH_CHARS = 58;
constexpr int SECURITY_WIDTH_CHARS = 18;
constexpr int NOTE_WIDTH = 690;

// The place in this list is also the index in the combo box: STARTTLS 0, SSL 1, None 2. The
// constructor adds a value from outside the list after them, so size(), which is 3, is the index
// of that extra entry.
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

// Builds the whole text on each call, so the constructor can replace the first, assumed version
// with a second one when it turns out that no store runs.
QString note_text(bool store_running, const QString& folder)
{
    return QStringLiteral("Use an app password when your email provider requires multi-factor authentication. ") +
           password_store_note(store_running) + QStringLiteral("\nHistory and settings folder: ") +
           QDir::toNativeSeparators(folder);
}

// One widget with its own space above and below, as each grid row has.
QVBoxLayout* padded(QWidget* widget, int above, int below, Qt::Alignment alignment = {})
{
    // The layout starts without a parent and belongs to the grid once the caller hands it to
    // addLayout(), so the result has to be added somewhere to be freed with the page.
    auto* box = new QVBoxLayout;
    box->setContentsMargins(0, above, 0, below);
    box->addWidget(widget, 0, alignment);
    return box;
}

} // namespace

// row moves down the grid as parts are added, so the order of the blocks below is the order on
// screen. The tab shares ownership of settings and email, but keeps a plain pointer to dialogs,
// which must therefore outlive it.
SettingsTab::SettingsTab(AppPaths paths, std::shared_ptr<SettingsHolder> settings, std::shared_ptr<EmailJobs> email,
                         Dialogs& dialogs, std::function<void()> update_customer_header, QWidget* parent)
    : QWidget(parent), paths_(std::move(paths)), settings_(std::move(settings)), email_(std::move(email)),
      dialogs_(&dialogs), update_customer_header_(std::move(update_customer_header))
{
    setObjectName(QStringLiteral("email_tab"));
    const auto in_effect = settings_->current();
    // These three members hold what was last carried out, and the settings in effect at the start
    // count as carried out already. acknowledgement_table_ stays empty when acknowledgements are
    // not recorded; otherwise it tells whether details are recorded too. save_email_settings()
    // compares the form with them to choose its steps.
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
    // setWidget() turns this property on for the widget it is given, so it has to be turned off
    // after that call for the background behind the page to show through.
    frame->setAutoFillBackground(false);
    auto* grid = new QGridLayout(frame);
    grid->setContentsMargins(18, 18, 18, 18);
    grid->setHorizontalSpacing(12);
    grid->setVerticalSpacing(0);
    grid->setColumnStretch(1, 1);

    const int entry_width = fontMetrics().horizontalAdvance(QLatin1Char('0')) * ENTRY_WIDTH_CHARS;
    int row = 0;
    // Adds one labelled entry at row and moves row on. The lambda captures row by reference, so
    // the blocks after the entries carry on from where these end.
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
    // The comparison is exact, case included: "SSL" gives 1, while "ssl" gives -1 and takes the
    // second branch.
    const qsizetype known = security_choices().indexOf(in_effect->security);
    if (known >= 0) {
        security_->setCurrentIndex(static_cast<int>(known));
    } else {
        // A value from the file outside the three choices is still shown, until the operator picks a choice.
        security_->addItem(in_effect->security);
        security_->setCurrentIndex(static_cast<int>(security_choices().size()));
        // activated comes from the operator's choice and not from setCurrentIndex(), so setting up
        // the box does not trigger this. Picking SSL while there are four entries removes the one
        // at 3; at the next pick count() is 3 and nothing more is removed. As the extra entry is
        // the last, the chosen index does not shift.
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
    // Worked out from the text, so it has to follow setText(), both here and where the background
    // check replaces the text.
    note->setMinimumHeight(note->heightForWidth(NOTE_WIDTH));
    if (!platform::data_protection_available()) {
        // The note may be destroyed while the check is under way. The thread merely carries the
        // QPointer along; it is tested and used in the queued call, which runs on the application
        // object's thread, where widgets may be touched. folder is a copy, so the thread does not
        // read paths_ of a tab that may be gone.
        start_background_thread("password_store", [note = QPointer<QLabel>(note), folder = paths_.app_data_dir] {
            const bool running = platform::secret_store_available();
            QMetaObject::invokeMethod(
                QCoreApplication::instance(),
                [note, running, folder] {
                    // When a store runs, the text assumed at first is already right.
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
    // row is now one past the last row used. This empty row takes the spare height, so the rows
    // above keep together at the top.
    grid->setRowStretch(row, 1);
}

// Makes one field for each entry of alerting_options(). The type of the entry's member pointer
// decides the widget: bool gives a check box, int a spin box with words after it, QString a line
// entry. alerting_values() and fill_form() cast by the same test, so a change to this choice has
// to be made in all three.
QWidget* SettingsTab::build_alerting_group(QWidget* parent)
{
    // A copy, so the values do not depend on how long the object returned by current() lives.
    const AlertingSettings alerting = settings_->current()->alerting;
    auto* group = new QGroupBox(QStringLiteral("Alerting"), parent);
    group->setObjectName(QStringLiteral("alerting_group"));
    auto* grid = new QGridLayout(group);
    grid->setHorizontalSpacing(8);
    grid->setVerticalSpacing(6);
    grid->setColumnStretch(3, 1);
    // Words without a box of their own start where the texts of the boxes above start.
    const int box_indent = group->style()->pixelMetric(QStyle::PM_IndicatorWidth) +
                           group->style()->pixelMetric(QStyle::PM_CheckBoxLabelSpacing);
    const auto words = [group](const QString& text) {
        auto* label = new QLabel(text, group);
        label->setTextFormat(Qt::PlainText);
        return label;
    };
    const auto text_of = [](const char* text) { return text ? QString::fromUtf8(text) : QString(); };

    // Made in reading order, which is also the order Tab takes; each sentence reads across its row, the number
    // in the middle of it.
    const std::span<const AlertingOption> options = alerting_options();
    // Indices are sorted instead of the options, since alerting_fields_ follows the options' own
    // order. With cells (1,0), (0,2) and (0,0), order goes from 0, 1, 2 to 2, 1, 0: by row first,
    // then by column.
    std::vector<std::size_t> order(options.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::sort(order.begin(), order.end(), [&options](std::size_t a, std::size_t b) {
        return std::pair(options[a].cell.row, options[a].cell.column) <
               std::pair(options[b].cell.row, options[b].cell.column);
    });
    const auto row_has_number = [&options](int row) {
        return std::any_of(options.begin(), options.end(), [row](const AlertingOption& option) {
            return option.cell.row == row && std::holds_alternative<int AlertingSettings::*>(option.member);
        });
    };
    // Sized in advance, because the loop fills the places by index in screen order and not one
    // after another.
    alerting_fields_.assign(options.size(), nullptr);
    for (const std::size_t index : order) {
        const AlertingOption& option = options[index];
        const FormCell cell = option.cell;
        const QString key = QString::fromUtf8(option.key);
        QWidget* field = nullptr;
        if (const auto* flag = std::get_if<bool AlertingSettings::*>(&option.member)) {
            auto* box = new QCheckBox(text_of(option.label), group);
            box->setObjectName(key + QStringLiteral("_check"));
            // flag points at the member pointer held in the variant, hence two stars: the inner
            // one fetches the member pointer, and the .* applies it to alerting.
            box->setChecked(alerting.**flag);
            // A box in column 3 goes to the right edge of the row. Elsewhere a box spans three
            // columns, 0 to 2 when it starts at 0, unless its row also holds a number, whose spin
            // box and words need columns of their own.
            if (cell.column == 3)
                grid->addWidget(box, cell.row, cell.column, Qt::AlignRight);
            else
                grid->addWidget(box, cell.row, cell.column, 1, row_has_number(cell.row) ? 1 : 3);
            field = box;
        } else if (const auto* number = std::get_if<int AlertingSettings::*>(&option.member)) {
            // Without a label nothing is put in column 0 here, which leaves that cell to another
            // option, such as a check box whose text begins the sentence.
            QLabel* before = option.label ? words(text_of(option.label)) : nullptr;
            auto* spin = new QSpinBox(group);
            spin->setObjectName(key + QStringLiteral("_spin"));
            // The range has to come before the value: a new spin box allows 0 to 99 and would cut
            // a stored 120 down to 99. A value outside the option's own range is likewise moved to
            // the nearer end, and the form then holds that number.
            spin->setRange(option.minimum, option.maximum);
            spin->setValue(alerting.**number);
            spin->setAccessibleName(text_of(option.field_name));
            auto* after = words(QString());
            after->setObjectName(key + QStringLiteral("_words"));
            const QString one = text_of(option.unit_one);
            const QString many = text_of(option.unit_many);
            const auto say = [after, one, many](int value) { after->setText(value == 1 ? one : many); };
            // Called once by hand, since the connection below reports later changes only. A value
            // of 1 takes the unit's singular; others, 0 included, take the plural.
            say(spin->value());
            connect(spin, &QSpinBox::valueChanged, after, say);
            if (before) {
                before->setIndent(box_indent);
                grid->addWidget(before, cell.row, 0);
            }
            grid->addWidget(spin, cell.row, cell.column);
            grid->addWidget(after, cell.row, cell.column + 1);
            field = spin;
        } else {
            QLabel* before = option.label ? words(text_of(option.label)) : nullptr;
            // What is neither bool nor int has to be a QString member: std::get throws
            // std::bad_variant_access for another type.
            auto* line = new QLineEdit(alerting.*std::get<QString AlertingSettings::*>(option.member), group);
            line->setObjectName(key + QStringLiteral("_entry"));
            line->setAccessibleName(text_of(option.field_name));
            line->setPlaceholderText(text_of(option.placeholder));
            if (before) {
                before->setIndent(box_indent);
                before->setBuddy(line);
                grid->addWidget(before, cell.row, 0, 1, 3);
            }
            grid->addWidget(line, cell.row, cell.column);
            field = line;
        }
        if (option.help_is_tooltip)
            field->setToolTip(text_of(option.help));
        // Stored under the option's own index and not in order of creation, because
        // alerting_values() and fill_form() pair fields and options by that index.
        alerting_fields_[index] = field;
    }
    return group;
}

// Takes the form as it stands, with nothing checked. The port is still text, so input that is not
// a number reaches collect_email_settings(), whose Failure collect_form() shows to the operator.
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

// The casts are unchecked, so they hold only while alerting_fields_[i] is the widget that
// build_alerting_group() made for options[i]. alerting_options() must therefore give the same
// options in the same order on each call.
AlertingSettings SettingsTab::alerting_values() const
{
    AlertingSettings form;
    const std::span<const AlertingOption> options = alerting_options();
    for (std::size_t i = 0; i < options.size(); ++i) {
        QWidget* field = alerting_fields_[i];
        if (const auto* flag = std::get_if<bool AlertingSettings::*>(&options[i].member))
            form.** flag = static_cast<QCheckBox*>(field)->isChecked();
        else if (const auto* number = std::get_if<int AlertingSettings::*>(&options[i].member))
            form.** number = static_cast<QSpinBox*>(field)->value();
        else
            form.*std::get<QString AlertingSettings::*>(options[i].member) = static_cast<QLineEdit*>(field)->text();
    }
    return form;
}

// Returns settings that passed the checks, or nothing once the operator has been told why. The
// first failure ends it, so one error box appears per attempt: for the e-mail values first, then
// the alerting options, then, for sending, the further e-mail check.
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
        // Has to follow the assignment above: it is given the whole settings and would otherwise
        // see default alerting values.
        check_escalation(settings);
    } catch (const Failure& error) {
        dialogs_->error(window(), QStringLiteral("Alerting"), error.text());
        return std::nullopt;
    }
    // A plain save skips this check, so a form that does not pass it can still be kept and
    // completed later.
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

// Works in three stages: collect the form and put it in effect, run the steps on a job while a
// nested event loop keeps the window going, then record what was done and tell the operator. With
// a service set, save_to_service() takes over after the collecting.
void SettingsTab::save_email_settings()
{
    // One save at a time: its button stays off until the one under way has ended.
    if (save_ || service_wait_ || closing_)
        return;
    const std::optional<NotificationSettings> collected = collect_form(QStringLiteral("Email Settings"), false);
    if (!collected)
        return;
    const NotificationSettings& settings = *collected;
    // Branches off before replace(), so the settings in effect stay untouched until the service
    // has answered that it saved them.
    if (service_) {
        save_to_service(settings);
        return;
    }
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
    // The step stays empty when nothing changed. Going from off to on gives true, which sets the
    // mark; going from on to off gives false, which clears it.
    if (alerting.reopen_alerts != reopen_marked_)
        steps.reopen_mark = alerting.reopen_alerts;
    // Left alone while off, so an entry the user made by other means stays.
    if (settings.start_at_login || start_at_login_applied_) {
        // While the option is on, each save writes the entry anew with the present program path.
        // After a change from on to off this is false, which removes the entry.
        steps.start_at_login = settings.start_at_login;
        steps.program_path = QCoreApplication::applicationFilePath();
    }

    save_button_->setEnabled(false);
    const std::shared_ptr<SettingsSaveJob> job = SettingsSaveJob::start(std::move(steps));
    // Stays set during the nested loop: it turns away a second save at the top of this method and
    // lets settle_save_on_close() find the job. The local job keeps the object alive even if the
    // tab is destroyed meanwhile.
    save_ = job;
    const QPointer<SettingsTab> self(this);
    // The tab can be destroyed or told to close inside this call, so self is tested before
    // closing_ is read. The early return leaves save_ set, because settle_save_on_close() reads
    // the job through it.
    const bool ended = job->wait_in_event_loop();
    // The program closes: settle_save_on_close logs what the save did.
    if (!self || closing_ || !ended)
        return;
    save_.reset();
    save_button_->setEnabled(true);

    // There is an outcome to dereference: ended is true, and the job does not empty outcome_ once
    // it is set.
    const SettingsSaveOutcome outcome = *job->outcome();
    // These members move only when their step succeeded. A failed step leaves the old value, so
    // the next save of the same form finds the same difference and tries again. After a file
    // failure the three flags are false and nothing moves.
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
    // The file has been written by now, so the header is already up to date; what is reported here
    // are the steps after the file.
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

// Gives a save under way up to wait_ms to end and logs how it went. closing_ is set first, so that
// a save waiting in a nested loop returns without opening a dialog when it resumes, and a new save
// is turned away.
void SettingsTab::settle_save_on_close(int wait_ms)
{
    closing_ = true;
    // The service has the save; nothing here is left half-written.
    if (service_wait_)
        service_wait_->quit();
    if (!save_)
        return;
    // This blocks the GUI thread, yet the job can still end, because finish() only queues its
    // wake-up and does not wait for it. On a timeout the job is not cancelled, so which of its
    // steps get done is open.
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

// Fills in a password that arrives after the tab was built, unless the operator got there first.
// Text typed and then erased leaves the field empty but modified, so testing isModified() as well
// keeps the field as the operator left it.
void SettingsTab::show_stored_password(const QString& password)
{
    if (service_)
        return;
    if (password_->text().isEmpty() && !password_->isModified())
        password_->setText(password);
}

void SettingsTab::send_test_email()
{
    std::optional<NotificationSettings> settings = collect_form(QStringLiteral("Test Email"), true);
    if (!settings)
        return;
    // start_test_job() is passed no settings, so the form's values are put in effect before it is
    // called. No save job is started here.
    settings_->replace(std::move(*settings));
    dialogs_->information(window(), QStringLiteral("Test Email"),
                          QStringLiteral("The test is being sent. A result will appear shortly."));
    email_->start_test_job();
}

// Hands saving over to the service behind client, which the tab does not own. The save button
// stays off until the service's settings have filled the form, since a save before that would send
// this desk's values in their place.
void SettingsTab::use_service(ConsoleClient* client)
{
    service_ = client;
    service_settings_shown_ = false;
    save_button_->setEnabled(false);
    // Only the service's password counts here, and it is never shown.
    password_->clear();
    password_->setPlaceholderText(QStringLiteral("Kept by the Olvane service; type a new one to change it"));
    // Connected before the request at the end of this method, so that its answer finds a receiver.
    connect(client, &ConsoleClient::settings_received, this, [this](const ConsoleSettings& received) {
        // Once: later answers must not overwrite what the operator typed.
        if (service_settings_shown_)
            return;
        fill_form(settings_from_bytes(received.json));
        service_settings_shown_ = true;
        // A local save still under way turns the button on itself when it ends.
        if (!save_)
            save_button_->setEnabled(true);
    });
    // Asks again whenever the client attaches until the form has been filled, which covers an
    // earlier request that got no answer.
    connect(client, &ConsoleClient::attached, this, [this] {
        if (!service_settings_shown_ && service_)
            service_->request_settings();
    });
    client->request_settings();
}

// Puts the service's settings into the form. The password in settings is passed over: the field is
// emptied and marked as unmodified, so whatever it holds afterwards was typed by the operator.
void SettingsTab::fill_form(const NotificationSettings& settings)
{
    customer_name_->setText(settings.customer_name);
    smtp_server_->setText(settings.smtp_server);
    smtp_port_->setText(QString::number(settings.smtp_port));
    const int known = security_->findText(settings.security);
    if (known >= 0) {
        security_->setCurrentIndex(known);
    } else {
        // The constructor may already have added an entry after the three choices, so the new one
        // is found at count() - 1 and not at a fixed 3.
        security_->addItem(settings.security);
        security_->setCurrentIndex(security_->count() - 1);
    }
    sender_email_->setText(settings.sender_email);
    password_->clear();
    password_->setModified(false);
    recipients_->setText(settings.recipients);
    auto_send_->setChecked(settings.auto_send);
    start_at_login_->setChecked(settings.start_at_login);
    const std::span<const AlertingOption> options = alerting_options();
    // Relies on the same pairing of field and option as alerting_values(). Setting a spin box to a
    // different number also emits valueChanged, which brings the unit words after it up to date.
    for (std::size_t i = 0; i < options.size(); ++i) {
        QWidget* field = alerting_fields_[i];
        if (const auto* flag = std::get_if<bool AlertingSettings::*>(&options[i].member))
            static_cast<QCheckBox*>(field)->setChecked(settings.alerting.**flag);
        else if (const auto* number = std::get_if<int AlertingSettings::*>(&options[i].member))
            static_cast<QSpinBox*>(field)->setValue(settings.alerting.**number);
        else
            static_cast<QLineEdit*>(field)->setText(settings.alerting.*
                                                    std::get<QString AlertingSettings::*>(options[i].member));
    }
}

// Sends the settings and waits for the answer in a nested event loop. An answer, a lost
// connection, the timeout or settle_save_on_close() ends the wait, and the code after it tells
// these apart by closing_, answer and lost. The password field is emptied only on success, so
// after a failure a second try sends what was typed.
void SettingsTab::save_to_service(const NotificationSettings& settings)
{
    NotificationSettings sent = settings;
    std::optional<QString> password;
    // An empty field passes no password at all, which differs from passing an empty one. A typed
    // one travels beside the settings text, and clearing it in sent keeps it out of that text.
    if (!sent.password.isEmpty())
        password.emplace(sent.password);
    sent.password.clear();
    const QString title = QStringLiteral("Email Settings");
    // On false nothing has changed here: the settings in effect, the button and the fields are as
    // before, so the operator can try again.
    if (!service_->put_settings(settings_file_text(sent, QString()), password)) {
        dialogs_->error(window(), title,
                        QStringLiteral("The Olvane service cannot be reached: the settings were not saved."));
        return;
    }
    // The service answers on this thread's event loop, which goes on (alerts keep opening) until it does.
    save_button_->setEnabled(false);
    QEventLoop loop;
    std::optional<ConsoleResult> answer;
    QString lost;
    const QPointer<SettingsTab> self(this);
    const QMetaObject::Connection on_result =
        connect(service_, &ConsoleClient::result, &loop, [&answer, &loop](const ConsoleResult& result) {
            answer = result;
            loop.quit();
        });
    const QMetaObject::Connection on_lost =
        connect(service_, &ConsoleClient::detached, &loop, [&lost, &loop](const QString& reason) {
            // An empty reason is replaced by a word, because an empty lost stands for the timeout
            // in the message further down.
            lost = reason.isEmpty() ? QStringLiteral("detached") : reason;
            loop.quit();
        });
    // With loop as its context the timer is dropped when loop is destroyed, so an answer that
    // comes early leaves no late call behind.
    QTimer::singleShot(SERVICE_ANSWER_MS, &loop, &QEventLoop::quit);
    // Lets settle_save_on_close() end the wait, and makes save_email_settings() turn away a second
    // save during it.
    service_wait_ = &loop;
    loop.exec();
    // The handles are locals, so disconnecting touches no member and can come before self is
    // tested.
    QObject::disconnect(on_result);
    QObject::disconnect(on_lost);
    if (!self)
        return;
    // Points at a local loop that has ended, so it is cleared before the dialogs below and before
    // this method returns.
    service_wait_ = nullptr;
    if (closing_) {
        DiagnosticLog::instance().warning(
            answer && answer->ok ? QStringLiteral("Settings were saved by the Olvane service as Olvane closes")
                                 : QStringLiteral("Olvane closes before the Olvane service answered a settings save: "
                                                  "the service may not hold the settings saved last"));
        return;
    }
    save_button_->setEnabled(true);
    if (!answer) {
        dialogs_->error(window(), title,
                        lost.isEmpty()
                            ? QStringLiteral("The Olvane service did not answer within %1 seconds: the settings may "
                                             "not be saved.")
                                  .arg(SERVICE_ANSWER_MS / 1000)
                            : QStringLiteral("The Olvane service went away before it answered (%1): the settings may "
                                             "not be saved.")
                                  .arg(lost));
        return;
    }
    if (!answer->ok) {
        dialogs_->error(window(), title,
                        QStringLiteral("The Olvane service did not save the settings: %1").arg(answer->text));
        return;
    }
    // In effect for this desk's screen too; its own password (for nothing here) stays as it was.
    NotificationSettings here = settings;
    // settings carries the password typed for the service, so it is swapped for the one in effect
    // on this desk before replace().
    here.password = settings_->current()->password;
    settings_->replace(std::move(here));
    // The new password has been sent; left in the field, it would be sent again with the next
    // save.
    password_->clear();
    password_->setModified(false);
    if (update_customer_header_)
        update_customer_header_();
    const QString customer = settings.customer_name.trimmed();
    dialogs_->information(window(), QStringLiteral("Settings"),
                          QStringLiteral("The Olvane service answered: %1.\n\nProtected site: ").arg(answer->text) +
                              (customer.isEmpty() ? QString::fromLatin1(CUSTOMER_FALLBACK) : customer));
}

} // namespace olvane
