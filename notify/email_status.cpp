/*
 * Builds the stored status of a failed e-mail, limiting the reason by code points.
 */
#include "notify/email_status.h"

namespace olvane {

QString failed_email_status(const QString& failure)
{
    qsizetype end = 0;
    qsizetype characters = 0;
    while (end < failure.size() && characters < MAX_STATUS_REASON_CHARACTERS) {
        const bool pair =
            failure[end].isHighSurrogate() && end + 1 < failure.size() && failure[end + 1].isLowSurrogate();
        // A pair moves end by two but counts once: 120 emoji keep 240 units.
        end += pair ? 2 : 1;
        ++characters;
    }
    return QStringLiteral("Failed: ") + failure.left(end);
}

} // namespace olvane
