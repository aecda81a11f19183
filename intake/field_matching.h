#pragma once

#include <QStringView>

#include <array>

// Hand-written searches for the field patterns of an emergency-call record, each giving what the
// leftmost match of its regular expression (compiled by compile_text_pattern, case-insensitive) gives.
// Where the answer hangs on a Unicode property that only the regular expression engine knows (a
// word boundary or a digit next to a character beyond ASCII), they say so and the caller asks the
// regular expression. Pure functions; safe from any thread.
namespace olvane {

enum class Field
{
    // \bDiall?ed(?:\s+Digits)?\s*:\s*"?([^"\s]+)
    dialed,
    // \bFailCause\s*:\s*"([^"]*)"
    failure_cause,
    // \bLocation\s*:\s*"([^"]*)"
    location,
    // \bUsr\s*:\s*([^:\s]+)\s*:\s*"([^"]*)"
    user,
    // \bExtn\s*:\s*([^:\s]+)(?:\s*:\s*([^:\s]+))?(?:\s*:\s*([^:\s]+))?(?:\s*:\s*([^\s]+))?
    extension,
    // \bM(\d+)P(\d+)\b
    module_and_port,
    // \b(?:Called|ConnectedTo|Destination)\s*:\s*"?([^"\s]+)
    called_number,
    // \bELIN\s*:\s*"?([^"\s]+)
    elin,
};

enum class FieldMatch
{
    absent,
    found,
    unsure, // ask the regular expression
};

// The groups of a match as views into the text; a group that took no part is a null view, one that
// matched nothing an empty view into the text, as QRegularExpressionMatch::capturedView gives them.
using FieldGroups = std::array<QStringView, 4>;

// `text` must be valid UTF-16 (is_valid_utf16). The search starts at `from`, where the caller knows
// that no match begins earlier (the boundary before it is still judged on the text).
FieldMatch match_field(Field field, QStringView text, FieldGroups& groups, qsizetype from = 0);

} // namespace olvane
