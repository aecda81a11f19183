#include "base/unicode_text.h"

#include <QVarLengthArray>

#include <array>
#include <cstring>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#endif

namespace olvane {

bool is_white_space_beyond_ascii(char32_t c)
{
    switch (c) {
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
        return true;
    default:
        return c >= 0x2000 && c <= 0x200A;
    }
}

qsizetype code_point_count(QStringView text)
{
    qsizetype count = text.size();
    for (qsizetype k = 0; k + 1 < text.size(); ++k) {
        if (text[k].isHighSurrogate() && text[k + 1].isLowSurrogate()) {
            --count;
            ++k;
        }
    }
    return count;
}

// Every White_Space character lies in the BMP outside the surrogates, so looking at single UTF-16
// units is exact.
static bool is_white_space_unit(QChar c)
{
    return is_white_space(c.unicode());
}

QString strip_white_space(QStringView text)
{
    return strip_white_space_view(text).toString();
}

QString strip_white_space(const QString& text)
{
    const QStringView stripped = strip_white_space_view(text);
    return stripped.size() == text.size() ? text : stripped.toString();
}

QString collapse_white_space(QStringView text)
{
    const QStringView inner = strip_white_space_view(text);
    QString result;
    result.reserve(inner.size());
    bool in_space = false;
    for (const QChar c : inner) {
        if (is_white_space_unit(c)) {
            in_space = true;
            continue;
        }
        if (in_space) {
            result.append(QLatin1Char(' '));
            in_space = false;
        }
        result.append(c);
    }
    return result;
}

namespace {

// What a lead byte of UTF-8 needs: the number of trail bytes (0: not a lead byte) and the range of
// the first trail byte, which excludes overlongs (E0, F0), surrogates (ED) and code points past
// U+10FFFF (F4).
struct Utf8Lead
{
    unsigned char trails = 0;
    unsigned char bits = 0;
    unsigned char first_low = 0x80;
    unsigned char first_high = 0xBF;
    char16_t unit = 0xFFFD; // what a byte that leads nothing decodes to: itself (ASCII) or U+FFFD
};

constexpr std::array<Utf8Lead, 256> UTF8_LEADS = [] {
    std::array<Utf8Lead, 256> leads{};
    for (unsigned b = 0; b < 0x80; ++b)
        leads[b].unit = static_cast<char16_t>(b);
    for (unsigned b = 0xC2; b <= 0xDF; ++b)
        leads[b] = {1, static_cast<unsigned char>(b & 0x1F), 0x80, 0xBF, 0};
    for (unsigned b = 0xE0; b <= 0xEF; ++b)
        leads[b] = {2, static_cast<unsigned char>(b & 0x0F), 0x80, 0xBF, 0};
    for (unsigned b = 0xF0; b <= 0xF4; ++b)
        leads[b] = {3, static_cast<unsigned char>(b & 0x07), 0x80, 0xBF, 0};
    leads[0xE0].first_low = 0xA0;
    leads[0xED].first_high = 0x9F;
    leads[0xF0].first_low = 0x90;
    leads[0xF4].first_high = 0x8F;
    return leads;
}();

// What a byte that leads no sequence decodes to: itself (ASCII) or U+FFFD; 0 for a lead byte (and,
// in the first table, for NUL).
constexpr std::array<char16_t, 256> single_units(bool nul_as_blank)
{
    std::array<char16_t, 256> units{};
    for (unsigned b = 0; b < 256; ++b)
        units[b] = UTF8_LEADS[b].trails == 0 ? UTF8_LEADS[b].unit : 0;
    if (nul_as_blank)
        units[0] = u' ';
    return units;
}
constexpr std::array<char16_t, 256> SINGLE_UNITS = single_units(false);
constexpr std::array<char16_t, 256> SINGLE_UNITS_NUL_AS_BLANK = single_units(true);

// One sequence at bytes[i], appended to units[written...]; returns where the next one starts, or -1
// when a strict reading fails. Lenient: each maximal subpart of an ill-formed sequence becomes one
// U+FFFD. Strict: the first ill-formed sequence fails the reading. Each byte yields at most one
// UTF-16 unit: a four-byte sequence gives two.
template <bool STRICT, bool NUL_AS_BLANK>
qsizetype decode_sequence(const unsigned char* bytes, qsizetype size, qsizetype i, char16_t* units, qsizetype& written)
{
    const unsigned lead = bytes[i];
    // ASCII and bytes that cannot lead share one branch and one table, which matters for binary data.
    if (const char16_t single = NUL_AS_BLANK ? SINGLE_UNITS_NUL_AS_BLANK[lead] : SINGLE_UNITS[lead];
        single != 0 || lead == 0) {
        if constexpr (STRICT) {
            if (lead >= 0x80)
                return -1;
        }
        units[written++] = single;
        return i + 1;
    }
    const Utf8Lead info = UTF8_LEADS[lead];
    char32_t code = info.bits;
    unsigned low = info.first_low;
    unsigned high = info.first_high;
    qsizetype j = i + 1;
    for (int t = 0; t < info.trails; ++t, ++j) {
        if (j >= size || bytes[j] < low || bytes[j] > high) {
            if constexpr (STRICT)
                return -1;
            // The maximal subpart is the lead and the trail bytes accepted so far; the byte that
            // broke the sequence starts the next one.
            units[written++] = 0xFFFD;
            return j;
        }
        code = (code << 6) | (bytes[j] & 0x3F);
        low = 0x80;
        high = 0xBF;
    }
    if (code >= 0x10000) {
        units[written++] = QChar::highSurrogate(code);
        units[written++] = QChar::lowSurrogate(code);
    } else {
        units[written++] = static_cast<char16_t>(code);
    }
    return j;
}

// The strict reading: text that is meant to be UTF-8 (decoded Base64), plain ASCII at once.
template <bool NUL_AS_BLANK> qsizetype decode_utf8_strict(QByteArrayView data, char16_t* units)
{
    const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
    const qsizetype size = data.size();
    qsizetype written = 0;
    qsizetype i = 0;
    while (i < size) {
        // Plain ASCII goes eight bytes at a time.
        if (i + 8 <= size) {
            quint64 chunk;
            std::memcpy(&chunk, bytes + i, 8);
            if ((chunk & 0x8080808080808080ULL) == 0) {
                for (int k = 0; k < 8; ++k) {
                    char16_t unit = bytes[i + k];
                    if constexpr (NUL_AS_BLANK)
                        unit = unit == 0 ? u' ' : unit;
                    units[written + k] = unit;
                }
                written += 8;
                i += 8;
                continue;
            }
        }
        const qsizetype stop = qMin(size, i + 8);
        while (i < stop) {
            i = decode_sequence<true, NUL_AS_BLANK>(bytes, size, i, units, written);
            if (i < 0)
                return -1;
        }
    }
    return written;
}

// The lenient reading, of any payload: syslog text, but also binary data, where a branch on each
// byte's kind would be mispredicted half the time.
template <bool NUL_AS_BLANK> qsizetype decode_utf8_lenient(QByteArrayView data, char16_t* units)
{
    const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
    const qsizetype size = data.size();
    qsizetype written = 0;
    qsizetype i = 0;
#if defined(__SSE2__) || defined(_M_X64)
    // Sixteen bytes at a time, each taken as one unit: ASCII as itself, any other byte as U+FFFD.
    // That is its reading unless a lead byte (C2..F4) is followed by a byte that may continue it
    // (80..BF): the first such lead ends the chunk there and its sequence is read on its own. A
    // lead before anything else is a maximal subpart of one byte, a U+FFFD too. Never more units
    // than bytes come before `written`, so the sixteen units stored fit the caller's buffer.
    const __m128i zero = _mm_setzero_si128();
    const __m128i blank = _mm_set1_epi8(0x20);
    const __m128i lowest_lead = _mm_set1_epi8(char(0xC2));
    const __m128i highest_lead = _mm_set1_epi8(char(0xF4));
    const __m128i trail_bits = _mm_set1_epi8(char(0xC0));
    const __m128i trail = _mm_set1_epi8(char(0x80));
    const __m128i replacement = _mm_set1_epi16(short(0xFFFD));
    while (i + 17 <= size) {
        __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i));
        const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i + 1));
        const __m128i leads = _mm_and_si128(_mm_cmpeq_epi8(_mm_max_epu8(chunk, lowest_lead), chunk),
                                            _mm_cmpeq_epi8(_mm_min_epu8(chunk, highest_lead), chunk));
        const __m128i continued = _mm_cmpeq_epi8(_mm_and_si128(next, trail_bits), trail);
        const unsigned sequences = unsigned(_mm_movemask_epi8(_mm_and_si128(leads, continued)));
        const __m128i beyond_ascii = _mm_cmplt_epi8(chunk, zero);
        if constexpr (NUL_AS_BLANK)
            chunk = _mm_or_si128(chunk, _mm_and_si128(_mm_cmpeq_epi8(chunk, zero), blank));
        const __m128i replace_low = _mm_unpacklo_epi8(beyond_ascii, beyond_ascii);
        const __m128i replace_high = _mm_unpackhi_epi8(beyond_ascii, beyond_ascii);
        const __m128i low = _mm_or_si128(_mm_andnot_si128(replace_low, _mm_unpacklo_epi8(chunk, zero)),
                                         _mm_and_si128(replace_low, replacement));
        const __m128i high = _mm_or_si128(_mm_andnot_si128(replace_high, _mm_unpackhi_epi8(chunk, zero)),
                                          _mm_and_si128(replace_high, replacement));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(units + written), low);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(units + written + 8), high);
        if (sequences == 0) {
            written += 16;
            i += 16;
            continue;
        }
        const unsigned first = unsigned(qCountTrailingZeroBits(sequences));
        written += first;
        i += first;
        // A lead of two bytes (C2..DF) with its trail byte is a whole character, the usual case.
        if (bytes[i] < 0xE0) {
            units[written++] = char16_t((bytes[i] & 0x1F) << 6 | (bytes[i + 1] & 0x3F));
            i += 2;
            continue;
        }
        i = decode_sequence<false, NUL_AS_BLANK>(bytes, size, i, units, written);
    }
