/*
 * Drives the real settings page, details window and whole program with alerting options switched
 * on and off, and checks what the user sees, what reaches the settings file and what changes in
 * the history database. The page tests find widgets by object name, fill them in, save, and then
 * read the recorded dialog, the settings in effect and the files. A dialog titled "Settings" marks
 * a save that went through, and one titled "Alerting" marks a refusal. The program tests write a
 * settings file first, start the application on it and then raise alerts by hand. A text
 * description of the alerting group's grid pins its layout and Tab order, so a changed word, limit
 * or cell shows up as a text difference.
 */
#include "app/application.h"
#include "base/diagnostic_log.h"
#include "base/event_record.h"
#include "history/alert_acknowledgements.h"
#include "history/history_database.h"
#include "history/unacknowledged_calls.h"
#include "notify/alerting_options.h"
#include "notify/email_jobs.h"
#include "notify/notification_settings.h"
#include "notify/settings_store.h"
#include "tests/support/https_server.h"
#include "tests/support/temp_folder.h"
#include "tests/support/test_certificates.h"
#include "tests/support/wait_until.h"
#include "tests/ui/page_services.h"
#include "tests/ui/recording_dialogs.h"
#include "ui/active_alerts.h"
#include "ui/alert_window.h"
#include "ui/details_window.h"
#include "ui/main_window.h"
#include "ui/monitor_tab.h"
#include "ui/settings_tab.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QStyle>

#include <gtest/gtest.h>

#include <algorithm>

namespace olvane {
namespace {

using namespace std::chrono_literals;
using Kind = testing::RecordingDialogs::Kind;

// Returns a fresh copy with the same values on each call, so a test can store one and build its
// expected text from another. The e-mail status given here reappears word for word in the details
// window test, so a change must be made in both places.
EventRecord sample_event()
{
    EventRecord event;
    event.received_at = QStringLiteral("2025-03-04 02:05:09 PM");
    event.user_extension = QStringLiteral("201");
    event.email_status = QStringLiteral("Not enabled");
    event.raw_message = QStringLiteral("CALL: 911 dialled");
    return event;
}

// The page services come first among the bases and the tab is a member, so the services and the
// dialogs exist before the tab is built and outlive it when the test ends.
class AlertingSettingsPage : public testing::PageServices, public ::testing::Test
{
protected:
    // The e-mail jobs must be made before the tab, which receives them in its constructor. The tab
    // starts from default settings; a test that needs others replaces the settings and builds a
    // new tab.
    AlertingSettingsPage()
    {
        services.email = EmailJobs::create(services.database, services.messages, services.settings);
        tab = std::make_unique<SettingsTab>(services.paths, services.settings, services.email, dialogs, nullptr);
    }
    // Gives null when no child has both this object name and type T. Object names are therefore
    // part of what these tests fix: renaming a widget on the page means renaming it here.
    template <typename T> T* find(const char* name) const { return tab->findChild<T*>(QLatin1String(name)); }
    // Looks at the file's bytes instead of opening the database, so the check itself cannot create
    // or alter a table.
    bool has_acknowledgement_table() const
    {
        // SQLite keeps the schema as plain text in the file.
        return testing::read_file(services.paths.database_file).contains("CREATE TABLE alert_acknowledgements");
    }

