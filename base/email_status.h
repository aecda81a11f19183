#pragma once

#include <QString>

namespace olvane {

// The words a stored event's e-mail status is written in; the history and its CSV keep them as they are.
QString pending_email_status();     // the alert e-mail is on its way
QString not_enabled_email_status(); // automatic e-mail was off when the event came in
QString sent_email_status();

// Longest failure text kept in a stored e-mail status; the message box always shows the whole text.
constexpr qsizetype MAX_STATUS_REASON_CHARACTERS = 120;

// The failed status with the first 120 characters (code points, a surrogate pair never split) of the failure.
QString failed_email_status(const QString& failure);

} // namespace olvane