#endif
    while (i < size)
        i = decode_sequence<false, NUL_AS_BLANK>(bytes, size, i, units, written);
    return written;
}

} // namespace

qsizetype decode_utf8_into(QByteArrayView data, char16_t* out, bool strict, bool nul_as_blank)
{
    if (strict)
        return nul_as_blank ? decode_utf8_strict<true>(data, out) : decode_utf8_strict<false>(data, out);
    return nul_as_blank ? decode_utf8_lenient<true>(data, out) : decode_utf8_lenient<false>(data, out);
}

qsizetype decode_utf16_into(QByteArrayView data, char16_t* out, bool little_endian)
{
    if (data.size() % 2 != 0)
        return -1;
    const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
    const qsizetype count = data.size() / 2;
    for (qsizetype k = 0; k < count; ++k) {
        const unsigned first = bytes[2 * k];
        const unsigned second = bytes[2 * k + 1];
        out[k] = static_cast<char16_t>(little_endian ? (second << 8 | first) : (first << 8 | second));
    }
    for (qsizetype k = 0; k < count; ++k) {
        if (QChar::isHighSurrogate(out[k])) {
            if (k + 1 >= count || !QChar::isLowSurrogate(out[k + 1]))
                return -1;
            ++k;
        } else if (QChar::isLowSurrogate(out[k])) {
            return -1;
        }
    }
    return count;
}

