#include "intake/payload_decoding.h"

#include "intake/unicode_text.h"

#include <QSet>

#include <array>
#include <cstring>
#include <optional>

namespace olvane {

namespace {

constexpr int MIN_LINE_LENGTH = 4;
constexpr qsizetype MIN_BASE64_TOKEN = 24;
constexpr QStringView DECODED_MARKER = u"\n\n--- Decoded Avaya fields ---\n";

bool is_printable(unsigned char b)
{
    return b >= 0x20 && b <= 0x7E;
}

QString latin1_text(const unsigned char* bytes, qsizetype count)
{
    return QString::fromLatin1(reinterpret_cast<const char*>(bytes), count);
}

// Runs of at least `minimum` pairs of a printable byte and a NUL (UTF-16LE), or of a NUL and a
// printable byte (UTF-16BE). Every pair holds a NUL, so the scan jumps from NUL to NUL. Runs at even
// and at odd offsets never overlap (a printable byte cannot stand where the other alignment has
// its NUL), so this finds what a left-to-right regex search finds, in the same order.
void append_pair_runs(const unsigned char* bytes, qsizetype size, int minimum, bool little_endian, QStringList& out)
{
    const int text_offset = little_endian ? 0 : 1;
    const int nul_offset = 1 - text_offset;
    qsizetype start = 0;
    while (start + 1 < size) {
        const auto* nul = static_cast<const unsigned char*>(
            std::memchr(bytes + start + nul_offset, 0, size_t(size - start - nul_offset)));
        if (nul == nullptr)
            break;
        start = (nul - bytes) - nul_offset;
        qsizetype pairs = 0;
        while (start + 2 * pairs + 1 < size && bytes[start + 2 * pairs + nul_offset] == 0
               && is_printable(bytes[start + 2 * pairs + text_offset]))
            ++pairs;
        if (pairs >= minimum) {
            QString run(pairs, Qt::Uninitialized);
            for (qsizetype k = 0; k < pairs; ++k)
                run[k] = QLatin1Char(static_cast<char>(bytes[start + 2 * k + text_offset]));
            out.append(run);
        }
        // Inside a short run no other start can succeed: the same alignment has fewer pairs left,
        // and the other alignment would begin on a NUL (LE) or end on one (BE).
        start += qMax<qsizetype>(1, 2 * pairs);
    }
}

void append_printable_runs(QByteArrayView data, int minimum, QStringList& out)
{
    // A run needs at least one character; a smaller minimum means the same as 1.
    minimum = qMax(minimum, 1);
    const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
    const qsizetype size = data.size();
    qsizetype k = 0;
    while (k < size) {
        if (!is_printable(bytes[k])) {
            ++k;
            continue;
        }
        const qsizetype start = k;
        while (k < size && is_printable(bytes[k]))
            ++k;
        if (k - start >= minimum)
            out.append(latin1_text(bytes + start, k - start));
    }
    append_pair_runs(bytes, size, minimum, true, out);
    append_pair_runs(bytes, size, minimum, false, out);
}

constexpr std::array<signed char, 256> BASE64_VALUES = [] {
    std::array<signed char, 256> values{};
    values.fill(-1);
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int k = 0; k < 64; ++k)
        values[static_cast<unsigned char>(alphabet[k])] = static_cast<signed char>(k);
    return values;
}();

// Decodes Base64 data characters (the padding already left out). Groups of four give three bytes,
// a final group of two or three gives one or two, and leftover bits are dropped. A final group of
// one character cannot be decoded.
std::optional<QByteArray> decode_base64_data(const unsigned char* chars, qsizetype count)
{
    if (count % 4 == 1)
        return std::nullopt;
    QByteArray out(count / 4 * 3 + (count % 4 == 0 ? 0 : count % 4 - 1), Qt::Uninitialized);
    char* bytes = out.data();
    qsizetype written = 0;
    quint32 accumulator = 0;
    int bits = 0;
    for (qsizetype k = 0; k < count; ++k) {
        accumulator = ((accumulator << 6) | static_cast<quint32>(BASE64_VALUES[chars[k]])) & 0xFFFF;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            bytes[written++] = static_cast<char>((accumulator >> bits) & 0xFF);
        }
    }
    return out;
}

void append_reading(std::optional<QString> reading, QStringList& items)
{
    if (!reading)
        return;
    reading->replace(QChar(0), QLatin1Char(' '));
    QString stripped = strip_white_space(*reading);
    if (!stripped.isEmpty())
        items.append(stripped);
}

// Every maximal run of at least 24 Base64 characters with up to two "=" after it.
void append_base64_items(QByteArrayView data, QStringList& items)
{
    const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
    const qsizetype size = data.size();
    qsizetype k = 0;
    while (k < size) {
        if (BASE64_VALUES[bytes[k]] < 0) {
            ++k;
            continue;
        }
        const qsizetype start = k;
        while (k < size && BASE64_VALUES[bytes[k]] >= 0)
            ++k;
        const qsizetype data_chars = k - start;
        if (data_chars < MIN_BASE64_TOKEN)
            continue;
        for (int pad = 0; pad < 2 && k < size && bytes[k] == '='; ++pad)
            ++k;
        const std::optional<QByteArray> decoded = decode_base64_data(bytes + start, data_chars);
        if (!decoded)
            continue;
        append_printable_runs(*decoded, MIN_LINE_LENGTH, items);
        append_reading(decode_utf8_strict(*decoded), items);
        append_reading(decode_utf16le_strict(*decoded), items);
        append_reading(decode_utf16be_strict(*decoded), items);
    }
}

QString stripped(const QString& text)
{
    const QStringView view = strip_white_space_view(text);
    if (view.size() == text.size())
        return text;
    return view.toString();
}

// Keeps the first occurrence of every distinct non-empty stripped item, in order.
QStringList distinct_stripped_items(const QStringList& items)
{
    // Small lists, the usual case, are compared directly; long ones (binary payloads full of runs)
    // go through a hash set so that the work stays linear.
    constexpr qsizetype LINEAR_LIMIT = 16;
    QStringList kept;
    QSet<QString> seen;
    for (const QString& item : items) {
        QString text = stripped(item);
        if (text.isEmpty())
            continue;
        if (items.size() <= LINEAR_LIMIT) {
            if (kept.contains(text))
                continue;
        } else {
            if (seen.contains(text))
                continue;
            seen.insert(text);
        }
        kept.append(std::move(text));
    }
    return kept;
}

} // namespace

QStringList _printable_runs(QByteArrayView data, int minimum)
{
    QStringList runs;
    append_printable_runs(data, minimum, runs);
    return runs;
}

QString decode_avaya_message(QByteArrayView data)
{
    QString plain = decode_utf8_lenient(data);
    plain.replace(QChar(0), QLatin1Char(' '));

    QStringList items{plain};
    append_printable_runs(data, MIN_LINE_LENGTH, items);
    append_base64_items(data, items);

    const QStringList kept = distinct_stripped_items(items);
    if (kept.isEmpty())
        return {};
    QStringList lines;
    for (qsizetype k = 1; k < kept.size(); ++k) {
        const QString& line = kept[k];
        // Counting code points matters only for short lines that may hold surrogate pairs.
        if (line.size() >= 2 * MIN_LINE_LENGTH || code_point_count(line) >= MIN_LINE_LENGTH)
            lines.append(line);
    }
    if (lines.isEmpty())
        return kept.first();
    return kept.first() + DECODED_MARKER.toString() + lines.join(QLatin1Char('\n'));
}

} // namespace olvane
