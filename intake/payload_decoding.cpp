#include "intake/payload_decoding.h"

#include "base/unicode_text.h"

#include <QHash>
#include <QVarLengthArray>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#endif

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
        if (expected_units > INLINE_UNITS)
            grow(expected_units);
    }
    // The units may lie in the object itself.
    ItemBuffer(const ItemBuffer&) = delete;
    ItemBuffer& operator=(const ItemBuffer&) = delete;

    // Room for `count` more units at the end; returns where they start. The storage grows by
    // doubling and never shrinks: the items are cut from it by the count of units in use.
    qsizetype reserve_tail(qsizetype count)
    {
        const qsizetype begin = used_;
        const qsizetype needed = begin + count;
        if (needed > capacity_)
            grow(qMax(needed, 2 * capacity_));
        used_ = needed;
        return begin;
    }
    char16_t* at(qsizetype offset) { return units_ + offset; }
    // Ends the item that starts at `begin` after `size` units, dropping the rest of the tail.
    void close_item(qsizetype begin, qsizetype size)
    {
        used_ = begin + size;
        items_.push_back({begin, size});
    }
    void drop_tail(qsizetype begin) { used_ = begin; }
    void replace_nul_by_blank(qsizetype begin, qsizetype size)
    {
        for (qsizetype k = begin; k < begin + size; ++k) {
            if (units_[k] == 0)
                units_[k] = u' ';
        }
    }
    QStringView view(const Item& item) const { return QStringView(units_ + item.begin, item.size); }
    const QVarLengthArray<Item, 64>& items() const { return items_; }

private:
    // Left uninitialised, as the units are written before they are read: a container would clear
    // the whole storage for every payload.
    void grow(qsizetype capacity)
    {
        auto larger = std::make_unique_for_overwrite<char16_t[]>(size_t(capacity));
        std::copy_n(units_, used_, larger.get());
        heap_ = std::move(larger);
        units_ = heap_.get();
        capacity_ = capacity;
    }

    // Lines and 1 KiB binary payloads fit in the inline storage, so they decode without touching
    // the heap here (8 KiB of stack).
    static constexpr qsizetype INLINE_UNITS = 4096;
    char16_t inline_units_[INLINE_UNITS];
    std::unique_ptr<char16_t[]> heap_;
    char16_t* units_ = inline_units_;
    qsizetype capacity_ = INLINE_UNITS;
    qsizetype used_ = 0;
    QVarLengthArray<Item, 64> items_;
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
        while (start + 2 * pairs + 1 < size && bytes[start + 2 * pairs + nul_offset] == 0 &&
               is_printable(bytes[start + 2 * pairs + text_offset]))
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

// Calls `token(end, length)` for every maximal run of at least MIN_BASE64_TOKEN bytes of the Base64
// alphabet in bytes[begin, end), in order, until it returns true; returns whether one did.
template <typename Token> bool base64_runs(const unsigned char* bytes, qsizetype begin, qsizetype end, Token&& token)
{
    qsizetype run = 0;
    qsizetype k = begin;
#if defined(__SSE2__) || defined(_M_X64)
    // Sixteen bytes at a time through a mask of those in the alphabet. A run inside one chunk is
    // shorter than a token, so only a run that reaches a chunk's first byte can end as one.
    const auto in_range = [](__m128i bytes16, char low, char high) {
        const __m128i offset = _mm_sub_epi8(bytes16, _mm_set1_epi8(low));
        return _mm_cmpeq_epi8(_mm_min_epu8(offset, _mm_set1_epi8(char(high - low))), offset);
    };
    for (; k + 16 <= end; k += 16) {
        const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + k));
        const __m128i alphabet = _mm_or_si128(
            _mm_or_si128(in_range(_mm_or_si128(chunk, _mm_set1_epi8(0x20)), 'a', 'z'), in_range(chunk, '0', '9')),
            _mm_or_si128(_mm_cmpeq_epi8(chunk, _mm_set1_epi8('+')), _mm_cmpeq_epi8(chunk, _mm_set1_epi8('/'))));
        const unsigned others = ~unsigned(_mm_movemask_epi8(alphabet)) & 0xFFFF;
        if (others == 0) {
            run += 16;
            continue;
        }
        const unsigned first_other = unsigned(qCountTrailingZeroBits(others));
        if (run + first_other >= MIN_BASE64_TOKEN && token(k + first_other, run + first_other))
            return true;
        run = 15 - (31 - qsizetype(qCountLeadingZeroBits(quint32(others))));
    }
