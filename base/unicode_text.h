#pragma once

#include <QByteArrayView>
#include <QString>
#include <QStringView>

#include <array>
#include <optional>

// The program's one home for reading text: UTF-8 and UTF-16, Base64, and Unicode's White_Space
// (U+001C..U+001F are not white space). Pure functions; safe from any thread.
namespace olvane {

bool is_white_space_beyond_ascii(char32_t c);
// Inline for ASCII, which is nearly all text: it is asked of every character the patterns skip.
inline bool is_white_space(char32_t c)
{
    return c < 0x80 ? c == 0x20 || (c >= 0x09 && c <= 0x0D) : is_white_space_beyond_ascii(c);
}

// The members of White_Space as the inside of a PCRE2 character class, for patterns that spell
// white space out (PCRE2's own \s differs from it: it takes U+180E in some versions).
extern const QStringView WHITE_SPACE_CLASS_BODY;

// Lengths of text count code points: a surrogate pair is one.
qsizetype code_point_count(QStringView text);

// Removes leading and trailing white space.
QString strip_white_space(QStringView text);
// The same, sharing the text itself where there is nothing to strip (decoded text never has).
QString strip_white_space(const QString& text);
// The same as a view into text, for callers that want to avoid a copy. Inline: it is asked of every
// item and field, which mostly have nothing to strip. Every White_Space character lies in the BMP
// outside the surrogates, so looking at single UTF-16 units is exact.
inline QStringView strip_white_space_view(QStringView text)
{
    const char16_t* units = text.utf16();
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && is_white_space(units[begin]))
        ++begin;
    while (end > begin && is_white_space(units[end - 1]))
        --end;
    return QStringView(units + begin, end - begin);
}

// Replaces every run of white space by one blank and removes outer white space: the text of a
// fingerprint.
QString collapse_white_space(QStringView text);

// Readings of bytes into a caller's buffer of at least data.size() units (data.size() / 2 for UTF-16).
// They return the number of units written, or -1 when a strict reading fails. The lenient UTF-8
// reading replaces each maximal invalid subpart by one U+FFFD (the practice the Unicode standard
// recommends); the strict readings fail on any invalid sequence (overlongs, surrogates, beyond
// U+10FFFF, truncation), for UTF-16 also on an odd byte count or an unpaired surrogate. A byte order
// mark is kept as U+FEFF. With nul_as_blank, NUL comes out as a blank.
qsizetype decode_utf8_into(QByteArrayView data, char16_t* out, bool strict, bool nul_as_blank = false);
qsizetype decode_utf16_into(QByteArrayView data, char16_t* out, bool little_endian);

// Whether the bytes are UTF-8 by RFC 3629, the strict reading above.
bool is_valid_utf8(QByteArrayView data);

// The value of each byte in the standard Base64 alphabet, -1 for every other byte.
inline constexpr std::array<signed char, 256> BASE64_VALUES = [] {
    std::array<signed char, 256> values{};
    values.fill(-1);
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int k = 0; k < 64; ++k)
        values[static_cast<unsigned char>(alphabet[k])] = static_cast<signed char>(k);
    return values;
}();

// Decodes Base64 data characters of the alphabet (no padding) into `out`, leniently: groups of four
// give three bytes, a final group of two or three gives one or two, leftover bits are dropped. A
// final group of one character cannot be decoded: false. The reading of tokens inside payloads.
bool decode_base64_data(QByteArrayView chars, QByteArray& out);

// The reading of a stored Base64 text: characters outside the alphabet are skipped, a "=" ends the
// data once it completes a group; an incomplete group or a character beyond ASCII gives nothing.
std::optional<QByteArray> decode_base64_lenient(QStringView text);

} // namespace olvane
