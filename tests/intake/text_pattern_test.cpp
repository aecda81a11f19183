#include "intake/text_pattern.h"

#include <QList>
#include <QRegularExpression>

#include <gtest/gtest.h>

using namespace Qt::Literals::StringLiterals;

namespace olvane {
namespace {

// Recognition lowers its text with lower_case; any code point where it parted from QString::toLower
// would change which records count as emergencies.
TEST(TextPattern, LowerCaseIsQStringToLowerForEveryCodePoint)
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
TEST(TextPattern, OnlyFourCharactersBeyondAsciiMeetAsciiLettersInCase)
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

} // namespace
} // namespace olvane