#endif
    for (; k < end; ++k) {
        const bool in_alphabet = BASE64_VALUES[bytes[k]] >= 0;
        if (run >= MIN_BASE64_TOKEN && !in_alphabet && token(k, run))
            return true;
        run = (run + 1) & -qsizetype(in_alphabet);
    }
    return run >= MIN_BASE64_TOKEN && token(end, run);
}

// Where the printable runs of the payload that are long enough to hold a Base64 token lie: every
// byte of the alphabet is printable, so a token never reaches outside one of them.
struct ByteRange
{
    qsizetype begin;
    qsizetype end;
};
using ByteRanges = QVarLengthArray<ByteRange, 16>;

#if !(defined(__SSE2__) || defined(_M_X64))
// Bit k set where byte k of the chunk is in 0x20..0x7E. With the high bits cleared no sum carries
// into the next byte: b + 0x60 reaches 0x80 from 0x20 on, b + 0x01 from 0x7F on.
unsigned printable_mask(quint64 chunk)
{
    constexpr quint64 HIGH = 0x8080808080808080ULL;
    const quint64 low = chunk & ~HIGH;
    const quint64 printable = (low + 0x6060606060606060ULL) & ~(low + 0x0101010101010101ULL) & ~chunk & HIGH;
    // The eight flags, one per byte at bit 7, gathered into the top byte in order.
    return unsigned(((printable >> 7) * 0x0102040810204080ULL) >> 56);
}
#endif

// Widens ASCII bytes into UTF-16 units.
void widen(const unsigned char* bytes, qsizetype count, char16_t* units)
{
    qsizetype k = 0;
#if defined(__SSE2__) || defined(_M_X64)
    const __m128i zero = _mm_setzero_si128();
    for (; k + 16 <= count; k += 16) {
        const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + k));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(units + k), _mm_unpacklo_epi8(chunk, zero));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(units + k + 8), _mm_unpackhi_epi8(chunk, zero));
    }
#endif
    for (; k < count; ++k)
        units[k] = bytes[k];
}

#if defined(__SSE2__) || defined(_M_X64)
// Bit k set where byte k of the 64 is in 0x20..0x7E.
quint64 printable_mask_64(const unsigned char* bytes)
{
    quint64 mask = 0;
    for (int part = 0; part < 4; ++part) {
        const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + 16 * part));
        const __m128i offset = _mm_sub_epi8(chunk, _mm_set1_epi8(0x20));
        const __m128i printable = _mm_cmpeq_epi8(_mm_min_epu8(offset, _mm_set1_epi8(0x7E - 0x20)), offset);
        mask |= quint64(unsigned(_mm_movemask_epi8(printable))) << (16 * part);
    }
    return mask;
}
#endif

