#include "base/unicode_text.h"

#include <QList>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <vector>

using namespace Qt::Literals::StringLiterals;

namespace olvane {
namespace {

std::vector<char32_t> code_points(const QString& text)
{
    std::vector<char32_t> result;
    for (const uint c : text.toUcs4())
        result.push_back(c);
    return result;
}

TEST(UnicodeText, WhiteSpaceIsTheUnicodeProperty)
{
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
        {"NUL is a character", QByteArray("a\0b", 3), {'a', 0, 'b'}, true},
    };
    for (const Utf8Case& c : cases) {
        EXPECT_EQ(code_points(decode_utf8_lenient(c.bytes)), c.lenient) << c.name;
        EXPECT_EQ(decode_utf8_strict(c.bytes).has_value(), c.strict_ok) << c.name;
    }
}

TEST(UnicodeText, Utf16Readings)
{
    EXPECT_EQ(decode_utf16le_strict(QByteArray("A\0B\0", 4)), std::optional<QString>(u"AB"_s));
    EXPECT_EQ(decode_utf16be_strict(QByteArray("\0A\0B", 4)), std::optional<QString>(u"AB"_s));
    EXPECT_EQ(decode_utf16le_strict(QByteArray("A\0B", 3)), std::nullopt);
    EXPECT_EQ(decode_utf16le_strict(QByteArray("\x3D\xD8\x00\xDE", 4)), std::optional<QString>(u"\U0001F600"_s));
    EXPECT_EQ(decode_utf16le_strict(QByteArray("\x3D\xD8"
                                               "A\0",
                                               4)),
              std::nullopt);
    EXPECT_EQ(decode_utf16le_strict(QByteArray("\x00\xDE", 2)), std::nullopt);
    EXPECT_EQ(decode_utf16be_strict(QByteArray("\xD8\x3D", 2)), std::nullopt);
    EXPECT_EQ(decode_utf16le_strict(QByteArray()), std::optional<QString>(QString()));
}

// Recognition lowers its text with lower_case; any code point where it parted from QString::toLower
// would change which records count as emergencies.
TEST(UnicodeText, LowerCaseIsQStringToLowerForEveryCodePoint)
{
    QString all;
    for (char32_t c = 0; c <= 0x10FFFF; ++c) {
        if (c >= 0xD800 && c <= 0xDFFF)
            continue;
        const QString one = QString::fromUcs4(&c, 1);
        all += one;
        ASSERT_EQ(lower_case(one), one.toLower()) << std::hex << static_cast<unsigned>(c);
    }
    EXPECT_EQ(lower_case(all), all.toLower());
    const QString dotted = u"\u0130X\u0130\u0130Dialled\u0130"_s.repeated(1000);
    EXPECT_EQ(lower_case(dotted), dotted.toLower());
}

// Recognition matches text as it is, without regard to case, instead of lowering it and matching
// exactly, unless the text holds one of four characters. That holds only while no other character
// lowers to an ASCII letter and no other matches one without regard to case.
TEST(UnicodeText, OnlyFourCharactersBeyondAsciiMeetAsciiLettersInCase)
{
    const QList<char32_t> four = {0x130, 0x131, 0x17F, 0x212A};
    QString others;
    for (char32_t c = 0x80; c <= 0x10FFFF; ++c) {
        if ((c >= 0xD800 && c <= 0xDFFF) || four.contains(c))
            continue;
        const QString one = QString::fromUcs4(&c, 1);
        others += one + u' ';
        const QString lowered = lower_case(one);
        ASSERT_FALSE(lowered.size() == 1 && lowered[0].unicode() < 0x80) << std::hex << static_cast<unsigned>(c);
    }
    const QRegularExpression letter = compile_text_pattern(u"[a-z]|i|k|s"_s, PatternCase::insensitive);
    const QRegularExpressionMatch match = letter.match(others);
    EXPECT_FALSE(match.hasMatch()) << std::hex << match.captured().toUcs4().value(0);
    for (const char32_t c : four)
        EXPECT_TRUE(letter.match(lower_case(QString::fromUcs4(&c, 1))).hasMatch() ||
                    letter.match(QString::fromUcs4(&c, 1)).hasMatch())
            << std::hex << static_cast<unsigned>(c);
}

TEST(UnicodeText, Base64Readings)
{
    QByteArray out;
    // Payload tokens: groups of four, a final two or three characters give one or two bytes.
    EXPECT_TRUE(decode_base64_data("RW1lcmdlbmN5", out));
    EXPECT_EQ(out, QByteArray("Emergency"));
    EXPECT_TRUE(decode_base64_data("QUI", out));
    EXPECT_EQ(out, QByteArray("AB"));
    EXPECT_FALSE(decode_base64_data("QUJDQ", out));
    // Stored texts: padding ends the data; an incomplete group gives nothing.
    EXPECT_EQ(decode_base64_lenient(u"QU I=="_s), std::optional<QByteArray>("AB"));
    EXPECT_EQ(decode_base64_lenient(u"QUI"_s), std::nullopt);
}

TEST(UnicodeText, Utf8Validity)
{
    EXPECT_TRUE(is_valid_utf8(QByteArray("\xEF\xBB\xBF{\"a\": \"\xC3\xA9\"}")));
    for (const char* bad : {"\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "a\xE2\x82", "\x80"})
        EXPECT_FALSE(is_valid_utf8(QByteArray(bad))) << bad;
}

} // namespace
} // namespace olvane
