/*
 * Turns a corpus into bytes and reads a corpus file back. Both directions share the layout
 * constants and the u32 helpers, so a layout change must be made in the writer and the reader
 * together. The reader checks the header, then moves one offset through the records, testing the
 * bytes left before each read, and stops with a message at the first short one.
 */
#include "corpus_file.h"

#include <QFile>
#include <QtEndian>

namespace olvane::bench {

namespace {

// The array also holds a terminating zero, so its size is 9; MAGIC_SIZE leaves that byte out.
constexpr char MAGIC[] = "OLVCORP1";
constexpr qsizetype MAGIC_SIZE = 8;
constexpr qsizetype HEADER_SIZE = MAGIC_SIZE + 8;
constexpr qsizetype RECORD_HEADER_SIZE = 6;

void append_u32(QByteArray& out, quint32 value)
{
    char bytes[4];
    qToLittleEndian(value, bytes);
    out.append(bytes, 4);
}

// The caller must have checked that four bytes are there. The address needs no alignment, which
// matters because payloads of any length precede a record.
quint32 read_u32(const char* at)
{
    return qFromLittleEndian<quint32>(at);
}

} // namespace

QByteArray serialise_corpus(const Corpus& corpus)
{
    QByteArray out(MAGIC, MAGIC_SIZE);
    append_u32(out, static_cast<quint32>(corpus.records.size()));
    append_u32(out, corpus.seed);
    for (const CorpusRecord& record : corpus.records) {
        out.append(static_cast<char>(record.flags));
        out.append(static_cast<char>(record.kind));
        append_u32(out, static_cast<quint32>(record.payload.size()));
        out.append(record.payload);
    }
    return out;
}

// The error pointer must not be null; it is written only on failure.
std::optional<Corpus> read_corpus_file(const QString& path, qint64 limit, QString* error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = file.errorString();
        return std::nullopt;
    }
    const QByteArray data = file.readAll();
    if (data.size() < HEADER_SIZE || !data.startsWith(QByteArrayView(MAGIC, MAGIC_SIZE))) {
        *error = QStringLiteral("not a corpus file (no OLVCORP1 header)");
        return std::nullopt;
    }
    const quint32 count = read_u32(data.constData() + MAGIC_SIZE);
    Corpus corpus;
    corpus.seed = read_u32(data.constData() + MAGIC_SIZE + 4);
    // With 3 records in the file, a limit of 5 or -1 reads 3 and a limit of 0 reads none.
    const qint64 wanted = limit < 0 ? qint64(count) : qMin<qint64>(limit, count);
    corpus.records.reserve(static_cast<size_t>(wanted));
    qsizetype at = HEADER_SIZE;
    for (qint64 k = 0; k < wanted; ++k) {
        if (data.size() - at < RECORD_HEADER_SIZE) {
            *error = QStringLiteral("record %1 is cut short").arg(k);
            return std::nullopt;
        }
        CorpusRecord record;
        record.flags = static_cast<quint8>(data[at]);
        record.kind = static_cast<quint8>(data[at + 1]);
        const quint32 length = read_u32(data.constData() + at + 2);
        at += RECORD_HEADER_SIZE;
        if (quint64(data.size() - at) < length) {
            *error = QStringLiteral("payload of record %1 is cut short").arg(k);
            return std::nullopt;
        }
        record.payload = data.mid(at, length);
        at += length;
        corpus.records.push_back(std::move(record));
    }
    // Bytes after the last wanted record are not looked at.
    return corpus;
}

} // namespace olvane::bench
