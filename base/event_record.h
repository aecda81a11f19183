#pragma once

#include <QString>

#include <optional>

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

} // namespace olvane
