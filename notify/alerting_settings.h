#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QString>

#include <utility>

namespace olvane {

struct NotificationSettings;

// The optional alerting behaviour beyond the single bell. Every option is off by default, and off keeps the
// program exactly as it is without them. Each member is one row of alerting_options() (notify/alerting_options.h),
// from which the file, the form, the checks and the user guide's table are made; its initial value is its default.
struct AlertingSettings
{
    static constexpr int MIN_REPEAT_SECONDS = 5;
    static constexpr int MAX_REPEAT_SECONDS = 300;
    static constexpr int DEFAULT_REPEAT_SECONDS = 30;
    static constexpr int MIN_ESCALATION_MINUTES = 1;
    static constexpr int MAX_ESCALATION_MINUTES = 1440;
    static constexpr int DEFAULT_ESCALATION_MINUTES = 5;
    static constexpr int MIN_SUPERVISE_MINUTES = 1;
    static constexpr int MAX_SUPERVISE_MINUTES = 1440;
    static constexpr int DEFAULT_SUPERVISE_MINUTES = 15;
    static constexpr int MAX_PHONE_SYSTEM_ADDRESSES = 16;
    static constexpr int MIN_SILENCE_MINUTES = 1;
    static constexpr int MAX_SILENCE_MINUTES = 60;
    static constexpr int DEFAULT_SILENCE_MINUTES = 2;

    bool repeat_alarm = false;
    int repeat_alarm_seconds = DEFAULT_REPEAT_SECONDS;
    bool escalation_email = false;
    int escalation_minutes = DEFAULT_ESCALATION_MINUTES;
    QString escalation_recipients;
    bool record_acknowledgements = false;
    bool webhook = false;
    QString webhook_url;
    // A phone system that sends syslog at all sends routine records all day: a long silence is a broken link.
    bool supervise_link = false;
    int supervise_minutes = DEFAULT_SUPERVISE_MINUTES;
    // The IPv4 addresses the phone system sends from, separated by "," or ";"; empty: learned from its
    // emergency records. Once any is known, only its records keep the supervision quiet.
    QString phone_system_addresses;
    // With record_acknowledgements: also who acknowledged (the system's user name) and how the alert ended.
    bool record_ack_details = false;
    // A full-test alert says so in its banner, its title bar and its monitor entry.
    bool mark_test_alerts = false;
    // The main window's close asks first while calls are not acknowledged.
    bool confirm_close = false;
    // The alert's caller, extension and location in twice the size, to be read from across the room.
    bool large_alert_text = false;
    // The main window lists every call not yet acknowledged, with an ACKNOWLEDGE for each.
    bool alert_list = false;
    // How long "Silence" stops the repeated bell; a new call ends it.
    int silence_minutes = DEFAULT_SILENCE_MINUTES;
    // With record_acknowledgements: at start, the calls of the last day without an acknowledgement record
    // open again as alerts.
    bool reopen_alerts = false;
    // The program's own alarm through the speakers with each bell (and a second sound for a link trouble),
    // where a desktop mutes or hides its bell.
    bool alarm_sound = false;
    // A critical desktop notification for each new call, withdrawn at its acknowledgement; the window and
    // the bell stay.
    bool desktop_notification = false;

    bool operator==(const AlertingSettings&) const = default;
};

// The settings file's members for these options, in file order: only those that are on or hold a value
// other than the default, so a file saved with every option off has none of them.
QList<std::pair<const char*, QJsonValue>> alerting_members(const AlertingSettings& alerting);
// Lays the file's members over the defaults; a missing member or one of the wrong type stays off or at
// its default, and a number outside its range is brought to the nearest end of the range.
AlertingSettings alerting_from_json(const QJsonObject& object);

// Trims the texts of the form and checks what an option that is on needs. Throws ValidationError.
AlertingSettings collect_alerting_settings(AlertingSettings form);

// An escalation that is on must be able to go out: an SMTP server, and only addresses that the recipients
// field takes. Throws ValidationError.
void check_escalation(const NotificationSettings& settings);

// True for an absolute https address with a host: the only kind the webhook posts to.
bool is_https_address(const QString& address);

} // namespace olvane
