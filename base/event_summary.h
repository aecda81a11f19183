#pragma once

#include "base/event_record.h"

#include <array>

namespace olvane {

// One field of an event as the operator reads it, with the word shown when it is empty.
struct EventField
{
    const char* label;
    QString EventRecord::*member;
    const char* fallback; // nullptr: the value is shown as it is, empty or not
};

// The customer line that opens the summary, for the name of the settings in effect.
inline constexpr const char* CUSTOMER_LABEL = "Customer / site";
inline constexpr const char* CUSTOMER_FALLBACK = "Not configured";

// The fields of the summary, in its order after the customer line.
inline constexpr std::array<EventField, 14> SUMMARY_FIELDS{{
    {"Received", &EventRecord::received_at, nullptr},
    {"Avaya source", &EventRecord::source_ip, "Unknown"},
    {"Number dialed", &EventRecord::dialed, nullptr},
    {"Result", &EventRecord::result, nullptr},
    {"Failure cause", &EventRecord::failure_cause, "None reported"},
    {"User name", &EventRecord::user_name, "Not configured"},
    {"Extension", &EventRecord::user_extension, "Unknown"},
    {"Location", &EventRecord::location, "Not configured"},
    {"Telephone type", &EventRecord::telephone_type, "Unknown"},
    {"Extension ID", &EventRecord::extension_id, "Unknown"},
    {"Module", &EventRecord::module, "Unknown"},
    {"Port", &EventRecord::port, "Unknown"},
    {"Called number", &EventRecord::called_number, "Not reported"},
    {"ELIN", &EventRecord::elin, "Not reported"},
}};

// The e-mail state below the summary in the details window.
inline constexpr EventField EMAIL_STATUS_FIELD{"Email status", &EventRecord::email_status, "Unknown"};

// The field's value, or its fallback word when it is empty.
QString shown_value(const EventRecord& event, const EventField& field);
// The same for a field of the summary, found by its member.
QString shown_value(const EventRecord& event, QString EventRecord::*member);
// "{label}: {shown value}"
QString field_line(const EventRecord& event, const EventField& field);

// The fifteen labelled lines that describe an event in the monitor, the alert e-mail and the details
// window. customer_name is the trimmed name of the settings in effect at the moment the text is made.
QString format_event(const EventRecord& event, const QString& customer_name);

// The customer as the alert window and the e-mail subjects name it: "Customer site" when no name is set.
QString customer_site_name(const QString& customer_name);

} // namespace olvane
