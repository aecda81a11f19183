#include "intake/field_matching.h"
#include "intake/text_pattern.h"

#include <QRandomGenerator>
#include <QRegularExpression>
#include <QStringList>

#include <gtest/gtest.h>

#include <array>
#include <utility>

using namespace olvane;
using namespace Qt::StringLiterals;

namespace {

// The patterns the hand-written searches stand for, compiled as the parser compiled them.
const std::array<std::pair<Field, QRegularExpression>, 8>& reference_patterns()
{
    static const std::array<std::pair<Field, QRegularExpression>, 8> patterns = [] {
        const auto compile = [](QStringView pattern) {
            return compile_text_pattern(pattern, PatternCase::insensitive);
        };
        return std::array<std::pair<Field, QRegularExpression>, 8>{{
            {Field::dialed, compile(uR"re(\bDiall?ed(?:\s+Digits)?\s*:\s*"?([^"\s]+))re")},
            {Field::failure_cause, compile(uR"re(\bFailCause\s*:\s*"([^"]*)")re")},
            {Field::location, compile(uR"re(\bLocation\s*:\s*"([^"]*)")re")},
            {Field::user, compile(uR"re(\bUsr\s*:\s*([^:\s]+)\s*:\s*"([^"]*)")re")},
            {Field::extension,
             compile(uR"re(\bExtn\s*:\s*([^:\s]+)(?:\s*:\s*([^:\s]+))?(?:\s*:\s*([^:\s]+))?(?:\s*:\s*([^\s]+))?)re")},
            {Field::module_and_port, compile(uR"re(\bM(\d+)P(\d+)\b)re")},
            {Field::called_number, compile(uR"re(\b(?:Called|ConnectedTo|Destination)\s*:\s*"?([^"\s]+))re")},
            {Field::elin, compile(uR"re(\bELIN\s*:\s*"?([^"\s]+))re")},
        }};
    }();
    return patterns;
}

// Compares the hand-written search with the pattern on one text, for every field; returns how many
// fields the search left to the pattern.
int expect_same_as_pattern(const QString& text)
{
    int unsure = 0;
    for (const auto& [field, pattern] : reference_patterns()) {
        FieldGroups groups;
        const FieldMatch by_hand = match_field(field, text, groups);
        if (by_hand == FieldMatch::unsure) {
            ++unsure;
            continue;
        }
        const QRegularExpressionMatch match = pattern.match(text, 0, QRegularExpression::NormalMatch,
                                                            QRegularExpression::DontCheckSubjectStringMatchOption);
        EXPECT_EQ(by_hand == FieldMatch::found, match.hasMatch())
            << "field " << int(field) << " in " << text.toStdString();
        if (!match.hasMatch())
            continue;
        for (int group = 0; group < int(groups.size()); ++group) {
            const QStringView expected = match.capturedView(group + 1);
            EXPECT_EQ(groups[group].isNull(), expected.isNull())
                << "field " << int(field) << " group " << group + 1 << " in " << text.toStdString();
            EXPECT_EQ(groups[group].toString(), expected.toString())
                << "field " << int(field) << " group " << group + 1 << " in " << text.toStdString();
            // The same place in the text, not only the same letters.
            if (!expected.isNull()) {
                EXPECT_EQ(groups[group].data() - text.data(), expected.data() - text.data());
            }
        }
    }
    return unsure;
}

} // namespace

TEST(FieldMatching, GivesWhatThePatternsGiveOnTrickyTexts)
{
    const QStringList texts = {
        u"Dialed: 911 Usr: 201:\"Front Desk\" Extn: 201:3:9608:M1P2 Location: \"Lobby\" ELIN: 5551234"_s,
        u"Dialled Digits : \"*911\""_s,
        u"Dialed Digits 911 Dialed: 5"_s,         // the word Digits without its colon
        u"Dialed Digits: Dialed: 7"_s,            // Digits taken, then the value is the next label
        u"xDialed: 1 Dialed:2"_s,                 // a word character before the label
        u"_Dialed: 1 -Dialed:2"_s,                // underscore is a word character
        u"éDialed: 1 Dialed:2"_s,                 // a letter beyond ASCII before it: the engine decides
        u"\uFFFDDialed: 1"_s,                     // the replacement character is no word character
        u"\u3000Dialed:\u00A0\u2003\"\u0085 9"_s, // Unicode white space, a quote with nothing behind it
        u"Dia\u0131ed: 3 D\u0130ALLED: 4"_s,      // the dotless and the dotted capital i
        u"DIALLED:\"\"x Dialed: \"y\""_s,
        u"Dialed:: 5 Dialed:\t\n6"_s,
        u"FailCause: \"no channel\" FAILCAUSE:\"\""_s,
        u"FailCause: no quote FailCause:\"open"_s,
        u"Fa\u0130lCause : \"x\" Location\u2028:\u2029\"Hall\"\"B\""_s,
        u"Location: \"a\nb\" Location: \"c\""_s,
        u"U\u017Fr: 7 : \"Long s\""_s, // the long s pairs with "s"
        u"Usr:a:\"b\" Usr: a b: \"c\" Usr: x :  \"y\""_s,
        u"Usr: ::\"z\" Usr: q: r Usr: w:\"v\""_s,
        u"Extn: 201::x"_s, // the fourth part may hold colons where the others fail
        u"Extn: 201 : 3 : 9608 : M1P2:extra"_s,
        u"Extn:201:3:\t9608   M1P2"_s,
        u"Extn: : 4 Extn:5"_s,
        u"EXTN\u000B:\u000C7:8"_s,
        u"E\u212Atn: 9"_s, // the Kelvin sign is no "x"
        u"M1P2 m12p34 M1P2x xM1P2 M1P2_ M1P2-"_s,
        u"M\u0663P2 M1P\u0663 M1P2\u0663 M1P2\u00E9 M1P2\u00A0"_s, // Arabic-Indic digit, letter, blank
        u"MP2 M1P M1 P2 m007P008"_s,
        u"Called: 123 ConnectedTo:\"456\" Destination: 789"_s,
        u"ConnectedTo: Called: 1"_s,
        u"Destinat\u0131on: 77 De\u017Ftination: 78"_s,
        u"CalledX: 1 Called : \"\" Called:\"q\""_s,
        u"ELIN: \"555\" El\u0130n:1 EL\u0131N : 2"_s,
        u"ELIN:"_s,
        u"ELIN: \"  "_s,
        u"\U0001F600Dialed: 1 \U0001F600ELIN: 2 x\U0001F600Location: \"\U0001F600\""_s,
        u"Dialed: a\U0001F600b Usr: \U0001F600:\"\U0001F600\""_s,
        u""_s,
        u"D"_s,
        u"Dialed"_s,
        u"Dialed:"_s,
    };
    for (const QString& text : texts)
        expect_same_as_pattern(text);
}

// Texts made of the pieces the patterns care about, in random order: labels in odd cases and
// letters, blanks of every kind, quotes, colons, digits, word characters beyond ASCII.
TEST(FieldMatching, GivesWhatThePatternsGiveOnRandomTexts)
{
    const QStringList pieces = {
        u"Dialed"_s,
        u"DIALLED"_s,
        u"dialed"_s,
        u"Digits"_s,
        u"D\u0131gits"_s,
        u"FailCause"_s,
        u"FA\u0130LCAUSE"_s,
        u"Location"_s,
        u"Usr"_s,
        u"U\u017Fr"_s,
        u"Extn"_s,
        u"Called"_s,
        u"ConnectedTo"_s,
        u"Destination"_s,
        u"ELIN"_s,
        u"el\u0131n"_s,
        u"M"_s,
        u"m"_s,
        u"P"_s,
        u"12"_s,
        u"7"_s,
        u"\u0663"_s,
        u":"_s,
        u":"_s,
        u"::"_s,
        u"\""_s,
        u"\""_s,
        u"'"_s,
        u" "_s,
        u" "_s,
        u"  "_s,
        u"\t"_s,
        u"\n"_s,
        u"\u00A0"_s,
        u"\u3000"_s,
        u"\u0085"_s,
        u"\u2028"_s,
        u"x"_s,
        u"_"_s,
        u"-"_s,
        u"\u00E9"_s,
        u"\uFFFD"_s,
        u"\U0001F600"_s,
        u"\u212A"_s,
        u"*"_s,
        u"911"_s,
        u"Front Desk"_s,
    };
    QRandomGenerator random(31);
    int decided = 0;
    constexpr int TEXTS = 20000;
    for (int k = 0; k < TEXTS; ++k) {
        QString text;
        const int count = 1 + int(random.bounded(14));
        for (int piece = 0; piece < count; ++piece)
            text += pieces[int(random.bounded(pieces.size()))];
        decided += int(reference_patterns().size()) - expect_same_as_pattern(text);
        if (::testing::Test::HasFailure())
            break;
    }
    // Nearly every answer is the search's own: the pattern is asked only next to characters beyond ASCII.
    EXPECT_GT(decided, TEXTS * int(reference_patterns().size()) * 9 / 10);
}
