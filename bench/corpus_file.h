#pragma once

#include <QByteArray>
#include <QString>

#include <optional>
#include <vector>

// The corpus file of the classification bench, little-endian: the 8 bytes "OLVCORP1", a u32 record
// count, a u32 seed; then per record a u8 flags, a u8 kind, a u32 length and the payload bytes.
namespace olvane::bench {

enum PayloadKind : quint8
{
    ROUTINE_LINE = 0,
    BINARY_PAYLOAD = 1,
    EMERGENCY_RECORD = 2,
    MIXED_TEXT = 3,
};

// Flag bit set by the generator on records that it built as emergency calls.
constexpr quint8 FLAG_MEANT_AS_EMERGENCY = 0x01;

struct CorpusRecord
{
    quint8 flags = 0;
    quint8 kind = 0;
    QByteArray payload;
};

struct Corpus
{
    quint32 seed = 0;
    std::vector<CorpusRecord> records;
};

QByteArray serialise_corpus(const Corpus& corpus);

// Reads at most `limit` records (all when negative). nullopt with a message on a malformed file.
std::optional<Corpus> read_corpus_file(const QString& path, qint64 limit, QString* error);

} // namespace olvane::bench
