/*
 * Holds the constant table that describes the alerting options, the checks that some boxes must
 * pass before they are saved on, and the code that renders the table as Markdown.
 * alerting_options() lends the rows to the loops that load, save and check the settings; those
 * tell a box, a number and a text apart by the variant alternative in a row's member, and reach
 * the value through that member pointer. alerting_option() goes the other way, from a member to
 * its row. The checks run through the rows' check pointers and refuse a form by throwing
 * ValidationError.
 */
#include "notify/alerting_options.h"

#include "base/ipv4_address.h"
#include "notify/notification_settings.h"
#include "notify/settings_store.h"

#include <QStringList>

namespace olvane {

namespace {

using S = AlertingSettings;

// An option that is on but cannot work would fail silently at the worst moment; say so while saving.
void check_escalation_list(const AlertingSettings& form)
{
    // Asks only that the list has an entry. The form of each address is tested by
    // check_escalation, which in turn lets an empty list pass, so the two checks complete each
    // other.
    if (split_recipients(form.escalation_recipients).isEmpty())
        throw ValidationError(QStringLiteral("Enter at least one escalation email address."));
}

// Reached through the check pointer of the "webhook" row, so the address is tested only while that
// box is on. collect_alerting_settings has trimmed webhook_url by then, and spaces around a pasted
// address do not make it fail.
void check_webhook_address(const AlertingSettings& form)
{
    if (!is_https_address(form.webhook_url))
        throw ValidationError(QStringLiteral("The webhook address must be a web address that begins with https://."));
}

void check_phone_system_addresses(const AlertingSettings& form)
{
    // An empty list passes both tests below: no entry can be bad and the count is 0. That is how
    // supervision can be saved on without addresses, to be learned later.
    const QStringList addresses = split_address_list(form.phone_system_addresses);
    // Bad entries are gathered first instead of throwing at the first one, so a single message
    // names them all.
    QStringList bad;
    for (const QString& address : addresses)
        if (!parse_ipv4_address(address))
            bad.append(address);
    // Malformed entries are reported before the count, so a list that is both too long and
    // misspelt gets the message that names the entries to correct.
    if (!bad.isEmpty())
        throw ValidationError(QStringLiteral("Check phone system address: %1 (an IPv4 address such as "
                                             "192.168.0.10)")
                                  .arg(bad.join(QStringLiteral(", "))));
    // The limit itself is allowed: 16 addresses pass, 17 are refused. The help text of the
    // "phone_system_addresses" row spells out the 16, so a change of the constant has to be made
    // there too.
    if (addresses.size() > AlertingSettings::MAX_PHONE_SYSTEM_ADDRESSES)
        throw ValidationError(QStringLiteral("Enter at most %1 phone system addresses.")
                                  .arg(AlertingSettings::MAX_PHONE_SYSTEM_ADDRESSES));
}

// In the order of the settings file; a new option is one row here, its member in AlertingSettings and what it
// does. Rerun olvane_options_table --write docs/USER_GUIDE.md after changing a row.
const AlertingOption OPTIONS[] = {
    {.key = "repeat_alarm",
     .member = &S::repeat_alarm,
     .label = "Repeat the alarm every",
     .cell = {0, 0},
     .help = "Rings the bell again at this interval while any alert is open."},
    {.key = "repeat_alarm_seconds",
     .member = &S::repeat_alarm_seconds,
     .minimum = S::MIN_REPEAT_SECONDS,
     .maximum = S::MAX_REPEAT_SECONDS,
     .field_name = "Seconds between repeats of the alarm",
     .unit_one = "second while an alert is open",
     .unit_many = "seconds while an alert is open",
     .part_of = &S::repeat_alarm,
     .cell = {0, 1},
     .help = "How often the bell rings again."},
    {.key = "escalation_email",
     .member = &S::escalation_email,
     .label = "If an alert is not acknowledged within",
     .check = check_escalation_list,
     .cell = {1, 0},
     .help = "E-mails the escalation list once, through the SMTP server above, about a call left unacknowledged "
             "this long."},
    {.key = "escalation_minutes",
     .member = &S::escalation_minutes,
     .minimum = S::MIN_ESCALATION_MINUTES,
     .maximum = S::MAX_ESCALATION_MINUTES,
     .field_name = "Minutes before the escalation email",
     .unit_one = "minute, e-mail the escalation list",
     .unit_many = "minutes, e-mail the escalation list",
     .part_of = &S::escalation_email,
     .cell = {1, 1},
     .help = "How long a call may stay unacknowledged before the escalation e-mail."},
    {.key = "escalation_recipients",
     .member = &S::escalation_recipients,
     .field_name = "Escalation list",
     .placeholder = "escalation addresses, separated with commas",
     .part_of = &S::escalation_email,
     .cell = {1, 3},
     .help = "Who gets the escalation e-mail: addresses separated with commas."},
    {.key = "record_acknowledgements",
     .member = &S::record_acknowledgements,
     .label = "Record acknowledgements",
     .cell = {0, 3},
     .help = "Keeps the time of each acknowledgement in the history file."},
    {.key = "webhook",
     .member = &S::webhook,
     .label = "Also post each alert to this web address",
     .check = check_webhook_address,
     .cell = {2, 0},
     .help = "Posts each alert to the web address (HTTPS only)."},
    {.key = "webhook_url",
     .member = &S::webhook_url,
     .field_name = "Webhook address",
     .placeholder = "https://",
     .part_of = &S::webhook,
     .cell = {2, 3},
     .help = "The https:// address the alerts are posted to."},
    {.key = "supervise_link",
     .member = &S::supervise_link,
     .label = "Warn when the phone system sends nothing for",
     .check = check_phone_system_addresses,
     .cell = {3, 0},
     .help = "Raises a link trouble (an amber window on top, its bell, an ERROR record, an e-mail) when no record "
             "comes from the phone system for this long."},
    {.key = "supervise_minutes",
     .member = &S::supervise_minutes,
     .minimum = S::MIN_SUPERVISE_MINUTES,
     .maximum = S::MAX_SUPERVISE_MINUTES,
     .field_name = "Minutes without records before the warning",
     .unit_one = "minute",
     .unit_many = "minutes",
     .part_of = &S::supervise_link,
     .cell = {3, 1},
     .help = "The silence that counts as a broken link."},
    {.key = "phone_system_addresses",
     .member = &S::phone_system_addresses,
     .label = "Phone system addresses (only their records count)",
     .field_name = "Phone system addresses",
     .placeholder = "empty: learned from its emergency records",
     .part_of = &S::supervise_link,
     .cell = {8, 3},
     .help = "The IPv4 addresses whose records keep the supervision quiet, separated with commas, at most 16; "
             "empty: learned from the emergency records."},
    {.key = "record_ack_details",
     .member = &S::record_ack_details,
     .label = "Record who acknowledged and how",
     .needs = &S::record_acknowledgements,
     .needs_reason = "Who acknowledged and how are kept with the acknowledgements",
     .cell = {3, 3},
     .help = "Also keeps who acknowledged (the system's user name) and how the alert ended."},
    {.key = "mark_test_alerts",
     .member = &S::mark_test_alerts,
     .label = "Mark test alerts as tests",
     .cell = {4, 0},
     .help = "Marks the alert of \"Run Full Test\" as a test wherever it is shown."},
    {.key = "confirm_close",
     .member = &S::confirm_close,
     .label = "Ask before closing while alerts are open",
     .cell = {4, 3},
     .help = "Every close of the main window by the operator asks first, with the count of open calls."},
    {.key = "large_alert_text",
     .member = &S::large_alert_text,
     .label = "Show caller, extension and location in large text",
     .cell = {5, 0},
     .help = "Shows the User, Extension and Location of each alert opened after saving in 24-point type."},
    {.key = "alert_list",
     .member = &S::alert_list,
     .label = "List the active alerts in the main window",
     .cell = {5, 3},
     .help = "Lists every call not yet acknowledged in the main window, each with its ACKNOWLEDGE; only the newest "
             "5 get a window."},
    {.key = "silence_minutes",
     .member = &S::silence_minutes,
     .minimum = S::MIN_SILENCE_MINUTES,
     .maximum = S::MAX_SILENCE_MINUTES,
     .label = "Silence stops the repeated alarm for",
     .field_name = "Minutes the Silence button stops the repeated alarm",
     .unit_one = "minute",
     .unit_many = "minutes",
     .cell = {6, 1},
     .help = "How long \"Silence\" stops the repeated bell; a new call ends it."},
    {.key = "reopen_alerts",
     .member = &S::reopen_alerts,
     .label = "Reopen unacknowledged alerts after a restart",
     .needs = &S::record_acknowledgements,
     .needs_reason = "Alerts are reopened after a restart only when their acknowledgements are recorded",
     .cell = {6, 3},
     .help = "At start, the calls of the last 24 hours that have no acknowledgement record open again, marked "
             "\"from an earlier run\".",
     .help_is_tooltip = true},
    {.key = "alarm_sound",
     .member = &S::alarm_sound,
     .label = "Sound an alarm through the speakers",
     .cell = {7, 0},
     .help = "With each bell, a loud two-tone alarm through the desktop's sound output; three falling beeps when "
             "the phone system sends nothing.",
     .help_is_tooltip = true},
    {.key = "desktop_notification",
     .member = &S::desktop_notification,
     .label = "Show a desktop notification for each call",
     .cell = {7, 3},
     .help = "Sends each new call to the desktop's notifications as critical, withdrawn at its acknowledgement; the "
             "window and the bell stay."},
};

QString quoted(const QString& text)
{
    return QLatin1Char('"') + text + QLatin1Char('"');
}

// The number that completes a box's sentence in its form row.
const AlertingOption* number_of(const AlertingOption& box)
{
    // The box must hold a bool member, or std::get throws; guide_name tests that before calling. A
    // match has to belong to the box, share its row and be a number: for "escalation_email" this
    // finds "escalation_minutes" and passes over "escalation_recipients", which is in the same row
    // but is a text.
    for (const AlertingOption& option : OPTIONS)
        if (option.part_of == std::get<bool S::*>(box.member) && option.cell.row == box.cell.row &&
            std::holds_alternative<int S::*>(option.member))
            return &option;
    // Reached for a box whose label is a whole sentence by itself, such as "webhook", whose only
    // dependent row is a text.
    return nullptr;
}

// How the guide names an option: the sentence on the form, else the field's name.
QString guide_name(const AlertingOption& option)
{
    // Puts a literal N where the form has its number field, and takes the plural unit because N
    // stands for any value. The "repeat_alarm" row becomes "Repeat the alarm every N seconds while
    // an alert is open", quotes included.
    const auto sentence = [](const char* before, const AlertingOption& number) {
        return quoted(QString::fromUtf8(before) + QStringLiteral(" N ") + QString::fromUtf8(number.unit_many));
    };
    // Boxes are settled here, with or without a number, so the tests further down deal with
    // numbers and texts alone.
    if (std::holds_alternative<bool S::*>(option.member)) {
        const AlertingOption* number = number_of(option);
        return number ? sentence(option.label, *number) : quoted(QString::fromUtf8(option.label));
    }
    // A number that completes a box's sentence has no label of its own, so it goes by its field
    // name without quotes: "repeat_alarm_seconds" is listed as Seconds between repeats of the
    // alarm. This test must come before the label is used below, since the label is null here.
    if (option.label == nullptr)
        return QString::fromUtf8(option.field_name);
    // A number with its own label makes its own sentence: "silence_minutes" gives "Silence stops
    // the repeated alarm for N minutes".
    if (std::holds_alternative<int S::*>(option.member))
        return sentence(option.label, option);
    return quoted(QString::fromUtf8(option.label));
}

} // namespace

// The span refers to the static array itself, so it and pointers to its rows stay valid while the
// program runs. Callers depend on the row order: alerting_members writes in it, and
// collect_alerting_settings reports the first row that fails.
std::span<const AlertingOption> alerting_options()
{
    return OPTIONS;
}

// Variants compare by alternative first and then by member pointer, so a bool member can never
// match a number's or a text's row. Callers that look up a row's needs use the result without a
// null test; a member named in needs must therefore have a row of its own, with a label.
const AlertingOption* alerting_option(const AlertingOption::Member& member)
{
    for (const AlertingOption& option : OPTIONS)
        if (option.member == member)
            return &option;
    return nullptr;
}

QString alerting_options_table()
{
    // A freshly made AlertingSettings supplies the Default column, so a changed initial value
    // shows up in the table without an edit here.
    const AlertingSettings defaults;
    QString table = QStringLiteral("| Option | Settings file member | Default | Range | Needs | What it does |\n"
                                   "| --- | --- | --- | --- | --- | --- |\n");
    for (const AlertingOption& option : OPTIONS) {
        // Both start empty and a box or a text never sets the range, which leaves that cell blank.
        // The "repeat_alarm_seconds" row gets the value 30 and the range "5 to 300".
        QString value;
        QString range;
        if (const auto* flag = std::get_if<bool S::*>(&option.member))
            value = defaults.**flag ? QStringLiteral("on") : QStringLiteral("off");
        else if (const auto* number = std::get_if<int S::*>(&option.member)) {
            value = QString::number(defaults.**number);
            range = QStringLiteral("%1 to %2").arg(option.minimum).arg(option.maximum);
        } else {
            const QString& text = defaults.*std::get<QString S::*>(option.member);
            // An empty default is written as a word, because a blank cell would look like a
            // missing entry.
            value = text.isEmpty() ? QStringLiteral("empty") : quoted(text);
        }
        // Lists the option named in needs, not the box named in part_of: "reopen_alerts" shows
        // "Record acknowledgements", while "webhook_url" has a blank cell.
        const QString needs =
            option.needs ? quoted(QString::fromUtf8(alerting_option(option.needs)->label)) : QString();
        // The six texts go through one arg call, which fills all places in a single pass, so a
        // "%1" inside a help text would stay as it is. A "|" in the help is escaped because
        // Markdown would otherwise begin a new column there.
        table += QStringLiteral("| %1 | `%2` | %3 | %4 | %5 | %6 |\n")
                     .arg(guide_name(option), QString::fromUtf8(option.key), value, range, needs,
                          QString::fromUtf8(option.help).replace(QLatin1Char('|'), QStringLiteral("\\|")));
    }
    return table;
}

} // namespace olvane
