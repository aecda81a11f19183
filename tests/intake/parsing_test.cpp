/*
 * Checks how parse_emergency_message turns the text of an emergency record into the fields of an
 * EventRecord. A table of named cases fixes the expected value of each field, and separate tests
 * cover the cleaning of the raw text and the format of the time. A randomised test then compares
 * the parser with regular expressions run over the same text, which serve as the reference.
 * Fields, fields_of and the PrintTo overloads exist so that a whole record can be compared in one
 * step and shown readably when it differs.
 */
#include "intake/event_parsing.h"

#include "base/unicode_text.h"
#include "intake/full_test.h"
#include "intake/text_pattern.h"

#include <QDateTime>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <vector>

using namespace Qt::Literals::StringLiterals;

// Stands outside the namespace because GoogleTest finds PrintTo by argument-dependent lookup, and
// QString is a global type. Without it a failure would not show the text in this plain quoted
// form.
static void PrintTo(const QString& text, std::ostream* out)
{
    *out << '"' << text.toStdString() << '"';
}

namespace olvane {
namespace {

// The parsed fields, in the order of the event record, without time, source and raw text.
struct Fields
{
    // The order is a contract: the table rows, fields_of and PrintTo all list the values by
    // position. All are QStrings, so two swapped members would still compile and only show up as
    // wrong comparisons.
    QString dialed, result, failure_cause, user_name, user_extension, base_extension, extension_id, telephone_type,
        module, port, location, called_number, elin;
    bool operator==(const Fields&) const = default;
};

// Prints values without names, in declaration order, so an empty field shows as [] and the
// position tells which one differs.
void PrintTo(const Fields& f, std::ostream* out)
{
    for (const QString* v :
         {&f.dialed, &f.result, &f.failure_cause, &f.user_name, &f.user_extension, &f.base_extension, &f.extension_id,
          &f.telephone_type, &f.module, &f.port, &f.location, &f.called_number, &f.elin})
        *out << '[' << v->toStdString() << ']';
}

// Leaves out received_at, source_ip, raw_message and email_status, which the tests check on their
// own where they matter.
Fields fields_of(const EventRecord& e)
{
    return {e.dialed,       e.result,         e.failure_cause, e.user_name, e.user_extension, e.base_extension,
            e.extension_id, e.telephone_type, e.module,        e.port,      e.location,       e.called_number,
            e.elin};
}

// The name becomes part of the test's name, so it must be unique in the table and hold only
// letters, digits and underscores.
struct ParsingCase
{
    const char* name;
    QString text;
    Fields expected;
};

// The row's name, not its bytes, in the test list and in failures.
void PrintTo(const ParsingCase& row, std::ostream* out)
{
    *out << row.name;
}

class Parsing : public ::testing::TestWithParam<ParsingCase>
{
};

// Runs once for each table row. The source address is handed in by the caller and must come back
// unchanged, and a freshly parsed event has no e-mail status yet.
TEST_P(Parsing, FillsTheFields)
{
    const EventRecord event = parse_emergency_message(GetParam().text, u"10.0.0.5"_s);
    EXPECT_EQ(fields_of(event), GetParam().expected);
    EXPECT_EQ(event.source_ip, u"10.0.0.5"_s);
    EXPECT_EQ(event.email_status, QString());
}

// Values follow the order of Fields; {} is an empty QString, which means the field was not found.
// In user_and_extension_differ, Usr:22:"Ann" gives name Ann and user extension 22, while
// Extn:301:17:SIP:M2P4 gives base extension 301, id 17, type SIP, module 2 and port 4. Without an
// Extn part the base extension is taken from Usr, and without a Usr part the user extension is
// taken from Extn. A failure cause that is not blank makes the result "Blocked / Failed".
const std::vector<ParsingCase> PARSING_CASES = {
    {"full_test_record",
     QString::fromLatin1(FULL_TEST_RECORD),
     {u"*711"_s,
      u"Blocked / Failed"_s,
      u"Test - No actual call"_s,
      u"Olvane Test"_s,
      u"238"_s,
      u"238"_s,
      u"130"_s,
      u"TDM"_s,
      u"1"_s,
      u"30"_s,
      u"Test Location"_s,
      {},
      {}}},
    {"user_part_without_extension_part",
     u"Emergency Dialled:911 Usr:4021:\"  Front Desk \""_s,
     {u"911"_s, u"Emergency Call"_s, {}, u"Front Desk"_s, u"4021"_s, u"4021"_s, {}, {}, {}, {}, {}, {}, {}}},
    {"extension_part_without_user_part",
     u"Emergency Extn : 301 : 17"_s,
     {u"Unknown"_s, u"Emergency Call"_s, {}, {}, u"301"_s, u"301"_s, u"17"_s, {}, {}, {}, {}, {}, {}}},
    {"user_and_extension_differ",
     u"Dialed:911 Usr:22:\"Ann\" Extn:301:17:SIP:M2P4"_s,
     {u"911"_s, u"Emergency Call"_s, {}, u"Ann"_s, u"22"_s, u"301"_s, u"17"_s, u"SIP"_s, u"2"_s, u"4"_s, {}, {}, {}}},
    {"disconnected_means_connected",
     u"911 call Dialled:911 Disconnected by far end"_s,
     {u"911"_s, u"Connected"_s, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}}},
    {"connected_to_and_elin",
     u"Dialled:911 ConnectedTo:\"5551234\" ELIN: 3125550100"_s,
     {u"911"_s, u"Connected"_s, {}, {}, {}, {}, {}, {}, {}, {}, {}, u"5551234"_s, u"3125550100"_s}},
    {"destination_label",
     u"emergency dialed:911 destination:911 elin:\"77\""_s,
     {u"911"_s, u"Emergency Call"_s, {}, {}, {}, {}, {}, {}, {}, {}, {}, u"911"_s, u"77"_s}},
    {"dialled_digits_in_quotes",
     u"Emergency Dialled Digits : \"9911\" Called:9911"_s,
     {u"9911"_s, u"Emergency Call"_s, {}, {}, {}, {}, {}, {}, {}, {}, {}, u"9911"_s, {}}},
    {"empty_failure_cause_is_not_a_failure",
     u"Emergency FailCause:\"   \" Dialled:911"_s,
     {u"911"_s, u"Emergency Call"_s, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}}},
    {"module_and_port_part_holds_colons",
     u"Emergency Extn:238:130:TDM:M1P30:slot2 Dialled:911"_s,
     {u"911"_s, u"Emergency Call"_s, {}, {}, u"238"_s, u"238"_s, u"130"_s, u"TDM"_s, u"1"_s, u"30"_s, {}, {}, {}}},
    {"module_and_port_need_the_whole_form",
     u"Emergency Extn:238:130:TDM:XM1P30"_s,
     {u"Unknown"_s, u"Emergency Call"_s, {}, {}, u"238"_s, u"238"_s, u"130"_s, u"TDM"_s, {}, {}, {}, {}, {}}},
    {"labels_in_other_case",
     u"EMERGENCY DIALLED:911 LOCATION:\"Lobby\" failcause:\"busy\""_s,
     {u"911"_s, u"Blocked / Failed"_s, u"busy"_s, {}, {}, {}, {}, {}, {}, {}, u"Lobby"_s, {}, {}}},
    {"dotless_i_in_label",
     u"Emergency Locat\u0131on:\"Dock\" D\u0131aled:911"_s,
     {u"911"_s, u"Emergency Call"_s, {}, {}, {}, {}, {}, {}, {}, {}, u"Dock"_s, {}, {}}},
    {"first_match_wins",
     u"Emergency Dialled:911 Dialled:112"_s,
     {u"911"_s, u"Emergency Call"_s, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}}},
    {"unicode_white_space_around_colon",
     u"Emergency Dialled\u3000:\u00A0911"_s,
     {u"911"_s, u"Emergency Call"_s, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}}},
    {"unit_separator_ends_nothing",
     u"Emergency Dialled:911\u001F2"_s,
     {u"911\u001F2"_s, u"Emergency Call"_s, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}}},
    {"nothing_found", u"emergency"_s, {u"Unknown"_s, u"Emergency Call"_s, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}}},
    {"empty_text", QString(), {u"Unknown"_s, u"Emergency Call"_s, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}}},
};

