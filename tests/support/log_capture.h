#pragma once

#include "base/diagnostic_log.h"
#include "tests/support/temp_folder.h"

#include <QString>
#include <QStringList>

#include <atomic>
#include <chrono>
#include <functional>

namespace olvane::testing {

// Points the process-wide diagnostic log at a fresh file for one test, on a clock the test can move on.
class LogCapture
{
public:
    LogCapture()
    {
        DiagnosticLog::instance().reconfigure(folder_.file(QStringLiteral("test.log")));
        DiagnosticLog::instance().set_clock(
            [this] { return std::chrono::steady_clock::now() + std::chrono::steady_clock::duration(offset_.load()); });
    }
    ~LogCapture() { DiagnosticLog::instance().set_clock({}); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    QString path() const { return folder_.file(QStringLiteral("test.log")); }
    QString text() const { return QString::fromUtf8(read_file(path())); }
    // Records whose level field is the given level ("INFO", "WARNING", "ERROR"), message field only.
    QStringList messages(const QString& level) const
    {
        QStringList found;
        for (QString line : text().split(QLatin1Char('\n'))) {
            // Lines end in CR LF on Windows.
            if (line.endsWith(QLatin1Char('\r')))
                line.chop(1);
            const QStringList fields = line.split(QStringLiteral(" | "));
            if (fields.size() >= 4 && fields[1] == level)
                found << fields.mid(3).join(QStringLiteral(" | "));
        }
        return found;
    }
    void advance(std::chrono::steady_clock::duration by) { offset_ += by.count(); }
    // Moves the clock past the summary period and writes the summaries of held-back repeats.
    void write_summaries()
    {
        advance(LogRepeatFilter::SUMMARY_PERIOD);
        DiagnosticLog::instance().write_due_summaries();
    }
    // How often a record was logged: those written plus those a flood summary counted.
    long long count(const QString& level, const QString& message)
    {
        return count_where(level, [&](const QString& record) { return record == message; });
    }
    // The same for records that hold `part`.
    long long count_containing(const QString& level, const QString& part)
    {
        return count_where(level, [&](const QString& record) { return record.contains(part); });
    }

private:
    long long count_where(const QString& level, const std::function<bool(const QString&)>& matches)
    {
        write_summaries();
        const QString summary_start = QStringLiteral(" \u2026 ");
        const QString summary_end = QStringLiteral(" more duplicate records suppressed in the last 10 s");
        long long total = 0;
        for (const QString& record : messages(level)) {
            const qsizetype start = record.lastIndexOf(summary_start);
            if (record.endsWith(summary_end) && start >= 0) {
                if (matches(record.left(start)))
                    total += record
                                 .mid(start + summary_start.size(),
                                      record.size() - start - summary_start.size() - summary_end.size())
                                 .toLongLong();
            } else if (matches(record)) {
                ++total;
            }
        }
        return total;
    }

    TempFolder folder_;
    std::atomic<std::chrono::steady_clock::duration::rep> offset_{0};
};

} // namespace olvane::testing
