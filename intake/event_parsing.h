#pragma once

#include "base/event_record.h"

#include <QDateTime>
#include <QRegularExpression>
#include <QString>
#include <QStringView>

#include <optional>

// Reads the fields of an emergency-call record. Pure apart from reading the clock when no time is
// given; called from every listener thread.
namespace olvane {

// The first group of the leftmost case-insensitive match of `pattern` in `text`, with outer white
// space removed, or `default_value` when nothing matches. A pattern compiled without
// CaseInsensitiveOption is searched with it all the same.
QString extract(const QRegularExpression& pattern, QStringView text, const QString& default_value = {});

// The event record of an emergency-call text. received_at defaults to the current local time.
// Never fails.
EventRecord parse_emergency_message(const QString& raw_message, const QString& source_ip = {},
                                    std::optional<QDateTime> received_at = std::nullopt);

// "%Y-%m-%d %I:%M:%S %p" with AM and PM in English letters in every locale.
QString format_received_at(const QDateTime& time);

} // namespace olvane
