#pragma once

#include "base/diagnostic_log.h"
#include "tests/support/temp_folder.h"

#include <QString>
#include <QStringList>

namespace olvane::testing {

// Points the process-wide diagnostic log at a fresh file for one test.
class LogCapture
{
public:
    LogCapture() { DiagnosticLog::instance().reconfigure(folder_.file(QStringLiteral("test.log"))); }
    QString path() const { return folder_.file(QStringLiteral("test.log")); }
    QString text() const { return QString::fromUtf8(read_file(path())); }
    // Records whose level field is the given level ("INFO", "WARNING", "ERROR"), message field only.
    QStringList messages(const QString& level) const
    {
        QStringList found;
        for (const QString& line : text().split(QLatin1Char('\n'))) {
            const QStringList fields = line.split(QStringLiteral(" | "));
            if (fields.size() >= 4 && fields[1] == level)
                found << fields.mid(3).join(QStringLiteral(" | "));
        }
        return found;
    }

private:
    TempFolder folder_;
};

} // namespace olvane::testing
