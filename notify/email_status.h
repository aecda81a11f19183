#pragma once

#include <QString>

namespace olvane {

// Longest failure text kept in a stored e-mail status; the message box always shows the whole text.
constexpr qsizetype MAX_STATUS_REASON_CHARACTERS = 120;

// "Failed: " and the first 120 characters (code points, a surrogate pair never split) of the failure.
QString failed_email_status(const QString& failure);

} // namespace olvane
