#pragma once

#include "history/history_database.h"

#include <QDate>
#include <QString>

#include <optional>
#include <vector>

class QIODevice;

namespace olvane {

// The history as an RFC 4180 file: UTF-8 with a byte-order mark, CR LF after every record, fields quoted
// only when they hold a comma, a quote, CR or LF. The header is customer_site and then the column names of
// the rows; the rows arrive newest first (as fetch_all gives them) and are written oldest first.

// Returns false when the device refuses a write; the device's errorString() then says why.
bool write_history_csv(QIODevice& device, const std::vector<StoredRow>& rows_newest_first,
                       const QString& customer_site);

// Writes the whole file or nothing: an earlier file at the path stays intact when anything fails.
// Returns the system's description of the failure, or nothing on success.
std::optional<QString> export_history_csv(const QString& path, const std::vector<StoredRow>& rows_newest_first,
                                          const QString& customer_site);

// The same file streamed from the history: every row with an id of at most `max_id`, oldest first, read in
// chunks so memory stays small however long the history is. A failure to read the history is thrown
// (DatabaseError) after the partial file is discarded; a failure to write is returned as above.
std::optional<QString> export_history_csv(const QString& path, HistoryDatabase& database, qint64 max_id,
                                          const QString& customer_site);

// "Olvane_History_{yyyy-MM-dd}.csv"
QString default_export_file_name(QDate date);

} // namespace olvane