// Names each test after its row, as in Records/Parsing.FillsTheFields/empty_text, so that one case
// can be run by filter instead of by index.
INSTANTIATE_TEST_SUITE_P(Records, Parsing, ::testing::ValuesIn(PARSING_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ParsingRawMessage, DropsNulAndOuterWhiteSpace)
{
    const QString text = u" \u3000Emergency\u0000 Dialled:9\u000011\t\n"_s;
    const EventRecord event = parse_emergency_message(text);
    EXPECT_EQ(event.raw_message, u"Emergency Dialled:911"_s);
    EXPECT_EQ(event.dialed, u"911"_s);
    EXPECT_EQ(event.source_ip, QString());
}

TEST(ParsingTime, UsesTheTwelveHourClockWithEnglishLetters)
{
    // Passes a fixed local time in place of the default, so that only the formatting is under
    // test.
    const auto at = [](int h, int m, int s) {
        return parse_emergency_message(u"Emergency"_s, {}, QDateTime(QDate(2024, 3, 7), QTime(h, m, s))).received_at;
    };
    // The hours cover each turn of the clock: 13 becomes 01 PM, 0 becomes 12 AM, 12 stays 12 PM
    // and 11 stays 11 AM.
    EXPECT_EQ(at(13, 5, 9), u"2024-03-07 01:05:09 PM"_s);
    EXPECT_EQ(at(0, 0, 0), u"2024-03-07 12:00:00 AM"_s);
    EXPECT_EQ(at(12, 30, 0), u"2024-03-07 12:30:00 PM"_s);
    EXPECT_EQ(at(11, 59, 59), u"2024-03-07 11:59:59 AM"_s);
}

TEST(ParsingTime, DefaultsToNow)
{
    // The stamp has whole seconds only, so the clock may tick over during the call. Taking the
    // time on both sides allows for that: the stamp must equal one of the two.
    const QDateTime before = QDateTime::currentDateTime();
    const QString stamp = parse_emergency_message(u"Emergency"_s).received_at;
    const QDateTime after = QDateTime::currentDateTime();
    // The hour must be two digits from 01 to 12, so neither 00 nor 13 would pass.
    EXPECT_TRUE(
        QRegularExpression(u"^\\d{4}-\\d\\d-\\d\\d (0[1-9]|1[0-2]):\\d\\d:\\d\\d (AM|PM)$"_s).match(stamp).hasMatch())
        << stamp.toStdString();
    EXPECT_TRUE(stamp == format_received_at(before) || stamp == format_received_at(after)) << stamp.toStdString();
}

// The parser searches for a field by hand from where its label was first seen before a colon; the
// fields must be what the patterns find from the start of the text. Texts of labels, colons, the
// word Digits, blanks, quotes and values in random order, with earlier labels that lack a colon and
// letters beyond ASCII that stand for ASCII ones.
TEST(ParsingFields, AreWhatThePatternsFindFromTheStart)
{
    // All reference patterns ignore case through the same helper, since the pieces below mix upper
    // and lower case.
    const auto compile = [](QStringView pattern) { return compile_text_pattern(pattern, PatternCase::insensitive); };
    // Takes either spelling and an optional word Digits. The opening quote is optional too, and
    // the value ends at the next quote or white space: Dialled Digits : "9911" gives 9911.
    const QRegularExpression dialed = compile(uR"re(\bDiall?ed(?:\s+Digits)?\s*:\s*"?([^"\s]+))re");
    const QRegularExpression failure_cause = compile(uR"re(\bFailCause\s*:\s*"([^"]*)")re");
    const QRegularExpression location = compile(uR"re(\bLocation\s*:\s*"([^"]*)")re");
    // Needs both parts to match: Usr:22:"Ann" gives 22 and Ann, but "Usr: 7" without a quoted name
    // gives neither.
    const QRegularExpression user = compile(uR"re(\bUsr\s*:\s*([^:\s]+)\s*:\s*"([^"]*)")re");
    const QRegularExpression extension = compile(uR"re(\bExtn\s*:\s*([^:\s]+))re");
    // Whichever of the three labels comes first in the text supplies the number; their order in
    // the pattern does not rank them.
    const QRegularExpression called_number = compile(uR"re(\b(?:Called|ConnectedTo|Destination)\s*:\s*"?([^"\s]+))re");
    const QRegularExpression elin = compile(uR"re(\bELIN\s*:\s*"?([^"\s]+))re");
    // Returns nullopt only when the pattern does not match, so value_or puts in a default for a
    // missing field but keeps a captured value that is empty, such as FailCause:"".
    const auto group = [](const QRegularExpression& pattern, const QString& text, int index) {
        const QRegularExpressionMatch match = pattern.match(text);
        return match.hasMatch() ? std::optional<QString>(strip_white_space(match.captured(index))) : std::nullopt;
    };
    // Pieces are joined without separators, so labels, colons and values meet in forms no real
    // record has; "x" directly before a label, for instance, takes away the word boundary the
    // pattern requires. The colon, the quote and the single blank are listed twice to be drawn
    // twice as often, because without them few texts would hold a complete field.
    const QStringList pieces = {
        u"Dialed Digits"_s,
        u"DIALLED\u3000 digits:"_s,
        u"dialed Digits : 5"_s,
        u"Usr: 7"_s,
        u"Extn:8"_s,
        u"x:"_s,
        u"Dialed"_s,
        u"DIALLED"_s,
        u"dial"_s,
        u"D\u0131aled"_s,
        u"Digits"_s,
        u"digits"_s,
        u"FailCause"_s,
        u"Location"_s,
        u"Destination"_s,
        u"Usr"_s,
        u"U\u017Fr"_s,
        u"Extn"_s,
        u"Called"_s,
        u"ConnectedTo"_s,
        u"ELIN"_s,
        u"x"_s,
        u"re"_s,
        u":"_s,
        u":"_s,
        u"::"_s,
        u"\""_s,
        u"\""_s,
        u" "_s,
        u" "_s,
        u"  "_s,
        u"\u3000"_s,
        u"\t"_s,
        u"911"_s,
        u"Front Desk"_s,
        u"\u00E9"_s,
    };
    // A fixed seed gives the same texts on each run, so a failure can be repeated.
    QRandomGenerator random(29);
    // Stops after the first text that fails, as one wrong rule would otherwise fill the output
    // with thousands of similar reports.
    for (int k = 0; k < 20000 && !::testing::Test::HasFailure(); ++k) {
        QString text;
        // bounded(16) gives 0 to 15, so a text has 1 to 16 pieces.
        const int count = 1 + int(random.bounded(16));
        for (int piece = 0; piece < count; ++piece)
            text += pieces[int(random.bounded(pieces.size()))];
        if (text.isEmpty())
            continue;
        const EventRecord event = parse_emergency_message(text);
        const auto user_match = user.match(text);
        // Kept apart because it is also the fallback for the base extension checked at the end of
        // the loop.
        const QString user_extension = user_match.hasMatch() ? strip_white_space(user_match.captured(1)) : QString();
        // Of the fields compared here, dialed is the one with a visible default; the others are
        // empty when nothing matches.
        EXPECT_EQ(event.dialed, group(dialed, text, 1).value_or(u"Unknown"_s)) << text.toStdString();
        EXPECT_EQ(event.failure_cause, group(failure_cause, text, 1).value_or(QString())) << text.toStdString();
        EXPECT_EQ(event.location, group(location, text, 1).value_or(QString())) << text.toStdString();
        EXPECT_EQ(event.called_number, group(called_number, text, 1).value_or(QString())) << text.toStdString();
        EXPECT_EQ(event.elin, group(elin, text, 1).value_or(QString())) << text.toStdString();
        EXPECT_EQ(event.user_name, user_match.hasMatch() ? strip_white_space(user_match.captured(2)) : QString())
            << text.toStdString();
        // The Extn value wins; without one the Usr value is expected, and without either an empty
        // string.
        EXPECT_EQ(event.base_extension, group(extension, text, 1).value_or(user_extension)) << text.toStdString();
    }
}

TEST(Extract, TrimsTheFirstGroupOrGivesTheDefault)
{
    // Built without the case-insensitive option, yet the lower-case name: is expected to match, so
    // ignoring case is up to extract and not to its caller.
    const QRegularExpression pattern(u"Name:\"([^\"]*)\""_s);
    // Shows three rules at once: case is ignored, the first of two matches wins over "Al", and the
    // blanks around Bob are trimmed.
    EXPECT_EQ(extract(pattern, u"x name:\"  Bob \" Name:\"Al\""_s), u"Bob"_s);
    EXPECT_EQ(extract(pattern, u"nothing here"_s, u"none"_s), u"none"_s);
    // With no third argument the default is an empty string.
    EXPECT_EQ(extract(pattern, u"nothing here"_s), QString());
}

} // namespace
} // namespace olvane