    std::unique_ptr<SettingsTab> tab;
};

// Checks the defaults and limits of an untouched form, then saves with all of alerting off. The
// save may change the customer name and nothing else, either in the settings file or in the
// history.
TEST_F(AlertingSettingsPage, TheGroupStartsOffAndSavingItOffWritesTodaysFile)
{
    auto* group = find<QGroupBox>("alerting_group");
    ASSERT_NE(group, nullptr);
    EXPECT_EQ(group->title(), QStringLiteral("Alerting"));
    // The name is streamed into the failure message, since the line number alone would not tell
    // which of the boxes was ticked.
    for (const char* name :
         {"repeat_alarm_check", "escalation_email_check", "record_acknowledgements_check", "webhook_check",
          "supervise_link_check", "record_ack_details_check", "mark_test_alerts_check", "confirm_close_check",
          "alert_list_check", "reopen_alerts_check"})
        EXPECT_FALSE(find<QCheckBox>(name)->isChecked()) << name;
    EXPECT_FALSE(find<QCheckBox>("large_alert_text_check")->isChecked());
    EXPECT_EQ(find<QSpinBox>("supervise_minutes_spin")->value(), 15);
    EXPECT_EQ(find<QSpinBox>("supervise_minutes_spin")->minimum(), 1);
    EXPECT_EQ(find<QSpinBox>("supervise_minutes_spin")->maximum(), 1440);
    EXPECT_EQ(find<QSpinBox>("repeat_alarm_seconds_spin")->minimum(), 5);
    EXPECT_EQ(find<QSpinBox>("repeat_alarm_seconds_spin")->maximum(), 300);
    EXPECT_EQ(find<QSpinBox>("silence_minutes_spin")->value(), 2);
    EXPECT_EQ(find<QSpinBox>("silence_minutes_spin")->minimum(), 1);
    EXPECT_EQ(find<QSpinBox>("silence_minutes_spin")->maximum(), 60);
    EXPECT_EQ(find<QCheckBox>("webhook_check")->text(), QStringLiteral("Also post each alert to this web address"));

    // Taken before the save so that the last check can compare the whole database byte for byte.
    // That is stricter than looking for the one table, as it catches any write to the history.
    const QByteArray history_before = testing::read_file(services.paths.database_file);
    find<QLineEdit>("customer_name_entry")->setText(QStringLiteral("Acme"));
    tab->save_email_settings();
    // An ASSERT, not an EXPECT: the lines after it index the first box, so the test has to stop
    // here when the list is empty.
    ASSERT_EQ(dialogs.boxes.size(), 1u);
    EXPECT_EQ(dialogs.boxes[0].title, QStringLiteral("Settings"));
    // Starts from default settings and changes the customer name alone, so the expected file text
    // follows the defaults and any alerting key written with a different value breaks the
    // equality.
    NotificationSettings today;
    today.customer_name = QStringLiteral("Acme");
    EXPECT_EQ(testing::read_file(services.paths.settings_file), settings_file_text(today, QString()));
    EXPECT_FALSE(has_acknowledgement_table());
    EXPECT_EQ(testing::read_file(services.paths.database_file), history_before);
}

// Sets the options through their widgets, saves once and compares the result as a whole structure,
// so an option stored in the wrong field fails as surely as one that is lost.
TEST_F(AlertingSettingsPage, OptionsTurnedOnAreSavedAndTheTableAppears)
{
    find<QCheckBox>("repeat_alarm_check")->setChecked(true);
    find<QSpinBox>("repeat_alarm_seconds_spin")->setValue(20);
    // Needed because the escalation is ticked below: with an empty server field the save would be
    // refused, as the no_server row further down shows.
    find<QLineEdit>("smtp_server_entry")->setText(QStringLiteral("smtp.site.test"));
    find<QCheckBox>("escalation_email_check")->setChecked(true);
    find<QSpinBox>("escalation_minutes_spin")->setValue(3);
    find<QLineEdit>("escalation_recipients_entry")->setText(QStringLiteral(" boss@site.test "));
    find<QCheckBox>("record_acknowledgements_check")->setChecked(true);
    find<QCheckBox>("webhook_check")->setChecked(true);
    find<QLineEdit>("webhook_url_entry")->setText(QStringLiteral("https://hooks.example.test/a"));
    find<QCheckBox>("supervise_link_check")->setChecked(true);
    find<QSpinBox>("supervise_minutes_spin")->setValue(45);
    find<QCheckBox>("record_ack_details_check")->setChecked(true);
    find<QCheckBox>("mark_test_alerts_check")->setChecked(true);
    find<QCheckBox>("confirm_close_check")->setChecked(true);
    find<QCheckBox>("large_alert_text_check")->setChecked(true);
    find<QCheckBox>("alert_list_check")->setChecked(true);
    find<QSpinBox>("silence_minutes_spin")->setValue(7);
    find<QCheckBox>("reopen_alerts_check")->setChecked(true);
    tab->save_email_settings();
    ASSERT_EQ(dialogs.boxes.size(), 1u);
    EXPECT_EQ(dialogs.boxes[0].title, QStringLiteral("Settings"));

    // Built from defaults with each changed field listed. An option added to the form steps above
    // needs its line here too, or the two comparisons below fail.
    AlertingSettings expected;
    expected.supervise_link = true;
    expected.supervise_minutes = 45;
    expected.record_ack_details = true;
    expected.mark_test_alerts = true;
    expected.confirm_close = true;
    expected.large_alert_text = true;
    expected.alert_list = true;
    expected.silence_minutes = 7;
    expected.repeat_alarm = true;
    expected.repeat_alarm_seconds = 20;
    expected.escalation_email = true;
    expected.escalation_minutes = 3;
    expected.escalation_recipients = QStringLiteral("boss@site.test");
    expected.record_acknowledgements = true;
    expected.webhook = true;
    expected.webhook_url = QStringLiteral("https://hooks.example.test/a");
    expected.reopen_alerts = true;
    // Checked twice: first the settings in effect in this process, then a fresh load from disk. A
    // save that updated one and not the other would pass only half of this.
    EXPECT_EQ(services.settings->current()->alerting, expected);
    EXPECT_EQ(load_settings(services.paths.settings_file).alerting, expected);
    EXPECT_TRUE(has_acknowledgement_table());
    EXPECT_TRUE(testing::read_file(services.paths.database_file).contains("acknowledged_by TEXT, ended_by TEXT"))
        << "saved on with who and how, the table is made with their columns";
    EXPECT_EQ(find<QLineEdit>("escalation_recipients_entry")->text(), QStringLiteral(" boss@site.test "))
        << "the form keeps what was typed";
}

// One refused form. The strings are literals, so the pointers stay valid for the whole run. The
// name also becomes the suffix of the test's name, where GoogleTest accepts letters, digits and
// underscores but no spaces or dashes.
struct EscalationCase
{
    const char* name;
    const char* server;
    const char* addresses;
    const char* refusal;
};

// The row's name, not its bytes, in the test list and in failures.
void PrintTo(const EscalationCase& row, std::ostream* out)
{
    *out << row.name;
}

// Adds the parameter to the page fixture, which TEST_P needs, so these cases run against the same
// freshly built tab as the plain tests.
class EscalationRefusal : public AlertingSettingsPage, public ::testing::WithParamInterface<EscalationCase>
{
};

// A refusal must leave no trace: one dialog naming the cause, settings still equal to the defaults
// and a settings file that reads as empty.
TEST_P(EscalationRefusal, SaveRefusesAnEscalationThatCannotGoOut)
{
    const EscalationCase c = GetParam();
    // Each row has a single fault. With no server the address is good, and with a bad address the
    // server is filled in, so the message expected can have one cause only.
    find<QLineEdit>("smtp_server_entry")->setText(QString::fromUtf8(c.server));
    find<QCheckBox>("escalation_email_check")->setChecked(true);
    find<QLineEdit>("escalation_recipients_entry")->setText(QString::fromUtf8(c.addresses));
    tab->save_email_settings();
    ASSERT_EQ(dialogs.boxes.size(), 1u);
    EXPECT_EQ(dialogs.boxes[0].title, QStringLiteral("Alerting"));
    EXPECT_EQ(dialogs.boxes[0].text, QString::fromUtf8(c.refusal));
    EXPECT_EQ(*services.settings->current(), NotificationSettings{});
    EXPECT_TRUE(testing::read_file(services.paths.settings_file).isEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EscalationRefusal,
    ::testing::Values(EscalationCase{"no_server", "", "boss@site.test",
                                     "Escalation emails are sent through the SMTP server: enter the SMTP server, or "
                                     "turn the escalation off."},
                      EscalationCase{"not_an_address", "smtp.site.test", "bob", "Check escalation address: bob"},
                      EscalationCase{"one_bad_of_two", "smtp.site.test", "boss@site.test; night@site",
                                     "Check escalation address: night@site"}),
    [](const ::testing::TestParamInfo<EscalationCase>& info) { return std::string(info.param.name); });

// "bob" is the same text that the not_an_address row has refused, and the server is empty as well.
// With the escalation box unticked neither matters and the save goes through.
TEST_F(AlertingSettingsPage, AnEscalationThatIsOffIsNotChecked)
{
    find<QLineEdit>("escalation_recipients_entry")->setText(QStringLiteral("bob"));
    tab->save_email_settings();
    ASSERT_EQ(dialogs.boxes.size(), 1u);
    EXPECT_EQ(dialogs.boxes[0].title, QStringLiteral("Settings"));
}

// The label follows the spin box at once, with no save between the steps. Going from the default
// to 1 and then to 2 covers the change to the singular and the change back.
TEST_F(AlertingSettingsPage, TheEscalationSentenceCountsItsMinutes)
{
    auto* minutes = find<QSpinBox>("escalation_minutes_spin");
    auto* words = find<QLabel>("escalation_minutes_words");
    EXPECT_EQ(words->text(), QStringLiteral("minutes, e-mail the escalation list"));
    minutes->setValue(1);
    EXPECT_EQ(words->text(), QStringLiteral("minute, e-mail the escalation list"));
    minutes->setValue(2);
    EXPECT_EQ(words->text(), QStringLiteral("minutes, e-mail the escalation list"));
}

TEST_F(AlertingSettingsPage, AnOptionThatCannotWorkIsRefusedAndNothingChanges)
{
    find<QCheckBox>("webhook_check")->setChecked(true);
    find<QLineEdit>("webhook_url_entry")->setText(QStringLiteral("http://hooks.example.test/a"));
    tab->save_email_settings();
    tab->send_test_email();
    // The first box comes from the save and the second from the test e-mail, in the order of the
    // two calls above.
    ASSERT_EQ(dialogs.boxes.size(), 2u);
    // Titled by the group at fault, on either button.
    EXPECT_EQ(dialogs.boxes[0].title, QStringLiteral("Alerting"));
    EXPECT_EQ(dialogs.boxes[0].text,
              QStringLiteral("The webhook address must be a web address that begins with https://."));
    EXPECT_EQ(dialogs.boxes[1].title, QStringLiteral("Alerting"));
    EXPECT_EQ(dialogs.boxes[1].text, dialogs.boxes[0].text);
    EXPECT_EQ(*services.settings->current(), NotificationSettings{});
    EXPECT_TRUE(testing::read_file(services.paths.settings_file).isEmpty());
}

// Only calls from the moment the reopening is turned on are sure to have their acknowledgements recorded.
TEST_F(AlertingSettingsPage, ReopeningNeedsTheRecordAndStartsFromTheMomentItIsTurnedOn)
{
    // Follows the stored starting point through four states: refused, turned on, saved again while
    // on, and turned off and on again. The start is one past the records inserted so far, so the
    // number tells at which moment it was taken.
    const QString history = services.paths.database_file;
    find<QCheckBox>("reopen_alerts_check")->setChecked(true);
    tab->save_email_settings();
    ASSERT_EQ(dialogs.boxes.size(), 1u);
    EXPECT_EQ(dialogs.boxes[0].title, QStringLiteral("Alerting"));
    EXPECT_EQ(dialogs.boxes[0].text,
              QStringLiteral("Alerts are reopened after a restart only when their acknowledgements are recorded: tick "
                             "\"Record acknowledgements\" as well."));
    // The refused save must not leave a starting point behind, or a later valid save could keep a
    // moment at which acknowledgements were not yet being recorded.
    EXPECT_EQ(fetch_reopen_start(history), std::nullopt);

    // One call is inserted before the option is first accepted, so the start is 2 and that earlier
    // call is left out. The second insert comes after it, and saving again must not move the start
    // to 3.
    find<QCheckBox>("record_acknowledgements_check")->setChecked(true);
    services.database->insert(sample_event());
    tab->save_email_settings();
    EXPECT_EQ(fetch_reopen_start(history), 2);
    services.database->insert(sample_event());
    tab->save_email_settings();
    EXPECT_EQ(fetch_reopen_start(history), 2) << "saved on again, it still starts where it was turned on";

    // Turning the option off clears the start. With two calls in the history by now, turning it on
    // again gives 3 and not the old 2.
    find<QCheckBox>("reopen_alerts_check")->setChecked(false);
    tab->save_email_settings();
    EXPECT_EQ(fetch_reopen_start(history), std::nullopt);
    EXPECT_FALSE(load_settings(services.paths.settings_file).alerting.reopen_alerts);
    find<QCheckBox>("reopen_alerts_check")->setChecked(true);
    tab->save_email_settings();
    EXPECT_EQ(fetch_reopen_start(history), 3);
}

// Each option's row takes its value from the settings in effect to its control, back from the form and through
// the file, whatever its kind.
TEST_F(AlertingSettingsPage, EveryRowCarriesItsValueFromTheFileThroughTheFormAndBack)
{
    // The server is set because the loop below turns on every true-or-false option, the escalation
    // among them, and an escalation without a server is refused.
    NotificationSettings saved;
    saved.smtp_server = QStringLiteral("smtp.site.test");
    // A reference into the settings that are handed over below, so what the loop writes lands in
    // them without a copy back.
    AlertingSettings& changed = saved.alerting;
    // Goes through the option table, so a new row is covered without touching this test. Numbers
    // take their maximum, which the spin box can hold without clamping, and texts contain the
    // option's own key, so values swapped between two rows would differ.
    for (const AlertingOption& option : alerting_options()) {
        // The member is held as one of three pointer-to-member types. get_if returns a pointer to
        // that pointer, hence the two stars: one reaches the member pointer and the other, as part
        // of the .* operator, applies it to the settings.
        if (const auto* flag = std::get_if<bool AlertingSettings::*>(&option.member))
            changed.** flag = true;
        else if (const auto* number = std::get_if<int AlertingSettings::*>(&option.member))
            changed.** number = option.maximum;
        else
            changed.*std::get<QString AlertingSettings::*>(option.member) =
                QStringLiteral("%1@10.0.0.1").arg(QLatin1String(option.key));
    }
    // What the checks of the options that are on take.
    changed.escalation_recipients = QStringLiteral("boss@site.test");
    changed.webhook_url = QStringLiteral("https://hooks.example.test/a");
    changed.phone_system_addresses = QStringLiteral("10.0.0.1");
    ASSERT_NE(changed, AlertingSettings{});
    services.settings->replace(saved);
    // The fixture's tab was filled from the defaults, so a new one is built after the replacement
    // to take its values from the changed settings.
    tab = std::make_unique<SettingsTab>(services.paths, services.settings, services.email, dialogs, nullptr);
    EXPECT_EQ(tab->alerting_values(), changed);
    tab->save_email_settings();
    ASSERT_EQ(dialogs.boxes.size(), 1u);
    // On a refusal the message text is printed, which tells which option's check the made-up
    // values did not meet.
    EXPECT_EQ(dialogs.boxes[0].title, QStringLiteral("Settings")) << dialogs.boxes[0].text.toStdString();
    EXPECT_EQ(load_settings(services.paths.settings_file).alerting, changed);
}

// Every cell of the group in reading order, then the order Tab walks its fields.
QStringList describe_group(QGroupBox* group)
{
    // The group's layout must be a grid. What follows asks it for positions, spans and stretches
    // that other layouts do not have.
    auto* grid = qobject_cast<QGridLayout*>(group->layout());
    struct Cell
    {
        int row, column, rows, columns;
        QWidget* widget;
        Qt::Alignment alignment;
    };
    // Collected first and sorted afterwards, because a grid numbers its items in the order they
    // were added, which need not be the order in which they are read.
    std::vector<Cell> cells;
    for (int i = 0; i < grid->count(); ++i) {
        Cell cell{};
        grid->getItemPosition(i, &cell.row, &cell.column, &cell.rows, &cell.columns);
        cell.widget = grid->itemAt(i)->widget();
        cell.alignment = grid->itemAt(i)->alignment();
        cells.push_back(cell);
    }
    // Compares the row first and the column second, so the cell at 0,3 comes before the one at
    // 1,0.
    std::sort(cells.begin(), cells.end(),
              [](const Cell& a, const Cell& b) { return std::pair(a.row, a.column) < std::pair(b.row, b.column); });
    QStringList lines;
    lines << QStringLiteral("spacing %1 %2, stretch %3 %4 %5 %6")
                 .arg(grid->horizontalSpacing())
                 .arg(grid->verticalSpacing())
                 .arg(grid->columnStretch(0))
                 .arg(grid->columnStretch(1))
                 .arg(grid->columnStretch(2))
                 .arg(grid->columnStretch(3));
    for (const Cell& cell : cells) {
        QWidget* w = cell.widget;
        // Alignment is printed as Qt's number: 0 means none was set and the widget fills its cell,
        // 2 is Qt::AlignRight. A line starting "2,0 1x3" is a widget in row 2 that covers columns
        // 0 to 2.
        QString line = QStringLiteral("%1,%2 %3x%4 align=%5 %6 '%7'")
                           .arg(cell.row)
                           .arg(cell.column)
                           .arg(cell.rows)
                           .arg(cell.columns)
                           .arg(int(cell.alignment))
                           .arg(QLatin1String(w->metaObject()->className()), w->objectName());
        // The four casts below pick out unrelated widget classes, so a widget gets the details of
        // one of them at most.
        if (auto* box = qobject_cast<QCheckBox*>(w))
            line += QStringLiteral(" text='%1'").arg(box->text());
        // For labels, format 0 is Qt::PlainText, so the words are not read as markup, and an
        // indent of -1 is Qt's default. The buddy is the field that a label's shortcut and its
        // accessible name belong to.
        if (auto* label = qobject_cast<QLabel*>(w))
            line += QStringLiteral(" text='%1' format=%2 indent=%3 buddy='%4'")
                        .arg(label->text())
                        .arg(int(label->textFormat()))
                        .arg(label->indent())
                        .arg(label->buddy() ? label->buddy()->objectName() : QString());
        if (auto* spin = qobject_cast<QSpinBox*>(w))
            line +=
                QStringLiteral(" range=%1..%2 value=%3").arg(spin->minimum()).arg(spin->maximum()).arg(spin->value());
        if (auto* entry = qobject_cast<QLineEdit*>(w))
            line += QStringLiteral(" text='%1' placeholder='%2'").arg(entry->text(), entry->placeholderText());
        // Printed only when set, as is the tip below. An expected line without "name=" therefore
        // also asserts that the widget has no accessible name.
        if (!w->accessibleName().isEmpty())
            line += QStringLiteral(" name='%1'").arg(w->accessibleName());
        if (!w->toolTip().isEmpty())
            line += QStringLiteral(" tip='%1'").arg(w->toolTip());
        lines << line;
    }
    QStringList tabs;
    // Qt's focus chain is a ring through the whole window, so the walk needs its own end: it stops
    // on coming back to the group or on reaching a widget outside it.
    QWidget* first = group->nextInFocusChain();
    for (QWidget* w = first; w && w != group; w = w->nextInFocusChain()) {
        if (w->isAncestorOf(group) || !group->isAncestorOf(w))
            break;
        // Keeps direct children only, because a spin box has an inner line edit that sits in the
        // chain too and would appear as an extra stop. Labels drop out since they do not take
        // focus by Tab.
        if (w->parentWidget() == group && (w->focusPolicy() & Qt::TabFocus))
            tabs << w->objectName();
    }
    lines << QStringLiteral("tab: ") + tabs.join(QLatin1Char(' '));
    return lines;
}

// The group made from the option rows: each cell, its words, limits, names and tips, and Tab in reading order.
TEST_F(AlertingSettingsPage, TheGroupIsLaidOutCellByCell)
{
    // The two values of 1 make the labels show the singular "minute", which the default values
    // would not. Nothing is saved in this test, so the rule that reopening needs recorded
    // acknowledgements does not come into play.
    NotificationSettings saved;
    saved.alerting.escalation_minutes = 1;
    saved.alerting.escalation_recipients = QStringLiteral("boss@site.test");
    saved.alerting.supervise_minutes = 1;
    saved.alerting.reopen_alerts = true;
    services.settings->replace(saved);
    tab = std::make_unique<SettingsTab>(services.paths, services.settings, services.email, dialogs, nullptr);
    // Where a check box's text starts in this style (20 with Fusion, 19 with Windows' own style).
    const QStyle* style = tab->style();
    // The labels in rows 6 and 8 have no check box of their own and are indented by this sum, so
    // that their words line up with the words of the check boxes above. It depends on the style
    // and so cannot be a fixed number in the expected text.
    const int box_text_indent =
        style->pixelMetric(QStyle::PM_IndicatorWidth) + style->pixelMetric(QStyle::PM_CheckBoxLabelSpacing);
    // Follows the order in which describe_group writes: the grid's spacing, the cells by row and
    // column, then the Tab order. A new or moved option changes its cell line and also the last
    // entry.
    const QStringList expected{
        QStringLiteral("spacing 8 6, stretch 0 0 0 1"),
        QStringLiteral("0,0 1x1 align=0 QCheckBox 'repeat_alarm_check' text='Repeat the alarm every'"),
        QStringLiteral("0,1 1x1 align=0 QSpinBox 'repeat_alarm_seconds_spin' range=5..300 value=30 name='Seconds "
                       "between repeats of the alarm'"),
        QStringLiteral("0,2 1x1 align=0 QLabel 'repeat_alarm_seconds_words' text='seconds while an alert is open' "
                       "format=0 indent=-1 buddy=''"),
        QStringLiteral("0,3 1x1 align=2 QCheckBox 'record_acknowledgements_check' text='Record acknowledgements'"),
        QStringLiteral(
            "1,0 1x1 align=0 QCheckBox 'escalation_email_check' text='If an alert is not acknowledged within'"),
        QStringLiteral("1,1 1x1 align=0 QSpinBox 'escalation_minutes_spin' range=1..1440 value=1 name='Minutes before "
                       "the escalation email'"),
        QStringLiteral("1,2 1x1 align=0 QLabel 'escalation_minutes_words' text='minute, e-mail the escalation list' "
                       "format=0 indent=-1 buddy=''"),
        QStringLiteral("1,3 1x1 align=0 QLineEdit 'escalation_recipients_entry' text='boss@site.test' "
                       "placeholder='escalation addresses, separated with commas' name='Escalation list'"),
        QStringLiteral("2,0 1x3 align=0 QCheckBox 'webhook_check' text='Also post each alert to this web address'"),
        QStringLiteral(
            "2,3 1x1 align=0 QLineEdit 'webhook_url_entry' text='' placeholder='https://' name='Webhook address'"),
        QStringLiteral(
            "3,0 1x1 align=0 QCheckBox 'supervise_link_check' text='Warn when the phone system sends nothing for'"),
        QStringLiteral("3,1 1x1 align=0 QSpinBox 'supervise_minutes_spin' range=1..1440 value=1 name='Minutes without "
                       "records before the warning'"),
        QStringLiteral("3,2 1x1 align=0 QLabel 'supervise_minutes_words' text='minute' format=0 indent=-1 buddy=''"),
        QStringLiteral("3,3 1x1 align=2 QCheckBox 'record_ack_details_check' text='Record who acknowledged and how'"),
        QStringLiteral("4,0 1x3 align=0 QCheckBox 'mark_test_alerts_check' text='Mark test alerts as tests'"),
        QStringLiteral(
            "4,3 1x1 align=2 QCheckBox 'confirm_close_check' text='Ask before closing while alerts are open'"),
        QStringLiteral("5,0 1x3 align=0 QCheckBox 'large_alert_text_check' text='Show caller, extension and location "
                       "in large text'"),
        QStringLiteral("5,3 1x1 align=2 QCheckBox 'alert_list_check' text='List the active alerts in the main window'"),
        QStringLiteral(
            "6,0 1x1 align=0 QLabel '' text='Silence stops the repeated alarm for' format=0 indent=%1 buddy=''")
            .arg(box_text_indent),
        QStringLiteral("6,1 1x1 align=0 QSpinBox 'silence_minutes_spin' range=1..60 value=2 name='Minutes the Silence "
                       "button stops the repeated alarm'"),
        QStringLiteral("6,2 1x1 align=0 QLabel 'silence_minutes_words' text='minutes' format=0 indent=-1 buddy=''"),
        QStringLiteral("6,3 1x1 align=2 QCheckBox 'reopen_alerts_check' text='Reopen unacknowledged alerts after a "
                       "restart' tip='At start, the calls of the last 24 hours that have no acknowledgement record "
                       "open again, marked \"from an earlier run\".'"),
        QStringLiteral("7,0 1x3 align=0 QCheckBox 'alarm_sound_check' text='Sound an alarm through the speakers' "
                       "tip='With each bell, a loud two-tone alarm through the desktop's sound output; three falling "
                       "beeps when the phone system sends nothing.'"),
        QStringLiteral(
            "7,3 1x1 align=2 QCheckBox 'desktop_notification_check' text='Show a desktop notification for each call'"),
        QStringLiteral("8,0 1x3 align=0 QLabel '' text='Phone system addresses (only their records count)' format=0 "
                       "indent=%1 buddy='phone_system_addresses_entry'")
            .arg(box_text_indent),
        QStringLiteral("8,3 1x1 align=0 QLineEdit 'phone_system_addresses_entry' text='' placeholder='empty: learned "
                       "from its emergency records' name='Phone system addresses'"),
        QStringLiteral(
            "tab: repeat_alarm_check repeat_alarm_seconds_spin record_acknowledgements_check escalation_email_check "
            "escalation_minutes_spin escalation_recipients_entry webhook_check webhook_url_entry supervise_link_check "
            "supervise_minutes_spin record_ack_details_check mark_test_alerts_check confirm_close_check "
            "large_alert_text_check alert_list_check silence_minutes_spin reopen_alerts_check alarm_sound_check "
            "desktop_notification_check phone_system_addresses_entry")};
    // Compared as one text with line breaks, for which GoogleTest prints a line by line
    // difference, so a failure shows the changed cells and not two whole lists.
    EXPECT_EQ(describe_group(find<QGroupBox>("alerting_group")).join(QLatin1Char('\n')).toStdString(),
              expected.join(QLatin1Char('\n')).toStdString());
}

class AlertingDetails : public testing::PageServices, public ::testing::Test
{
protected:
    // Opens a new window on each call, so the text reflects the settings in effect at that moment.
    // The text is copied out before the window is deleted, and no window is left over for the next
    // call.
    QString details_text(qint64 id)
    {
        QWidget* window = show_event_details(*services.database, *services.settings, nullptr, id);
        const QString text = window->findChild<QPlainTextEdit*>(QStringLiteral("details_text"))->toPlainText();
        delete window;
        return text;
    }
};

// Opens the same call under three settings states. The middle part looks at the exact neighbouring
// lines, which fixes the place of the acknowledgement line: directly after the e-mail status and
// before the blank line above the raw message.
TEST_F(AlertingDetails, ShowTheAcknowledgementOnlyWhileItIsRecorded)
{
    const qint64 id = services.database->insert(sample_event());
    const QString today = event_details_text(sample_event(), QString());
    EXPECT_EQ(details_text(id), today);

    NotificationSettings recording;
    recording.alerting.record_acknowledgements = true;
    services.settings->replace(recording);
    EXPECT_TRUE(details_text(id).contains(QStringLiteral("\nEmail status: Not enabled\nAcknowledged: not yet\n\n")));
    record_acknowledgement(services.paths.database_file, id, QStringLiteral("2025-03-04 02:07:00 PM"));
    EXPECT_TRUE(details_text(id).contains(QStringLiteral("\nAcknowledged: 2025-03-04 02:07:00 PM\n\nRaw Avaya")));

    // The acknowledgement has been stored by now, so getting the first text back proves that the
    // setting decides what is shown and not the mere presence of a record.
    services.settings->replace(NotificationSettings{});
    EXPECT_EQ(details_text(id), today);
}

// The whole program: the monitor's count and button, and the webhook of a new alert.
class AlertingProgram : public ::testing::Test
{
protected:
    // Done here and not in a constructor because ASSERT macros return from the function, which
    // GoogleTest allows only where the return type is void. The log goes to this test's own
    // folder, where the webhook test reads it.
    void SetUp() override
    {
        paths = AppPaths::in_folder(folder.path());
        ASSERT_TRUE(DiagnosticLog::instance().reconfigure(paths.log_file));
    }
    // Writes the settings file before building the program, so the options count from its very
    // start. Call it once the paths are set and before using the accessors below, which need the
    // running program.
    void start(const NotificationSettings& settings)
    {
        write_settings_file(paths.settings_file, settings);
        ApplicationOptions options;
        options.paths = paths;
        options.port = 0;
        options.dialogs = &dialogs;
        // An empty function takes the place of the ring, and a short retry delay keeps a failed
        // post from slowing the run. The extra authority lets the webhook accept certificates
        // issued for these tests.
        options.alerting.ring = [] {};
        options.alerting.webhook_options.retry_delay_ms = 100;
        options.alerting.webhook_options.extra_ca_certificates = {testing::test_certificates().authority_certificate()};
        app = std::make_unique<OlvaneApplication>(new MainWindow(), options);
    }
    // Looked up afresh on each call and usable only after start(), since the program pointer is
    // null until then.
    QLabel* waiting() const { return app->monitor_tab()->waiting_label(); }
    QPushButton* show_alerts() const { return app->monitor_tab()->show_alerts_button(); }

    // The order of these members matters. They are destroyed from last to first, so the program
    // goes while the dialogs it points to and the folder holding its files still exist.
    testing::TempFolder folder;
    AppPaths paths;
    testing::RecordingDialogs dialogs;
    std::unique_ptr<OlvaneApplication> app;
};

// Takes the monitor through none, two and again no open alerts. The label and both buttons must
// appear with the first alerts and disappear once the last one is acknowledged.
TEST_F(AlertingProgram, WithTheRepeatOnTheMonitorCountsTheOpenAlerts)
{
    NotificationSettings settings;
    settings.alerting.repeat_alarm = true;
    start(settings);
    EXPECT_TRUE(waiting()->isHidden());
    EXPECT_TRUE(show_alerts()->isHidden());

    app->show_alert(1, sample_event());
    app->show_alert(2, sample_event());
    EXPECT_FALSE(waiting()->isHidden());
    EXPECT_EQ(waiting()->text(), QStringLiteral("2 alerts waiting for acknowledgement"));
    EXPECT_EQ(show_alerts()->text(), QStringLiteral("Show Alerts"));
    EXPECT_FALSE(app->monitor_tab()->silence_button()->isHidden());
    EXPECT_EQ(app->monitor_tab()->silence_button()->text(), QStringLiteral("Silence"));

    // A copy of the list, so the acknowledging loop below keeps its own sequence even when windows
    // drop out of the program's list as they are clicked.
    QList<AlertWindow*> open = app->alert_windows().open_windows();
    ASSERT_EQ(open.size(), 2);
    // Minimised first so that the click on Show Alerts has something to undo; a window already on
    // the screen would pass whether or not the button worked.
    open[0]->showMinimized();
    show_alerts()->click();
    EXPECT_FALSE(open[0]->isMinimized());

    for (AlertWindow* window : open)
        window->findChild<QPushButton*>(QStringLiteral("acknowledge_button"))->click();
    EXPECT_TRUE(waiting()->isHidden());
    EXPECT_TRUE(show_alerts()->isHidden());
    EXPECT_TRUE(app->monitor_tab()->silence_button()->isHidden());
}

// The counterpart with default settings: an alert window still opens, but the monitor shows
// nothing new. The list widget exists even so, hidden and with no rows in its model.
TEST_F(AlertingProgram, WithTheRepeatOffTheMonitorStaysAsItIs)
{
    start(NotificationSettings{});
    app->show_alert(1, sample_event());
    EXPECT_TRUE(waiting()->isHidden());
    EXPECT_TRUE(show_alerts()->isHidden());
    EXPECT_TRUE(app->monitor_tab()->silence_button()->isHidden());
    EXPECT_EQ(app->alert_windows().open_windows().size(), 1);
    auto* list = app->monitor_tab()->findChild<ActiveAlerts*>();
    ASSERT_NE(list, nullptr);
    EXPECT_TRUE(list->isHidden());
    EXPECT_EQ(list->model()->rowCount(), 0);
}

// The option comes from the settings file and the list must be visible before the first alert. One
// alert gives the singular heading, and the list's Silence button stays hidden because the repeat
// is off.
TEST_F(AlertingProgram, WithTheListOnTheMonitorListsTheAlertsFromTheStart)
{
    NotificationSettings settings;
    settings.alerting.alert_list = true;
    start(settings);
    auto* list = app->monitor_tab()->findChild<ActiveAlerts*>();
    ASSERT_NE(list, nullptr);
    EXPECT_FALSE(list->isHidden());
    app->show_alert(1, sample_event());
    EXPECT_EQ(list->heading(), QStringLiteral("1 active alert"));
    EXPECT_TRUE(list->silence_button()->isHidden()) << "no repeat, nothing to silence";
}

// Saved on the page, the option enlarges the alerts opened after it; an alert already open keeps its look.
TEST_F(AlertingProgram, LargeTextAppliesToTheAlertsOpenedAfterSaving)
{
    start(NotificationSettings{});
    // Finds the value label of a row by its object name, so "Location" reads alert_value_Location,
    // and returns its font size in points.
    const auto points = [](AlertWindow* window, const char* row) {
        return window->findChild<QLabel*>(QStringLiteral("alert_value_") + QLatin1String(row))->font().pointSizeF();
    };
    app->show_alert(1, sample_event());
    AlertWindow* before = app->alert_windows().open_windows().back();
    EXPECT_EQ(points(before, "Location"), 11);

    SettingsTab* page = app->settings_tab();
    page->findChild<QCheckBox*>(QStringLiteral("large_alert_text_check"))->setChecked(true);
    page->save_email_settings();
    ASSERT_EQ(dialogs.boxes.size(), 1u);
    EXPECT_EQ(dialogs.boxes[0].title, QStringLiteral("Settings"));
    app->show_alert(2, sample_event());
    // The newest window is expected at the end of the list. The check below makes sure that it
    // really is a second window, as otherwise the sizes would be compared with themselves.
    AlertWindow* after = app->alert_windows().open_windows().back();
    ASSERT_NE(after, before);
    // The three enlarged rows must be at least twice their earlier size, so a Location of 11
    // points becomes 22 or more. Received is checked separately and has to stay at 11.
    for (const char* row : {"User", "Extension", "Location"})
        EXPECT_GE(points(after, row), 2 * points(before, row)) << row;
    EXPECT_EQ(points(after, "Received"), 11);
    EXPECT_EQ(points(before, "Location"), 11) << "an open alert keeps its look";
}

TEST_F(AlertingProgram, EachNewAlertIsPostedToTheWebhook)
{
    // Started before the program, because its address goes into the settings that start() writes.
    // A port of 0 would mean that it is not listening, and the waits below could then only time
    // out.
    testing::HttpsServer server;
    ASSERT_NE(server.port(), 0);
    NotificationSettings settings;
    settings.customer_name = QStringLiteral("Acme");
    settings.alerting.webhook = true;
    settings.alerting.webhook_url = server.url(QStringLiteral("/alerts"));
    start(settings);

    app->show_alert(4, sample_event());
    EXPECT_EQ(app->alert_windows().open_windows().size(), 1) << "the window does not wait for the post";
    // The 30 seconds are an upper limit and not a pause: the wait ends as soon as the single
    // request has arrived.
    ASSERT_TRUE(testing::wait_until([&] { return server.requests().size() == 1; }, 30s));
    // Searched as text, so the post must be compact JSON with no space after the colon. Finding
    // the customer name shows that the settings reached the message.
    EXPECT_TRUE(server.requests()
                    .first()
                    .toObject()
                    .value(QLatin1String("body"))
                    .toString()
                    .contains(QStringLiteral("\"customer\":\"Acme\"")));
    // Needs a wait of its own, since the server sees the request before the program has received
    // the answer and logged it. The id in the line is the 4 given to show_alert above.
    EXPECT_TRUE(testing::wait_until(
        [&] { return testing::read_file(paths.log_file).contains("Webhook delivered id=4: HTTP 200"); }, 30s));
}

} // namespace
} // namespace olvane