bool is_valid_utf8(QByteArrayView data)
{
    QVarLengthArray<char16_t, 512> units(data.size());
    return decode_utf8_strict<false>(data, units.data()) >= 0;
}

bool decode_base64_data(QByteArrayView chars, QByteArray& out)
{
    const qsizetype count = chars.size();
    if (count % 4 == 1)
        return false;
    out.resize(count / 4 * 3 + (count % 4 == 0 ? 0 : count % 4 - 1));
    const auto* in = reinterpret_cast<const unsigned char*>(chars.data());
    char* bytes = out.data();
    qsizetype written = 0;
    quint32 accumulator = 0;
    int bits = 0;
    // Whole groups of four characters give three bytes at once.
    qsizetype k = 0;
    for (; k + 4 <= count; k += 4) {
        const quint32 group = quint32(BASE64_VALUES[in[k]]) << 18 | quint32(BASE64_VALUES[in[k + 1]]) << 12 |
                              quint32(BASE64_VALUES[in[k + 2]]) << 6 | quint32(BASE64_VALUES[in[k + 3]]);
        bytes[written++] = static_cast<char>(group >> 16);
        bytes[written++] = static_cast<char>(group >> 8);
        bytes[written++] = static_cast<char>(group);
    }
    for (; k < count; ++k) {
        accumulator = ((accumulator << 6) | static_cast<quint32>(BASE64_VALUES[in[k]])) & 0xFFFF;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            bytes[written++] = static_cast<char>((accumulator >> bits) & 0xFF);
        }
    }
    return true;
}

std::optional<QByteArray> decode_base64_lenient(QStringView text)
{
    QByteArray out;
    int quad_pos = 0;
    int pads = 0;
    unsigned int bits = 0;
    for (const QChar ch : text) {
        const char16_t unit = ch.unicode();
        if (unit > 0x7F)
            return std::nullopt;
        if (unit == u'=') {
            // Padding ends the data once it completes a group; a stray "=" earlier is skipped.
            if (quad_pos >= 2 && quad_pos + ++pads >= 4)
                return out;
            continue;
        }
        const signed char value = BASE64_VALUES[unit];
        if (value < 0)
            continue;
        pads = 0;
        bits = (bits << 6) | static_cast<unsigned char>(value);
        if (quad_pos > 0)
            out += char((bits >> (6 - 2 * quad_pos)) & 0xFF);
        quad_pos = (quad_pos + 1) % 4;
    }
    if (quad_pos != 0)
        return std::nullopt;
    return out;
}

const QStringView WHITE_SPACE_CLASS_BODY =
    u"\\t-\\r \\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}";

} // namespace olvane