void add_printable_runs(QByteArrayView data, int minimum, ItemBuffer& out, ByteRanges* token_ranges = nullptr)
{
    // A run needs at least one character; a smaller minimum means the same as 1.
    minimum = qMax(minimum, 1);
    const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
    const qsizetype size = data.size();
    const auto add_run = [&](qsizetype end, qsizetype length) {
        const qsizetype begin = out.reserve_tail(length);
        widen(bytes + end - length, length, out.at(begin));
        out.close_item(begin, length);
        if (token_ranges && length >= MIN_BASE64_TOKEN)
            token_ranges->push_back({end - length, end});
    };
    qsizetype run = 0;
    qsizetype k = 0;
#if defined(__SSE2__) || defined(_M_X64)
    // Sixty-four bytes at a time through a mask of the printable ones: text adds to the current run
    // at once, and in binary data the runs long enough are found by shifts of the mask, without a
    // branch on each byte's kind (which would be mispredicted half the time).
    const auto take_chunk = [&](quint64 printable) {
        const quint64 breaks = ~printable;
        const unsigned first_break = unsigned(qCountTrailingZeroBits(breaks));
        const unsigned last_break = 63 - unsigned(qCountLeadingZeroBits(breaks));
        if (run + first_break >= qsizetype(minimum))
            add_run(k + first_break, run + first_break);
        // Runs wholly between the first and the last break (at most 62 bytes long). The lowest bit
        // where `minimum` set bits begin is the start of a run long enough: one that began earlier
        // would have put its own start lower.
        if (minimum <= 62 && last_break > first_break + 1) {
            const quint64 inner = printable & ((quint64(1) << last_break) - 1) & ~((quint64(2) << first_break) - 1);
            quint64 starts = inner;
            for (int shift = 1; shift < minimum && starts != 0; ++shift)
                starts &= inner >> shift;
            while (starts != 0) {
                const unsigned start = unsigned(qCountTrailingZeroBits(starts));
                const unsigned length = unsigned(qCountTrailingZeroBits(~(inner >> start)));
                add_run(k + start + length, length);
                starts &= ~((quint64(1) << (start + length)) - 1);
            }
        }
        run = 63 - last_break;
    };
    for (; k + 64 <= size; k += 64) {
        const quint64 printable = printable_mask_64(bytes + k);
        if (printable == ~quint64(0))
            run += 64;
        else
            take_chunk(printable);
    }
    // The last bytes the same way, as a chunk whose places past the end are breaks: the first of
    // them ends the run that reaches the end, and none is left over.
    if (k < size) {
        quint64 printable = 0;
        for (qsizetype j = 0; j < size - k; ++j)
            printable |= quint64(is_printable(bytes[k + j])) << j;
        take_chunk(printable);
        k = size;
    }
#else
    // Eight bytes at a time elsewhere, the same way.
    const int inner_shifts = qMin(minimum, 8);
    for (; k + 8 <= size; k += 8) {
        quint64 chunk;
        std::memcpy(&chunk, bytes + k, 8);
        const unsigned printable = printable_mask(chunk);
        if (printable == 0xFF) {
            run += 8;
            continue;
        }
        const unsigned breaks = ~printable & 0xFF;
        const unsigned first_break = unsigned(qCountTrailingZeroBits(breaks));
        const unsigned last_break = 31 - unsigned(qCountLeadingZeroBits(quint32(breaks)));
        if (run + first_break >= qsizetype(minimum))
            add_run(k + first_break, run + first_break);
        // Runs wholly between the first and the last break, looked at only if one is long enough.
        const unsigned inner = printable & ((1u << last_break) - 1) & ~((2u << first_break) - 1);
        unsigned long_enough = inner;
        for (int shift = 1; shift < inner_shifts; ++shift)
            long_enough &= inner >> shift;
        if (long_enough != 0) {
            qsizetype inner_run = 0;
            for (unsigned at = first_break + 1; at <= last_break; ++at) {
                if (inner & (1u << at)) {
                    ++inner_run;
                    continue;
                }
                if (inner_run >= minimum)
                    add_run(k + at, inner_run);
                inner_run = 0;
            }
        }
        run = 7 - last_break;
    }
#endif
    for (; k < size; ++k) {
        if (is_printable(bytes[k])) {
            ++run;
            continue;
        }
        if (run >= minimum)
            add_run(k, run);
        run = 0;
    }
    if (run >= minimum)
        add_run(size, run);
    if (size == 0 || std::memchr(bytes, 0, size_t(size)) == nullptr)
        return; // no NUL, no UTF-16 run (and memchr must not see the null data of an empty view)
    add_pair_runs(bytes, size, minimum, true, out);
    add_pair_runs(bytes, size, minimum, false, out);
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

// Every maximal run of at least 24 Base64 characters, looked for only inside the long printable
// runs. The up to two "=" that the token takes with it change nothing: decoding pads as needed and
// is lenient, and the next run cannot start before a byte of the alphabet anyway.
void add_base64_items(QByteArrayView data, const ByteRanges& token_ranges, ItemBuffer& out)
{
    const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
    QByteArray decoded;
    const auto add_token = [&](qsizetype end, qsizetype data_chars) {
        if (!decode_base64_data(data.sliced(end - data_chars, data_chars), decoded))
            return;
        add_printable_runs(decoded, MIN_LINE_LENGTH, out);
        add_readings(decoded, out);
    };
    for (const ByteRange& range : token_ranges) {
        base64_runs(bytes, range.begin, range.end, [&](qsizetype end, qsizetype data_chars) {
            add_token(end, data_chars);
            return false;
        });
    }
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
    // Few items, the usual case, are compared directly. Many (binary payloads full of runs) go
    // through a hash table of the kept ones: linear in their total length, whatever they hold.
    constexpr qsizetype DIRECT_LIMIT = 16;
    if (items.size() <= DIRECT_LIMIT) {
        for (qsizetype k = 1; k < items.size(); ++k)
            keep[k] = std::find(items.begin(), items.begin() + k, items[k]) == items.begin() + k;
    } else {
        // Open addressing, at most half full. A slot holds an item's index + 1 and its hash, so that
        // a probe reads an item only when the hashes agree. The seeded hash keeps crafted items
        // from colliding on purpose.
        struct Slot
        {
            quint32 index_plus_one;
            quint32 hash;
        };
        qsizetype slot_count = 64;
        while (slot_count < 2 * items.size())
            slot_count *= 2;
        const size_t mask = size_t(slot_count - 1);
        const size_t seed = QHashSeed::globalSeed();
        QVarLengthArray<Slot, 64> table(slot_count, Slot{0, 0});
        for (qsizetype k = 0; k < items.size(); ++k) {
            const size_t hash = qHash(items[k], seed);
            size_t at = hash & mask;
            bool seen = false;
            while (table[at].index_plus_one != 0) {
                if (table[at].hash == quint32(hash) && items[table[at].index_plus_one - 1] == items[k]) {
                    seen = true;
                    break;
                }
                at = (at + 1) & mask;
            }
            if (seen)
                keep[k] = false;
            else
                table[at] = {quint32(k + 1), quint32(hash)};
        }
    }
    Views kept;
    for (qsizetype k = 0; k < items.size(); ++k) {
        if (keep[k])
            kept.push_back(items[k]);
    }
    return kept;
}

// Whether every byte is in 0x20..0x7E, as in nearly every syslog line.
bool all_printable(QByteArrayView data)
{
    const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
    const qsizetype size = data.size();
    qsizetype k = 0;
#if defined(__SSE2__) || defined(_M_X64)
    // Signed compares: bytes from 0x80 on are negative, below 0x20 as well as 0x7F on.
    const __m128i below = _mm_set1_epi8(0x1F);
    const __m128i above = _mm_set1_epi8(0x7F);
    for (; k + 16 <= size; k += 16) {
        const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + k));
        const __m128i printable = _mm_and_si128(_mm_cmpgt_epi8(chunk, below), _mm_cmplt_epi8(chunk, above));
        if (_mm_movemask_epi8(printable) != 0xFFFF)
            return false;
    }
