#include "history/csv_export.h"

#include <QIODevice>
#include <QSaveFile>

namespace olvane {

namespace {

constexpr char UTF8_BOM[] = "\xEF\xBB\xBF";
constexpr char RECORD_END[] = "\r\n";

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

// A device may take part of a buffer; only a refusal is a failure.
bool write_all(QIODevice& device, const QByteArray& bytes)
{
    qint64 done = 0;
    while (done < bytes.size()) {
        const qint64 written = device.write(bytes.constData() + done, bytes.size() - done);
        if (written <= 0)
            return false;
        done += written;
    }
    return true;
}

// Bytes collected before each write: few system calls, little memory beyond the rows themselves.
constexpr qsizetype CHUNK_BYTES = 64 * 1024;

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

bool write_history_csv(QIODevice& device, const std::vector<StoredRow>& rows_newest_first, const QString& customer_site)
{
    QByteArray out(UTF8_BOM);
    // The column names come from the rows, so a column added to the table is exported too.
    const QStringList columns = rows_newest_first.empty() || !rows_newest_first.front().columns
                                    ? QStringList()
                                    : *rows_newest_first.front().columns;
    append_record(out, QStringLiteral("customer_site"), columns, [](const QString& name) { return name; });

    for (auto row = rows_newest_first.rbegin(); row != rows_newest_first.rend(); ++row) {
        append_record(out, customer_site, row->values, value_text);
        if (out.size() >= CHUNK_BYTES) {
            if (!write_all(device, out))
                return false;
            out.clear();
        }
    }
    return write_all(device, out);
}

std::optional<QString> export_history_csv(const QString& path, const std::vector<StoredRow>& rows_newest_first,
                                          const QString& customer_site)
{
    QSaveFile file(path);
    // Unbuffered: a buffered QFileDevice loses the system's text on a short write, and commit() in Qt 6.4
    // even keeps a file whose buffered write failed at close. Each write here reaches the system at once.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
        return file.errorString();
    if (!write_history_csv(file, rows_newest_first, customer_site)) {
        const QString error = file.errorString();
        file.cancelWriting();
        return error;
    }
    if (!file.commit())
        return file.errorString();
    return std::nullopt;
}

std::optional<QString> export_history_csv(const QString& path, HistoryDatabase& database, qint64 max_id,
                                          const QString& customer_site)
{
    constexpr int CHUNK_ROWS = 2000;
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
        return file.errorString();
    QByteArray out(UTF8_BOM);
    bool header_written = false;
    bool failed = false;
    try {
        database.for_each_row(max_id, CHUNK_ROWS, [&](const StoredRow& row) {
            if (failed)
                return;
            if (!header_written) {
                const QStringList columns = row.columns ? *row.columns : QStringList();
                append_record(out, QStringLiteral("customer_site"), columns, [](const QString& name) { return name; });
                header_written = true;
            }
            append_record(out, customer_site, row.values, value_text);
            if (out.size() >= CHUNK_BYTES) {
                failed = !write_all(file, out);
                out.clear();
            }
        });
    } catch (...) {
        file.cancelWriting();
        throw;
    }
    if (!header_written)
        append_record(out, QStringLiteral("customer_site"), QStringList(), [](const QString& name) { return name; });
    if (failed || !write_all(file, out)) {
        const QString error = file.errorString();
        file.cancelWriting();
        return error;
    }
    if (!file.commit())
        return file.errorString();
    return std::nullopt;
}

QString default_export_file_name(QDate date)
{
    return QStringLiteral("Olvane_History_%1.csv").arg(date.toString(QStringLiteral("yyyy-MM-dd")));
}

} // namespace olvane
