/*
 * Builds the status texts and pairs a row's id with its final e-mail status, whichever arrives
 * first.
 */
#include "base/email_status.h"

namespace olvane {

QString pending_email_status()
{
    return QStringLiteral("Pending");
}

QString not_enabled_email_status()
{
    return QStringLiteral("Not enabled");
}

QString sent_email_status()
{
    return QStringLiteral("Sent");
}

QString failed_email_status(const QString& failure)
{
    qsizetype end = 0;
    qsizetype characters = 0;
    while (end < failure.size() && characters < MAX_STATUS_REASON_CHARACTERS) {
        // A pair advances two units but counts once, so 120 emoji outside the BMP keep 240 units;
        // a lone surrogate counts as one.
        const bool pair =
            failure[end].isHighSurrogate() && end + 1 < failure.size() && failure[end + 1].isLowSurrogate();
        end += pair ? 2 : 1;
        ++characters;
    }
    return QStringLiteral("Failed: ") + failure.left(end);
}

std::optional<QString> LateRowStatus::stored(qint64 id)
{
    std::lock_guard lock(mutex_);
    // Set before the status is read, under one lock, so two racing calls cannot both miss the
    // other's value.
    id_ = id;
    return status_;
}

std::optional<qint64> LateRowStatus::finished(const QString& status)
{
    std::lock_guard lock(mutex_);
    status_ = status;
    return id_;
}

} // namespace olvane
