// Rows made from arbitrary bytes through the CSV writer, and the file read back with a strict RFC 4180
// reader of its own: every field must come back unchanged, and the file must keep the export's rules
// (byte-order mark, CR LF after every record, quotes exactly where a field needs them).
#include "history/csv_export.h"

#include <QBuffer>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

using namespace olvane;

namespace {

// Bytes of the input that structure it rather than being field content.
constexpr char FIELD_SEPARATOR = '\x1F';
constexpr char RECORD_SEPARATOR = '\x1E';
constexpr char NULL_FIELD = '\x10';    // a field of this byte alone is SQL NULL
constexpr char INTEGER_FIELD = '\x11'; // a field starting with it is an integer made of the following bytes

using Record = QStringList;

bool needs_quotes(const QString& field)
{
    return field.contains(QLatin1Char(',')) || field.contains(QLatin1Char('"')) || field.contains(QLatin1Char('\r')) ||
           field.contains(QLatin1Char('\n'));
}

// Reads the whole file or aborts: a record is fields separated by commas and ended by CR LF; a quoted
// field doubles its quotes; a bare field holds no comma, quote, CR or LF; a field is quoted only when it
// has to be.
std::vector<Record> read_csv(const QByteArray& file)
{
    if (!file.startsWith("\xEF\xBB\xBF"))
        std::abort();
    const QByteArray body = file.mid(3);
    if (QString::fromUtf8(body).toUtf8() != body)
        std::abort(); // not valid UTF-8
    const QString text = QString::fromUtf8(body);
    std::vector<Record> records;
    Record record;
    qsizetype i = 0;
    const qsizetype n = text.size();
    while (i < n) {
        QString field;
        if (text[i] == QLatin1Char('"')) {
            ++i;
            while (true) {
                const qsizetype quote = text.indexOf(QLatin1Char('"'), i);
                if (quote < 0)
                    std::abort(); // unterminated quoted field
                field += QStringView(text).sliced(i, quote - i);
                i = quote + 1;
                if (i < n && text[i] == QLatin1Char('"')) {
                    field += QLatin1Char('"');
                    ++i;
                    continue;
                }
                break;
            }
            if (!needs_quotes(field))
                std::abort(); // quoted without need
        } else {
            const qsizetype start = i;
            while (i < n && text[i] != QLatin1Char(',') && text[i] != QLatin1Char('\r')) {
                if (text[i] == QLatin1Char('"') || text[i] == QLatin1Char('\n'))
                    std::abort(); // a bare field with a quote or a line feed
                ++i;
            }
            field = text.sliced(start, i - start);
        }
        record.append(field);
        if (i < n && text[i] == QLatin1Char(',')) {
            ++i;
            if (i >= n)
                std::abort(); // a comma cannot end the file
            continue;
        }
        if (i + 1 < n && text[i] == QLatin1Char('\r') && text[i + 1] == QLatin1Char('\n')) {
            i += 2;
            records.push_back(record);
            record.clear();
            continue;
        }
        std::abort(); // a field followed by neither a comma nor CR LF: the last record lacks its CR LF
    }
    if (!record.isEmpty())
        std::abort();
    return records;
}

struct Field
{
    QVariant value;
    QString text; // how the export must write it
};

Field make_field(const QByteArray& bytes)
{
    if (bytes.size() == 1 && bytes[0] == NULL_FIELD)
        return {QVariant(), QString()};
    if (bytes.startsWith(INTEGER_FIELD)) {
        qint64 number = 0;
        for (qsizetype i = 1; i < bytes.size() && i < 9; ++i)
            number = static_cast<qint64>((static_cast<quint64>(number) << 8) | static_cast<unsigned char>(bytes[i]));
        return {QVariant(number), QString::number(number)};
    }
    const QString text = QString::fromUtf8(bytes);
    return {QVariant(text), text};
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray input(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    // The first input record: the customer site, then the column names; every further one a stored row,
    // oldest first as the history gives them to the export.
    QList<QByteArray> input_records = input.split(RECORD_SEPARATOR);
    const QList<QByteArray> head = input_records.takeFirst().split(FIELD_SEPARATOR);
    const QString customer_site = QString::fromUtf8(head.first());
    auto columns = std::make_shared<QStringList>();
    for (qsizetype i = 1; i < head.size(); ++i)
        columns->append(QString::fromUtf8(head[i]));

    std::vector<StoredRow> rows;
    std::vector<Record> expected_rows;
    for (const QByteArray& input_record : input_records) {
        StoredRow row;
        row.columns = columns;
        Record expected{customer_site};
        // A row has exactly as many values as there are columns, as rows of one table do.
        const QList<QByteArray> fields = input_record.split(FIELD_SEPARATOR);
        for (qsizetype i = 0; i < columns->size(); ++i) {
            const Field field = make_field(i < fields.size() ? fields[i] : QByteArray());
            row.values.push_back(field.value);
            expected.append(field.text);
        }
        rows.push_back(std::move(row));
        expected_rows.push_back(std::move(expected));
    }

    QBuffer buffer;
    buffer.open(QIODevice::WriteOnly);
    HistoryCsvWriter writer(buffer, customer_site);
    for (const StoredRow& row : rows) {
        if (!writer.add(row))
            std::abort();
    }
    if (!writer.finish())
        std::abort();
    const std::vector<Record> records = read_csv(buffer.data());

    // The header, then the rows in the order given.
    if (records.size() != rows.size() + 1)
        std::abort();
    Record header{QStringLiteral("customer_site")};
    header += rows.empty() ? QStringList() : *columns;
    if (records.front() != header)
        std::abort();
    for (size_t i = 0; i < expected_rows.size(); ++i) {
        if (records[i + 1] != expected_rows[i])
            std::abort();
    }
    return 0;
}
