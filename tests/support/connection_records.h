#pragma once

#include <QRegularExpression>
#include <QString>
#include <QStringList>

namespace olvane::testing {

// How many connections the acceptor's records report closed: one a record, or the count a record carries
// for the connections it stands for since the last one.
inline long long connections_reported(const QStringList& records)
{
    static const QRegularExpression counted(
        QStringLiteral("(\\d+) (?:connections closed (?:to make room )?)?since the last record"));
    long long total = 0;
    for (const QString& record : records) {
        const QRegularExpressionMatch match = counted.match(record);
        total += match.hasMatch() ? match.captured(1).toLongLong() : 1;
    }
    return total;
}

} // namespace olvane::testing
