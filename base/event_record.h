#pragma once

#include <QString>

#include <array>
#include <optional>
#include <utility>

namespace olvane {

// One emergency call. Every field is always present; empty means the empty text.
struct EventRecord
{
    QString received_at;
    QString source_ip;
    QString dialed;
    QString result;
    QString failure_cause;
    QString user_name;
    QString user_extension;
    QString base_extension;
    QString extension_id;
    QString telephone_type;
    QString module;
    QString port;
    QString location;
    QString called_number;
    QString elin;
    QString email_status;
    QString raw_message;
    // Set for a row read back from the history.
    std::optional<qint64> id;

    bool operator==(const EventRecord&) const = default;
};

// The text fields in stored-column order, each under its column name: the history's columns, the
// journal's and the webhook's members all follow this one list.
using EventMember = QString EventRecord::*;
inline constexpr std::array<std::pair<const char*, EventMember>, 17> EVENT_FIELDS{{
    {"received_at", &EventRecord::received_at},
    {"source_ip", &EventRecord::source_ip},
    {"dialed", &EventRecord::dialed},
    {"result", &EventRecord::result},
    {"failure_cause", &EventRecord::failure_cause},
    {"user_name", &EventRecord::user_name},
    {"user_extension", &EventRecord::user_extension},
    {"base_extension", &EventRecord::base_extension},
    {"extension_id", &EventRecord::extension_id},
    {"telephone_type", &EventRecord::telephone_type},
    {"module", &EventRecord::module},
    {"port", &EventRecord::port},
    {"location", &EventRecord::location},
    {"called_number", &EventRecord::called_number},
    {"elin", &EventRecord::elin},
    {"email_status", &EventRecord::email_status},
    {"raw_message", &EventRecord::raw_message},
}};

} // namespace olvane
