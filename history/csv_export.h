#pragma once

#include "history/alert_acknowledgements.h"
#include "history/history_database.h"

#include <QByteArray>
#include <QDate>
#include <QString>

#include <atomic>
#include <functional>
#include <map>
#include <optional>

class QIODevice;

namespace olvane {

// The history as an RFC 4180 file: UTF-8 with a byte-order mark, CR LF after every record, fields quoted
// only when they hold a comma, a quote, CR or LF. The header is customer_site and then the column names of
// the rows, so a column added to the table is exported too; the rows follow oldest first.

// Writes the records to a device as they come, in chunks: few system calls, and little memory beyond one
// chunk however long the history is. Once the device refuses a write nothing more is written, and the
// device's errorString() says why.
class HistoryCsvWriter
{
public:
    HistoryCsvWriter(QIODevice& device, QString customer_site);

    // The header goes out before the first row. False once the device has refused a write.
    bool add(const StoredRow& row);
    // Adds the columns acknowledged_at, acknowledged_by and acknowledged_how after the others, from these
    // records by event id (empty cells where nothing was kept).
    void set_acknowledgements(std::map<qint64, Acknowledgement> records);
    // The header alone when no row came, then whatever is left. False when any write was refused.
    bool finish();

private:
    void add_header(const QStringList& columns);
    bool flush_if_full();

    QIODevice& device_;
    QString customer_site_;
    QByteArray pending_;
    bool header_written_ = false;
    bool failed_ = false;
    std::optional<std::map<qint64, Acknowledgement>> acknowledgements_;
};

// Every row of the history with an id of at most `max_id`, read in chunks. False when the device refused
// a write (its errorString() says why); a failure to read the history is thrown (DatabaseError).
// with_acknowledged: the acknowledgement moments as a last column, acknowledged_at.
bool write_history_csv(QIODevice& device, HistoryDatabase& database, qint64 max_id, const QString& customer_site,
                       bool with_acknowledged = false);

// The same into a file, whole or not at all: an earlier file at the path stays intact when anything fails.
// Returns the system's description of a write failure, or nothing on success; a failure to read the
// history is thrown after the partial file is discarded.
std::optional<QString> export_history_csv(const QString& path, HistoryDatabase& database, qint64 max_id,
                                          const QString& customer_site, bool with_acknowledged = false);

// An export on a worker thread, watched and stopped from another: the rows written so far, and a request to
// stop that the export sees before its next row.
struct CsvExportControl
{
    std::atomic<qint64> rows_done{0};
    std::atomic<bool> cancel{false};
    // How long each chunk of the read waits for the file.
    int read_wait_ms = 10000;
    // Called on the exporting thread after each row is written, with the rows written so far (tests slow the
    // export down with it).
    std::function<void(qint64)> after_row;
};

enum class CsvExportResult
{
    written,
    write_failed,
    cancelled,
};

struct CsvExportOutcome
{
    CsvExportResult result = CsvExportResult::written;
    // The system's description of a write failure.
    QString failure;
};

// export_history_csv under a control: a cancelled export leaves the earlier file at the path as it was and
// no partial file. A failure to read the history is thrown, as there.
CsvExportOutcome export_history_csv(const QString& path, HistoryDatabase& database, qint64 max_id,
                                    const QString& customer_site, bool with_acknowledged, CsvExportControl& control);

// "Olvane_History_{yyyy-MM-dd}.csv"
QString default_export_file_name(QDate date);

} // namespace olvane
