/*
 * Checks how alerting options pass between the settings structure, the JSON settings text and the
 * operator's form. The writing tests pin the exact text, its member order and its line ends, then
 * read it back and compare structures, so writer and reader are held to the same names and types.
 * The reading tests feed hand-written JSON with wrong types and out-of-range numbers and expect
 * defaults or limits instead. The form test works on the structure alone and expects either a
 * particular refusal message or acceptance with trimmed texts.
 */
#include "notify/alerting_settings.h"

#include "notify/notification_settings.h"
#include "notify/settings_store.h"
#include "tests/support/temp_folder.h"

#include <gtest/gtest.h>

namespace olvane {
namespace {

using testing::TempFolder;

#ifdef Q_OS_WIN
// The expected texts are compared byte for byte, so they need the platform's own line ends: CR LF
// on Windows, a bare LF elsewhere.
constexpr char NL[] = "\r\n";
#else
constexpr char NL[] = "\n";
#endif

// Wraps the given member lines in braces, each on its own line, with nothing after the closing
// brace. Indentation and commas belong to the caller, so the last member has to be passed without
// a comma. An empty list gives an opening brace, a line end and a closing brace.
QByteArray lines(std::initializer_list<const char*> members)
{
    QByteArray text = "{";
    text += NL;
    for (const char* member : members) {
        text += member;
        text += NL;
    }
    return text + "}";
}

// Serves both the round trip and the form test, so the values also have to pass the form's checks:
// a recipient list with addresses, an https address, and acknowledgements recorded for the two
// options that depend on them. The alarm sound and the desktop notification are not set here,
// because the exact text expected of these settings ends with reopen_alerts; they have their own
// test.
AlertingSettings all_on()
{
    AlertingSettings alerting;
    alerting.repeat_alarm = true;
    alerting.repeat_alarm_seconds = 15;
    alerting.escalation_email = true;
    alerting.escalation_minutes = 10;
    alerting.escalation_recipients = QStringLiteral("boss@site.test; night@site.test");
    alerting.record_acknowledgements = true;
    alerting.webhook = true;
    alerting.webhook_url = QStringLiteral("https://hooks.example.test/alert?token=abc");
    alerting.supervise_link = true;
    alerting.supervise_minutes = 30;
    alerting.record_ack_details = true;
    alerting.mark_test_alerts = true;
    alerting.confirm_close = true;
    alerting.large_alert_text = true;
    alerting.alert_list = true;
    alerting.silence_minutes = 10;
    alerting.reopen_alerts = true;
    return alerting;
}

// Compares the whole text rather than searching it, so an alerting member that starts being
// written at its default fails here, whatever it is called.
TEST(AlertingSettingsFile, EveryOptionOffWritesTheFileWithoutThem)
{
    NotificationSettings settings;
    settings.customer_name = QStringLiteral("Acme");
    EXPECT_EQ(settings_file_text(settings, QString()).toStdString(),
              lines({"  \"customer_name\": \"Acme\",", "  \"smtp_server\": \"\",", "  \"smtp_port\": 587,",
                     "  \"security\": \"STARTTLS\",", "  \"sender_email\": \"\",", "  \"recipients\": \"\",",
                     "  \"auto_send\": false,", "  \"password_encrypted\": \"\""})
                  .toStdString());
}

TEST(AlertingSettingsFile, OptionsOnFollowTheExistingMembersAndRoundTrip)
{
    TempFolder folder;
    const QString path = folder.file(QStringLiteral("settings.json"));
    NotificationSettings settings;
    settings.alerting = all_on();
    write_settings_file(path, settings);
    const QByteArray text = testing::read_file(path);
    // The order matters as much as the values: the eight members written with all options off come
    // first and unchanged, and password_encrypted gains a comma only because more members follow
    // it.
    EXPECT_EQ(text.toStdString(), lines({"  \"customer_name\": \"\",",
                                         "  \"smtp_server\": \"\",",
                                         "  \"smtp_port\": 587,",
                                         "  \"security\": \"STARTTLS\",",
                                         "  \"sender_email\": \"\",",
                                         "  \"recipients\": \"\",",
                                         "  \"auto_send\": false,",
                                         "  \"password_encrypted\": \"\",",
                                         "  \"repeat_alarm\": true,",
                                         "  \"repeat_alarm_seconds\": 15,",
                                         "  \"escalation_email\": true,",
                                         "  \"escalation_minutes\": 10,",
                                         "  \"escalation_recipients\": \"boss@site.test; night@site.test\",",
                                         "  \"record_acknowledgements\": true,",
                                         "  \"webhook\": true,",
                                         "  \"webhook_url\": \"https://hooks.example.test/alert?token=abc\",",
                                         "  \"supervise_link\": true,",
                                         "  \"supervise_minutes\": 30,",
                                         "  \"record_ack_details\": true,",
                                         "  \"mark_test_alerts\": true,",
                                         "  \"confirm_close\": true,",
                                         "  \"large_alert_text\": true,",
                                         "  \"alert_list\": true,",
                                         "  \"silence_minutes\": 10,",
                                         "  \"reopen_alerts\": true"})
                                      .toStdString());
    // Reading goes through the file just written, so a member written under one name and read
    // under another shows up as a difference here.
    EXPECT_EQ(load_settings(path), settings);
}

TEST(AlertingSettingsFile, TheSoundAndTheDesktopNotificationAreWrittenLastAndOnlyWhenOn)
{
    NotificationSettings settings;
    settings.alerting.alarm_sound = true;
    settings.alerting.desktop_notification = true;
    const QByteArray text = settings_file_text(settings, QString());
    // Matching the end of the text fixes three things at once: the sound comes before the
    // notification, the notification is the last member, and that last member has no comma.
    EXPECT_TRUE(
        text.endsWith(QByteArray("  \"alarm_sound\": true,") + NL + "  \"desktop_notification\": true" + NL + "}"))
        << text.toStdString();
    EXPECT_EQ(settings_from_bytes(text), settings);
    settings.alerting.desktop_notification = false;
    EXPECT_FALSE(settings_file_text(settings, QString()).contains("desktop_notification"));
    // The text "yes" is not converted to true: a value of the wrong type leaves the sound off.
    EXPECT_FALSE(settings_from_bytes(R"({"alarm_sound": "yes", "desktop_notification": 1})").alerting.alarm_sound);
}

TEST(AlertingSettingsFile, OptionsOffKeepTheValuesTheOperatorEntered)
{
    AlertingSettings alerting;
    alerting.repeat_alarm_seconds = 60;
    alerting.escalation_recipients = QStringLiteral("boss@site.test");
    alerting.webhook_url = QStringLiteral("https://hooks.example.test/x");
    alerting.silence_minutes = 5;
    NotificationSettings settings;
    settings.alerting = alerting;
    // The number is written although alert_list is off, while settings left at their defaults
    // write no such member, as the first test shows. An option's value is thus kept independently
    // of its switch.
    EXPECT_TRUE(settings_file_text(settings, QString()).contains("\"silence_minutes\": 5"));
    EXPECT_FALSE(settings_file_text(settings, QString()).contains("alert_list"));
    const NotificationSettings loaded = settings_from_bytes(settings_file_text(settings, QString()));
    EXPECT_EQ(loaded.alerting, alerting);
    EXPECT_FALSE(loaded.alerting.repeat_alarm);
    EXPECT_FALSE(loaded.alerting.webhook);
}

TEST(AlertingSettingsFile, MissingOddAndOutOfRangeMembersAreReadSafely)
{
    const struct
    {
        const char* name;
        QByteArray json;
        // Each expectation starts from the defaults and changes only what the JSON should change,
        // so the comparison also catches a member that was altered by mistake.
        AlertingSettings expected;
    } cases[] = {
        {"a file of today", R"({"customer_name": "Acme", "auto_send": true})", AlertingSettings{}},
        {"wrong types keep the defaults",
         R"({"repeat_alarm": "yes", "repeat_alarm_seconds": "10", "webhook": 1, "webhook_url": 5,
            "large_alert_text": "yes"})",
         AlertingSettings{}},
        {"numbers brought into range",
         R"({"repeat_alarm_seconds": 1, "escalation_minutes": 100000, "supervise_minutes": 0, "silence_minutes": 0})",
         [] {
             AlertingSettings a;
             // Numbers outside the range move to the nearest limit instead of falling back to the
             // default: 1 second rises to the minimum, 100000 minutes drop to the maximum.
             a.repeat_alarm_seconds = AlertingSettings::MIN_REPEAT_SECONDS;
             a.escalation_minutes = AlertingSettings::MAX_ESCALATION_MINUTES;
             a.supervise_minutes = AlertingSettings::MIN_SUPERVISE_MINUTES;
             // Zero is below the range too and becomes 1 minute.
             a.silence_minutes = 1;
             return a;
         }()},
        {"a silence of over an hour", R"({"silence_minutes": 1e9, "alert_list": "true"})",
         [] {
             AlertingSettings a;
             // 1e9 is a valid JSON number and is cut to 60 minutes. The list stays off, because
             // "true" in quotes is a string, not a boolean.
             a.silence_minutes = 60;
             return a;
         }()},
        {"a fraction is cut", R"({"repeat_alarm": true, "repeat_alarm_seconds": 12.9})",
         [] {
             AlertingSettings a;
             a.repeat_alarm = true;
             // 12.9 becomes 12; rounding would give 13.
             a.repeat_alarm_seconds = 12;
             return a;
         }()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(settings_from_bytes(c.json).alerting, c.expected);
    }
}

TEST(AlertingSettingsForm, AnOptionThatCannotWorkIsRefusedWhenSaved)
{
    const struct
    {
        const char* name;
        AlertingSettings form;
        const char* error; // nullptr: accepted
    } cases[] = {
        {"all off, odd texts kept",
         [] {
             AlertingSettings a;
             // A plain http address is accepted here because the webhook is off: an address is
             // judged only when its option is on.
             a.webhook_url = QStringLiteral("http://plain.example.test");
             return a;
         }(),
         nullptr},
        {"escalation without a list",
         [] {
             AlertingSettings a;
             a.escalation_email = true;
             // The text is not empty, but nothing except blanks stands around the separator, so it
             // counts as no address.
             a.escalation_recipients = QStringLiteral(" ; ");
             return a;
         }(),
         "Enter at least one escalation email address."},
        {"webhook over plain http",
         [] {
             AlertingSettings a;
             a.webhook = true;
             a.webhook_url = QStringLiteral("http://hooks.example.test/x");
             return a;
         }(),
         "The webhook address must be a web address that begins with https://."},
        {"webhook without a host",
         [] {
             AlertingSettings a;
             a.webhook = true;
             // The beginning is right, yet no host follows it, so checking the prefix alone would
             // not be enough.
             a.webhook_url = QStringLiteral("https://");
             return a;
         }(),
         "The webhook address must be a web address that begins with https://."},
        {"who and how without the acknowledgements",
         [] {
             AlertingSettings a;
             a.record_ack_details = true;
             return a;
         }(),
         "Who acknowledged and how are kept with the acknowledgements: tick \"Record acknowledgements\" as well."},
        {"reopening without the acknowledgements",
         [] {
             AlertingSettings a;
             a.reopen_alerts = true;
             return a;
         }(),
         "Alerts are reopened after a restart only when their acknowledgements are recorded: tick \"Record "
         "acknowledgements\" as well."},
        {"everything on", all_on(), nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            collect_alerting_settings(c.form);
            // Reached only when nothing was thrown, so a row that expects a message fails here.
            EXPECT_EQ(c.error, nullptr);
        } catch (const ValidationError& error) {
            // A null expectation is replaced by a readable word, so an unexpected refusal fails
            // with its message shown against "(accepted)".
            EXPECT_EQ(error.text(), QLatin1String(c.error ? c.error : "(accepted)"));
        }
    }
    // The loop ignores the returned settings; here they are examined. Blanks and tabs around the
    // address and the list are removed, and the caller has to go on with the returned copy to
    // benefit.
    AlertingSettings padded = all_on();
    padded.webhook_url = QStringLiteral("  https://hooks.example.test/x \t");
    padded.escalation_recipients = QStringLiteral(" boss@site.test ");
    const AlertingSettings collected = collect_alerting_settings(padded);
    EXPECT_EQ(collected.webhook_url, QStringLiteral("https://hooks.example.test/x"));
    EXPECT_EQ(collected.escalation_recipients, QStringLiteral("boss@site.test"));
}

} // namespace
} // namespace olvane