#endif
    for (; k < size; ++k) {
        if (!is_printable(bytes[k]))
            return false;
    }
    return true;
}

bool has_base64_token(QByteArrayView data)
{
    const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
    return base64_runs(bytes, 0, data.size(), [](qsizetype, qsizetype) { return true; });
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
    // Printable ASCII without a Base64 token: the plain text is the payload, its one printable run is
    // the same text, and there is nothing else to find; after stripping only the plain text is left.
    if (all_printable(data) && !has_base64_token(data)) {
        qsizetype begin = 0;
        qsizetype end = data.size();
        while (begin < end && data[begin] == ' ')
            ++begin;
        while (end > begin && data[end - 1] == ' ')
            --end;
        return begin == end ? QString() : QString::fromLatin1(data.sliced(begin, end - begin));
    }
    ItemBuffer buffer(2 * data.size() + 16);
    // The plain text: the payload as UTF-8, NUL as a blank.
    const qsizetype plain = buffer.reserve_tail(data.size());
    const qsizetype plain_size = decode_utf8_into(data, buffer.at(plain), false, true);
    buffer.close_item(plain, plain_size);

    ByteRanges token_ranges;
    add_printable_runs(data, MIN_LINE_LENGTH, buffer, &token_ranges);
    add_base64_items(data, token_ranges, buffer);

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
    // Written in place: an append per line cost a call and a capacity check each. `total` counted a
    // separator for every line, the marker stands before the first.
    QString result(total - 1 + DECODED_MARKER.size(), Qt::Uninitialized);
    char16_t* out = reinterpret_cast<char16_t*>(result.data());
    const auto put = [&out](QStringView piece) {
        std::copy_n(piece.utf16(), piece.size(), out);
        out += piece.size();
    };
    put(kept.front());
    put(DECODED_MARKER);
    for (qsizetype k = 0; k < lines.size(); ++k) {
        if (k > 0)
            *out++ = u'\n';
        put(lines[k]);
    }
    Q_ASSERT(out == reinterpret_cast<const char16_t*>(result.constData()) + result.size());
    return result;
}

} // namespace olvane
