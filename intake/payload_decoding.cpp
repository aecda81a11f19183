#include "intake/payload_decoding.h"

#include "base/unicode_text.h"

#include <QVarLengthArray>

#include <algorithm>
#include <array>
#include <cstring>

namespace olvane {

namespace {

constexpr int MIN_LINE_LENGTH = 4;
constexpr qsizetype MIN_BASE64_TOKEN = 24;
constexpr QStringView DECODED_MARKER = u"\n\n--- Decoded Avaya fields ---\n";

bool is_printable(unsigned char b)
{
    return b >= 0x20 && b <= 0x7E;
}

// The readable items of one payload, kept as ranges of one buffer of UTF-16 units so that a payload
// with hundreds of runs costs a few allocations, not hundreds. Only offsets are stored: the buffer
// may move while it grows.
class ItemBuffer
{
public:
    struct Item
    {
        qsizetype begin;
        qsizetype size;
    };

    explicit ItemBuffer(qsizetype expected_units)
    {
        units_.reserve(expected_units);
    }

    // Room for `count` more units at the end; returns where they start.
    qsizetype reserve_tail(qsizetype count)
    {
        const qsizetype begin = units_.size();
        units_.resize(units_.size() + count);
        return begin;
    }
    char16_t* at(qsizetype offset)
    {
        return units_.data() + offset;
    }
    // Ends the item that starts at `begin` after `size` units, dropping the rest of the tail.
    void close_item(qsizetype begin, qsizetype size)
    {
        units_.resize(begin + size);
        items_.push_back({begin, size});
    }
    void drop_tail(qsizetype begin)
    {
        units_.resize(begin);
    }
    void replace_nul_by_blank(qsizetype begin, qsizetype size)
    {
        for (qsizetype k = begin; k < begin + size; ++k) {
            if (units_[k] == 0)
                units_[k] = u' ';
        }
    }
    QStringView view(const Item& item) const
    {
        return QStringView(units_.data() + item.begin, item.size);
    }
    const QVarLengthArray<Item, 32>& items() const
    {
        return items_;
    }

private:
    // Routine lines fit in the inline storage, so they decode without touching the heap here.
    QVarLengthArray<char16_t, 1024> units_;
    QVarLengthArray<Item, 32> items_;
};

// Runs of at least `minimum` pairs of a printable byte and a NUL (UTF-16LE), or of a NUL and a
// printable byte (UTF-16BE). Every pair holds a NUL, so the scan moves on to the next NUL. Runs at even
// and at odd offsets never overlap (a printable byte cannot stand where the other alignment has
// its NUL), so this finds what a left-to-right regex search finds, in the same order.
void add_pair_runs(const unsigned char* bytes, qsizetype size, int minimum, bool little_endian, ItemBuffer& out)
{
    const int text_offset = little_endian ? 0 : 1;
    const int nul_offset = 1 - text_offset;
    qsizetype start = 0;
    while (start + 1 < size) {
        // Inside UTF-16 text the next NUL is right here; elsewhere memchr finds it.
        if (bytes[start + nul_offset] != 0) {
            const auto* nul = static_cast<const unsigned char*>(
                std::memchr(bytes + start + nul_offset, 0, size_t(size - start - nul_offset)));
            if (nul == nullptr)
                break;
            start = (nul - bytes) - nul_offset;
        }
        qsizetype pairs = 0;
        while (start + 2 * pairs + 1 < size && bytes[start + 2 * pairs + nul_offset] == 0
               && is_printable(bytes[start + 2 * pairs + text_offset]))
            ++pairs;
        if (pairs >= minimum) {
            const qsizetype begin = out.reserve_tail(pairs);
            char16_t* run = out.at(begin);
            for (qsizetype k = 0; k < pairs; ++k)
                run[k] = bytes[start + 2 * k + text_offset];
            out.close_item(begin, pairs);
        }
        // Inside a short run no other start can succeed: the same alignment has fewer pairs left,
        // and the other alignment would begin on a NUL (LE) or end on one (BE).
        start += qMax<qsizetype>(1, 2 * pairs);
    }
}

void add_printable_runs(QByteArrayView data, int minimum, ItemBuffer& out)
{
    // A run needs at least one character; a smaller minimum means the same as 1.
    minimum = qMax(minimum, 1);
    const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
    const qsizetype size = data.size();
    // One counter of the current run instead of a branch per byte: binary data changes between
    // printable and not at random, and only the end of a long enough run takes a branch.
    const auto add_run = [&](qsizetype end, qsizetype length) {
        const qsizetype begin = out.reserve_tail(length);
        char16_t* run = out.at(begin);
        for (qsizetype j = 0; j < length; ++j)
            run[j] = bytes[end - length + j];
        out.close_item(begin, length);
    };
    qsizetype run = 0;
    for (qsizetype k = 0; k < size; ++k) {
        const bool printable = is_printable(bytes[k]);
        // The length test first: it is rarely true, so the branch on the byte's class, which is
        // random in binary data, is seldom reached.
        if (run >= minimum && !printable)
            add_run(k, run);
        run = (run + 1) & -qsizetype(printable); // run + 1, or 0 after a byte that is not printable
    }
    if (run >= minimum)
        add_run(size, run);
    if (size == 0 || std::memchr(bytes, 0, size_t(size)) == nullptr)
        return; // no NUL, no UTF-16 run (and memchr must not see the null data of an empty view)
    add_pair_runs(bytes, size, minimum, true, out);
    add_pair_runs(bytes, size, minimum, false, out);
}

constexpr std::array<signed char, 256> BASE64_VALUES = [] {
    std::array<signed char, 256> values{};
    values.fill(-1);
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int k = 0; k < 64; ++k)
        values[static_cast<unsigned char>(alphabet[k])] = static_cast<signed char>(k);
    return values;
}();

// Decodes Base64 data characters (the padding already left out) into `out`. Groups of four give
// three bytes, a final group of two or three gives one or two, and leftover bits are dropped. A
// final group of one character cannot be decoded: false.
bool decode_base64_data(const unsigned char* chars, qsizetype count, QByteArray& out)
{
    if (count % 4 == 1)
        return false;
    out.resize(count / 4 * 3 + (count % 4 == 0 ? 0 : count % 4 - 1));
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
    return true;
}

// A strict reading of decoded bytes, with NUL as a blank; nothing when the reading fails. Outer
// white space and empty items are dealt with for all items together.
void add_readings(QByteArrayView decoded, ItemBuffer& out)
{
    qsizetype begin = out.reserve_tail(decoded.size());
    qsizetype written = decode_utf8_into(decoded, out.at(begin), true, true);
    if (written >= 0) {
        out.close_item(begin, written);
    } else {
        out.drop_tail(begin);
    }
    for (const bool little_endian : {true, false}) {
        begin = out.reserve_tail(decoded.size() / 2);
        written = decode_utf16_into(decoded, out.at(begin), little_endian);
        if (written >= 0) {
            out.replace_nul_by_blank(begin, written);
            out.close_item(begin, written);
        } else {
            out.drop_tail(begin);
        }
    }
}

// Every maximal run of at least 24 Base64 characters. The up to two "=" that the token takes with
// it change nothing: decoding pads as needed and is lenient, and the next run cannot start before
// a byte of the alphabet anyway.
void add_base64_items(QByteArrayView data, ItemBuffer& out)
{
    const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
    const qsizetype size = data.size();
    QByteArray decoded;
    // As above: a counter of the current run of alphabet bytes, and a branch only where a run of
    // at least 24 ends.
    const auto add_token = [&](qsizetype end, qsizetype data_chars) {
        if (!decode_base64_data(bytes + end - data_chars, data_chars, decoded))
            return;
        add_printable_runs(decoded, MIN_LINE_LENGTH, out);
        add_readings(decoded, out);
    };
    qsizetype run = 0;
    for (qsizetype k = 0; k < size; ++k) {
        const bool in_alphabet = BASE64_VALUES[bytes[k]] >= 0;
        if (run >= MIN_BASE64_TOKEN && !in_alphabet)
            add_token(k, run);
        run = (run + 1) & -qsizetype(in_alphabet);
    }
    if (run >= MIN_BASE64_TOKEN)
        add_token(size, run);
}

using Views = QVarLengthArray<QStringView, 32>;

// The first occurrence of every distinct non-empty item, stripped, in order.
Views distinct_stripped_items(const ItemBuffer& buffer)
{
    Views items;
    for (const ItemBuffer::Item& item : buffer.items()) {
        const QStringView text = strip_white_space_view(buffer.view(item));
        if (!text.isEmpty())
            items.push_back(text);
    }
    QVarLengthArray<bool, 32> keep(items.size(), true);
    // Few items, the usual case, are compared directly. Many (binary payloads full of runs) are
    // sorted, stably so that the first of equal items leads its group: no quadratic work and no
    // hashing of every text; most comparisons end at the lengths.
    constexpr qsizetype DIRECT_LIMIT = 16;
    if (items.size() <= DIRECT_LIMIT) {
        for (qsizetype k = 1; k < items.size(); ++k)
            keep[k] = std::find(items.begin(), items.begin() + k, items[k]) == items.begin() + k;
    } else {
        QVarLengthArray<quint32, 64> order(items.size());
        for (qsizetype k = 0; k < order.size(); ++k)
            order[k] = quint32(k);
        std::stable_sort(order.begin(), order.end(), [&](quint32 a, quint32 b) {
            const QStringView x = items[a];
            const QStringView y = items[b];
            return x.size() != y.size() ? x.size() < y.size() : x < y;
        });
        for (qsizetype k = 1; k < order.size(); ++k)
            keep[order[k]] = items[order[k]] != items[order[k - 1]];
    }
    Views kept;
    for (qsizetype k = 0; k < items.size(); ++k) {
        if (keep[k])
            kept.push_back(items[k]);
    }
    return kept;
}

} // namespace

