/*
 * Checks the text helpers for white space, UTF-8, UTF-16 and Base64 against literal inputs. The
 * decoders write into buffers that the caller has sized, so two adapters allocate for the worst
 * case, turn a negative count into nullopt and return a value gtest can compare. UTF-8 is tried
 * from two sides: a table of sequences moved across the chunk boundaries, then seeded random bytes
 * whose reading must equal that of their pieces. The tests share no state and may run in any
 * order.
 */
#include "base/unicode_text.h"

#include <QList>
#include <QRandomGenerator>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <vector>

using namespace Qt::Literals::StringLiterals;

namespace olvane {
namespace {

// Surrogate pairs are joined by toUcs4(), so U+1F600 is one element here and not D83D DE00;
// expectations can then be written as code points.
std::vector<char32_t> code_points(const QString& text)
{
    std::vector<char32_t> result;
    for (const uint c : text.toUcs4())
        result.push_back(c);
    return result;
}

// The readings as the payload decoder makes them, into a buffer; NUL comes out as a blank there.
std::optional<std::vector<char32_t>> utf8_reading(const QByteArray& bytes, bool strict)
{
    // The decoder is given no capacity, so the buffer must hold the longest result: one unit for
    // each byte is enough, since a four-byte sequence gives two units and a malformed byte at most
    // one U+FFFD.
    std::vector<char16_t> units(static_cast<size_t>(bytes.size()));
    const qsizetype written = decode_utf8_into(bytes, units.data(), strict, true);
    if (written < 0)
        return std::nullopt;
    return code_points(QStringView(units.data(), written).toString());
}

std::optional<QString> utf16_reading(const QByteArray& bytes, bool little_endian)
{
    QString out(bytes.size() / 2, Qt::Uninitialized);
    const qsizetype written = decode_utf16_into(bytes, reinterpret_cast<char16_t*>(out.data()), little_endian);
    if (written < 0)
        return std::nullopt;
    // The string began uninitialized, so whatever lies past the written units must go before it is
    // compared.
    out.truncate(written);
    return out;
}

TEST(UnicodeText, WhiteSpaceIsTheUnicodeProperty)
{
    // U+2000 and U+200A are the two ends of one run; U+0008, U+000E and U+200B in the second list
    // lie just outside the runs, so a range that is off by one shows.
    for (const char32_t c : {0x09u, 0x0Au, 0x0Bu, 0x0Cu, 0x0Du, 0x20u, 0x85u, 0xA0u, 0x1680u, 0x2000u, 0x200Au, 0x2028u,
                             0x2029u, 0x202Fu, 0x205Fu, 0x3000u})
        EXPECT_TRUE(is_white_space(c)) << std::hex << static_cast<unsigned>(c);
    // The information separators and U+180E are not White_Space; neither are NUL and the BOM.
    for (const char32_t c : {0x00u, 0x08u, 0x0Eu, 0x1Cu, 0x1Du, 0x1Eu, 0x1Fu, 0x180Eu, 0x200Bu, 0xFEFFu, 0x41u})
        EXPECT_FALSE(is_white_space(c)) << std::hex << static_cast<unsigned>(c);
}

TEST(UnicodeText, StripAndCollapse)
{
    EXPECT_EQ(strip_white_space(u"\u3000\t a  b \u00A0\n"_s), u"a  b"_s);
    EXPECT_EQ(strip_white_space(u" \t\r\n"_s), QString());
    EXPECT_EQ(strip_white_space(u"\u001Fx\u001C"_s), u"\u001Fx\u001C"_s);
    EXPECT_EQ(strip_white_space(QStringView(u"\u2003a b\u0085")), u"a b"_s);
    // Nothing to strip: the text itself, shared rather than copied.
    const QString bare = u"a b"_s;
    // Equal pointers mean one shared buffer; constData() is used because data() could detach and
    // spoil the comparison.
    EXPECT_EQ(strip_white_space(bare).constData(), bare.constData());
    EXPECT_EQ(collapse_white_space(u"  Dialled:911 \t\n Usr:1  \u2003x "_s), u"Dialled:911 Usr:1 x"_s);
    EXPECT_EQ(collapse_white_space(u"a\u001Fb"_s), u"a\u001Fb"_s);
    EXPECT_EQ(collapse_white_space(u"\u0085\u2028"_s), QString());
}

struct Utf8Case
{
    const char* name;
    QByteArray bytes;
    std::vector<char32_t> lenient;
    bool strict_ok;
};

TEST(UnicodeText, Utf8ReadingsFollowMaximalSubparts)
{
    // E2 82 is a proper beginning cut short and gives one U+FFFD, while in E0 80 the second byte
    // cannot follow the first, so each gives its own. Literals are split where a following letter
    // would be taken into the hex escape, and the NUL case states its length because the
    // constructor would stop at the NUL.
    const std::vector<Utf8Case> cases = {
        {"ascii", QByteArray("abc"), {'a', 'b', 'c'}, true},
        {"two, three and four bytes",
         QByteArray("\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"),
         {0xE9, 0x20AC, 0x1F600},
         true},
        {"overlong E0", QByteArray("\xE0\x80"), {0xFFFD, 0xFFFD}, false},
        {"surrogate", QByteArray("\xED\xA0\x80"), {0xFFFD, 0xFFFD, 0xFFFD}, false},
        {"overlong F0", QByteArray("\xF0\x80\x80\x80"), {0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD}, false},
        {"beyond U+10FFFF", QByteArray("\xF4\x90\x80\x80"), {0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD}, false},
        {"truncated at end", QByteArray("\xE2\x82"), {0xFFFD}, false},
        {"truncated before ASCII",
         QByteArray("\xE2\x82"
                    "A"),
         {0xFFFD, 'A'},
         false},
        {"C0 lead", QByteArray("\xC0\xAF"), {0xFFFD, 0xFFFD}, false},
        {"four-byte prefix", QByteArray("\xF1\x80\x80"), {0xFFFD}, false},
        {"stray byte",
         QByteArray("a\xFF"
                    "b"),
         {'a', 0xFFFD, 'b'},
         false},
        {"BOM is kept", QByteArray("\xEF\xBB\xBFX"), {0xFEFF, 'X'}, true},
        {"NUL is a blank", QByteArray("a\0b", 3), {'a', ' ', 'b'}, true},
    };
    for (const Utf8Case& c : cases) {
        EXPECT_EQ(utf8_reading(c.bytes, false), c.lenient) << c.name;
        const auto strict = utf8_reading(c.bytes, true);
        EXPECT_EQ(strict.has_value(), c.strict_ok) << c.name;
        if (strict) {
            EXPECT_EQ(*strict, c.lenient) << c.name;
        }
        // Long payloads are read sixteen bytes at a time: each case again at every place of a chunk.
        for (int offset = 0; offset < 34; ++offset) {
            // Offsets 0 to 33 carry the case over the boundaries at 16 and 32, and forty trailing
            // letters keep the wide reading going behind it. The case cut at its end still gives
            // one U+FFFD, as 'b' cannot continue a sequence.
            std::vector<char32_t> expected(size_t(offset), 'a');
            expected.insert(expected.end(), c.lenient.begin(), c.lenient.end());
            expected.insert(expected.end(), 40, 'b');
            EXPECT_EQ(utf8_reading(QByteArray(offset, 'a') + c.bytes + QByteArray(40, 'b'), false), expected)
                << c.name << " at " << offset;
        }
    }
}

// Binary data read at once gives what its pieces read one by one give, cut before ASCII bytes (which
// always start a sequence of their own), the pieces being mostly too short for the wide reading.
TEST(UnicodeText, Utf8LenientReadingOfBinaryIsThatOfItsPieces)
{
    QRandomGenerator random(7);
    for (int round = 0; round < 300; ++round) {
        QByteArray data(int(random.bounded(1, 600)), Qt::Uninitialized);
        // Now and then a stretch of valid multi-byte text, else any byte.
        for (char& b : data)
            b = char(random.bounded(4) == 0 ? 0x80 + random.bounded(0x40) : random.bounded(256));
        if (round % 3 == 0)
            data.insert(int(random.bounded(data.size())),
                        QByteArray("\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80").repeated(5));
        std::vector<char32_t> pieces;
        qsizetype begin = 0;
        for (qsizetype k = 1; k <= data.size(); ++k) {
            // The end is tested first, so data[k] is not read past the last byte. E2 82 41 C3 is
            // cut at 2 into E2 82 and 41 C3, which read as U+FFFD and as 'A', U+FFFD.
            if (k == data.size() || static_cast<unsigned char>(data[k]) < 0x80) {
                const auto piece = utf8_reading(data.sliced(begin, k - begin), false);
                pieces.insert(pieces.end(), piece->begin(), piece->end());
                begin = k;
            }
        }
        ASSERT_EQ(utf8_reading(data, false), pieces) << data.toHex().toStdString();
    }
}

TEST(UnicodeText, Utf16Readings)
{
    EXPECT_EQ(utf16_reading(QByteArray("A\0B\0", 4), true), std::optional<QString>(u"AB"_s));
    EXPECT_EQ(utf16_reading(QByteArray("\0A\0B", 4), false), std::optional<QString>(u"AB"_s));
    EXPECT_EQ(utf16_reading(QByteArray("A\0B", 3), true), std::nullopt);
    // Little-endian D83D DE00: 0x3D shifted left by ten is 0xF400, plus 0x200 and 0x10000 is
    // U+1F600.
    EXPECT_EQ(utf16_reading(QByteArray("\x3D\xD8\x00\xDE", 4), true), std::optional<QString>(u"\U0001F600"_s));
    EXPECT_EQ(utf16_reading(QByteArray("\x3D\xD8"
                                       "A\0",
                                       4),
                            true),
              std::nullopt);
    EXPECT_EQ(utf16_reading(QByteArray("\x00\xDE", 2), true), std::nullopt);
    EXPECT_EQ(utf16_reading(QByteArray("\xD8\x3D", 2), false), std::nullopt);
    EXPECT_EQ(utf16_reading(QByteArray(), true), std::optional<QString>(QString()));
}

TEST(UnicodeText, Base64Readings)
{
    QByteArray out;
    // Payload tokens: groups of four, a final two or three characters give one or two bytes.
    EXPECT_TRUE(decode_base64_data("RW1lcmdlbmN5", out));
    EXPECT_EQ(out, QByteArray("Emergency"));
    // The buffer still holds the nine bytes from before, so a decoder that appended would fail
    // here.
    EXPECT_TRUE(decode_base64_data("QUI", out));
    EXPECT_EQ(out, QByteArray("AB"));
    // The fifth character brings six bits, too few for a byte.
    EXPECT_FALSE(decode_base64_data("QUJDQ", out));
    // Stored texts: padding ends the data; an incomplete group gives nothing.
    EXPECT_EQ(decode_base64_lenient(u"QU I=="_s), std::optional<QByteArray>("AB"));
    // The token reader took these same three characters; here an unpadded group is incomplete.
    EXPECT_EQ(decode_base64_lenient(u"QUI"_s), std::nullopt);
}

TEST(UnicodeText, Utf8Validity)
{
    EXPECT_TRUE(is_valid_utf8(QByteArray("\xEF\xBB\xBF{\"a\": \"\xC3\xA9\"}")));
    // In turn: an impossible lead, a surrogate, a value past U+10FFFF, a sequence cut short and a
    // continuation byte with no lead.
    for (const char* bad : {"\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "a\xE2\x82", "\x80"})
        EXPECT_FALSE(is_valid_utf8(QByteArray(bad))) << bad;
}

} // namespace
} // namespace olvane
