/*
 * Turns the stored history into CSV text and sends it to a device or, through an atomic file
 * write, to a path. HistoryCsvWriter gathers encoded records in pending_ and passes them on in
 * chunks; its calls must come in the order set_acknowledgements if wanted, add for each row,
 * finish. A refused write is remembered until finish reports it. The export with a control leaves
 * the row loop early by an exception, then tells a cancel from a refused write.
 */
#include "history/csv_export.h"

#include "base/atomic_file.h"
#include "history/alert_acknowledgements.h"

#include <QIODevice>

namespace olvane {

namespace {

constexpr char UTF8_BOM[] = "\xEF\xBB\xBF";
constexpr char RECORD_END[] = "\r\n";
// Bytes collected before each write.
constexpr qsizetype CHUNK_BYTES = 64 * 1024;
// Rows read from the history at a time.
constexpr int CHUNK_ROWS = 2000;

// Quotes inside the value are doubled before the outer pair goes on, as that pair must stay
// single: a"b becomes "a""b". A value without a comma, quote, CR or LF is added as it is.
void append_field(QString& record, const QString& value)
{
    const bool quote = value.contains(QLatin1Char(',')) || value.contains(QLatin1Char('"')) ||
                       value.contains(QLatin1Char('\r')) || value.contains(QLatin1Char('\n'));
    if (!quote) {
        record += value;
        return;
    }
    QString escaped = value;
    escaped.replace(QLatin1Char('"'), QLatin1String("\"\""));
    record += QLatin1Char('"');
    record += escaped;
    record += QLatin1Char('"');
}

QString value_text(const QVariant& value)
{
    return value.isNull() ? QString() : value.toString();
}

void append_record(QByteArray& out, const QString& first, const auto& rest, auto&& to_text)
{
    QString record;
    append_field(record, first);
    for (const auto& item : rest) {
        record += QLatin1Char(',');
        append_field(record, to_text(item));
    }
    out += record.toUtf8();
    out += RECORD_END;
}

} // namespace

// The byte-order mark waits in pending_ ahead of the header, so it goes out with the first write,
// even when no row comes.
HistoryCsvWriter::HistoryCsvWriter(QIODevice& device, QString customer_site)
    : device_(device), customer_site_(std::move(customer_site)), pending_(UTF8_BOM)
{
}

// Must come before the first add, because the header is fixed there. An empty map still adds the
// three columns, with empty cells in every row.
void HistoryCsvWriter::set_acknowledgements(std::map<qint64, Acknowledgement> records)
{
    acknowledgements_ = std::move(records);
}

void HistoryCsvWriter::add_header(const QStringList& columns)
{
    QStringList names = columns;
    if (acknowledgements_)
        names << QStringLiteral("acknowledged_at") << QStringLiteral("acknowledged_by")
              << QStringLiteral("acknowledged_how");
    append_record(pending_, QStringLiteral("customer_site"), names, [](const QString& name) { return name; });
    header_written_ = true;
}

// Writes everything pending once it reaches 65536 bytes, so a write can exceed that by part of the
// last record. The buffer is cleared after a refusal too, since failed_ keeps later rows out.
bool HistoryCsvWriter::flush_if_full()
{
    if (pending_.size() < CHUNK_BYTES)
        return true;
    failed_ = !write_all(device_, pending_);
    pending_.clear();
    return !failed_;
}

bool HistoryCsvWriter::add(const StoredRow& row)
{
    if (failed_)
        return false;
    if (!header_written_)
        add_header(row.columns ? *row.columns : QStringList());
    if (!acknowledgements_) {
        append_record(pending_, customer_site_, row.values, value_text);
        return flush_if_full();
    }
    std::vector<QVariant> values = row.values;
    if (const auto found = acknowledgements_->find(row.id()); found != acknowledgements_->end()) {
        const Acknowledgement& record = found->second;
        values.emplace_back(record.acknowledged_at);
        values.emplace_back(record.details.user.isEmpty() ? QVariant() : QVariant(record.details.user));
        values.emplace_back(record.details.how.isEmpty() ? QVariant() : QVariant(record.details.how));
    } else {
        // Three empty cells keep the record as long as the header.
        values.insert(values.end(), 3, QVariant());
    }
    append_record(pending_, customer_site_, values, value_text);
    return flush_if_full();
}

bool HistoryCsvWriter::finish()
{
    if (failed_)
        return false;
    if (!header_written_)
        add_header(QStringList());
    failed_ = !write_all(device_, pending_);
    pending_.clear();
    return !failed_;
}

bool write_history_csv(QIODevice& device, HistoryDatabase& database, qint64 max_id, const QString& customer_site,
                       bool with_acknowledged)
{
    HistoryCsvWriter writer(device, customer_site);
    // Read once before the rows, so an acknowledgement recorded while the rows are being written
    // does not appear.
    if (with_acknowledged)
        writer.set_acknowledgements(fetch_acknowledgement_records(database.path(), 0, max_id));
    // The result of add is dropped here: after a refused write it returns at once for each further
    // row, and finish gives the failure back.
    database.for_each_row(max_id, CHUNK_ROWS, [&writer](const StoredRow& row) { writer.add(row); });
    return writer.finish();
}

namespace {

// Thrown from inside the row loop so the temporary file is discarded on the way out.
struct ExportCancelled
{
};

} // namespace

CsvExportOutcome export_history_csv(const QString& path, HistoryDatabase& database, qint64 max_id,
                                    const QString& customer_site, bool with_acknowledged, CsvExportControl& control)
{
    const auto write = [&](QIODevice& file) {
        HistoryCsvWriter writer(file, customer_site);
        if (with_acknowledged)
            writer.set_acknowledgements(
                fetch_acknowledgement_records(database.path(), 0, max_id, control.read_wait_ms));
        qint64 done = 0;
        database.for_each_row(
            max_id, CHUNK_ROWS,
            [&](const StoredRow& row) {
                if (control.cancel.load(std::memory_order_relaxed))
                    throw ExportCancelled{};
                // A refused write stops the export here rather than reading the rest for nothing.
                if (!writer.add(row))
                    throw ExportCancelled{};
                // Counts the rows the writer has accepted; the last of them may still be waiting
                // in pending_.
                control.rows_done.store(++done, std::memory_order_relaxed);
                if (control.after_row)
                    control.after_row(done);
            },
            control.read_wait_ms);
        // Catches a cancel that came after the last check in the loop, or in a history without
        // rows, before the rest is written.
        if (control.cancel.load())
            throw ExportCancelled{};
        return writer.finish();
    };
    try {
        // Returning false lets write_file_atomically report the failure, while a cancel is thrown
        // through it and caught below. When both happened, the cancel wins.
        const std::optional<QString> failure = write_file_atomically(path, [&](QIODevice& file) {
            try {
                return write(file);
            } catch (const ExportCancelled&) {
                // A refused write is a failure with the device's text, not a cancel.
                if (!control.cancel.load())
                    return false;
                throw;
            }
        });
        if (failure)
            return {CsvExportResult::write_failed, *failure};
    } catch (const ExportCancelled&) {
        return {CsvExportResult::cancelled, {}};
    }
    return {};
}

std::optional<QString> export_history_csv(const QString& path, HistoryDatabase& database, qint64 max_id,
                                          const QString& customer_site, bool with_acknowledged)
{
    return write_file_atomically(path, [&](QIODevice& file) {
        return write_history_csv(file, database, max_id, customer_site, with_acknowledged);
    });
}

// Year, month and day in this order make the names sort by date.
QString default_export_file_name(QDate date)
{
    return QStringLiteral("Olvane_History_%1.csv").arg(date.toString(QStringLiteral("yyyy-MM-dd")));
}

} // namespace olvane
