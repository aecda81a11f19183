// Writes numbered records of a given size to a diagnostic log, so that a test can watch the log of
// another process, run as another user.
//   log_fault_helper LOG_FILE RECORDS RECORD_CHARS
#include "base/diagnostic_log.h"

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: log_fault_helper LOG_FILE RECORDS RECORD_CHARS\n");
        return 2;
    }
    olvane::DiagnosticLog& log = olvane::DiagnosticLog::instance();
    QString reason;
    if (!log.configure(QString::fromLocal8Bit(argv[1]), &reason)) {
        std::fprintf(stderr, "cannot open the log: %s\n", reason.toLocal8Bit().constData());
        return 3;
    }
    const int records = std::atoi(argv[2]);
    const QString filler(std::atoi(argv[3]), QLatin1Char('r'));
    for (int i = 1; i <= records; ++i)
        log.info(QStringLiteral("record %1 ").arg(i) + filler);
    return 0;
}