QStringList _printable_runs(QByteArrayView data, int minimum)
{
    ItemBuffer buffer(data.size());
    add_printable_runs(data, minimum, buffer);
    QStringList runs;
    for (const ItemBuffer::Item& item : buffer.items())
        runs.append(buffer.view(item).toString());
    return runs;
}

QString decode_avaya_message(QByteArrayView data)
{
    ItemBuffer buffer(2 * data.size() + 16);
    // The plain text: the payload as UTF-8, NUL as a blank.
    const qsizetype plain = buffer.reserve_tail(data.size());
    const qsizetype plain_size = decode_utf8_into(data, buffer.at(plain), false, true);
    buffer.close_item(plain, plain_size);

    add_printable_runs(data, MIN_LINE_LENGTH, buffer);
    add_base64_items(data, buffer);

    const Views kept = distinct_stripped_items(buffer);
    if (kept.empty())
        return {};
    Views lines;
    qsizetype total = kept.front().size();
    for (qsizetype k = 1; k < kept.size(); ++k) {
        const QStringView line = kept[k];
        // Counting code points matters only for short lines that may hold surrogate pairs.
        if (line.size() >= 2 * MIN_LINE_LENGTH || code_point_count(line) >= MIN_LINE_LENGTH) {
            lines.push_back(line);
            total += line.size() + 1;
        }
    }
    if (lines.empty())
        return kept.front().toString();
    QString result;
    result.reserve(total + DECODED_MARKER.size());
    result.append(kept.front());
    result.append(DECODED_MARKER);
    for (qsizetype k = 0; k < lines.size(); ++k) {
        if (k > 0)
            result.append(QLatin1Char('\n'));
        result.append(lines[k]);
    }
    return result;
}

} // namespace olvane
