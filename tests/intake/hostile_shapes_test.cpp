// Payloads shaped to make decoding, recognition or parsing slow (long white-space runs inside the
// patterns, thousands of tokens or runs, repeated labels, texts full of a character that grows
// when lowered) must still give the results the rules define. Their speed is measured in the
// hostile-shapes bench; here only what comes out.
#include "base/unicode_text.h"
#include "intake/event_parsing.h"
#include "intake/payload_decoding.h"
#include "intake/recognition.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <utility>
#include <vector>

using namespace Qt::Literals::StringLiterals;

static void PrintTo(const QString& text, std::ostream* out)
{
    *out << '"' << text.left(200).toStdString() << (text.size() > 200 ? "...\"" : "\"");
}

namespace olvane {
namespace {

const QString MARKER = u"\n\n--- Decoded Avaya fields ---\n"_s;
const QByteArray TEST_CALL = " Dialled:*711 FailCause:\"Test - No actual call\" Usr:238:\"Olvane Test\" "
                             "Extn:238:130:TDM:M1P30";

QByteArray times(const QByteArray& piece, int count)
{
    return piece.repeated(count);
}

QByteArray utf16le(const QByteArray& ascii)
{
    QByteArray out;
    for (const char c : ascii)
        out.append(c).append('\0');
    return out;
}

using Field = QString EventRecord::*;

// The parsed fields that the rows speak of; a field a row leaves out must be empty ("Unknown" for
// the dialled number).
const Field CHECKED_FIELDS[] = {
    &EventRecord::dialed,         &EventRecord::failure_cause, &EventRecord::user_extension, &EventRecord::user_name,
    &EventRecord::base_extension, &EventRecord::extension_id,  &EventRecord::telephone_type, &EventRecord::module,
    &EventRecord::port,           &EventRecord::location};

struct ShapeCase
{
    const char* name;
    QByteArray payload;
    std::optional<QString> text; // the searchable text, where the row states it
    bool emergency;
    std::vector<std::pair<Field, QString>> fields;
};

// The row's name, not its bytes, in the test list and in failures.
void PrintTo(const ShapeCase& row, std::ostream* out)
{
    *out << row.name;
}

class HostileShape : public ::testing::TestWithParam<ShapeCase>
{
};

TEST_P(HostileShape, GivesTheDefinedResult)
{
    const ShapeCase& row = GetParam();
    const QString text = strip_white_space(decode_avaya_message(row.payload));
    if (row.text) {
        EXPECT_EQ(text, *row.text);
    }
    EXPECT_EQ(looks_like_emergency(text), row.emergency);
    const EventRecord event = parse_emergency_message(text);
    for (const Field field : CHECKED_FIELDS) {
        QString expected = field == &EventRecord::dialed ? u"Unknown"_s : QString();
        for (const auto& [listed, value] : row.fields) {
            if (listed == field)
                expected = value;
        }
        EXPECT_EQ(event.*field, expected);
    }
}

QString distinct_runs_text(int count)
{
    QStringList runs;
    for (int k = 0; k < count; ++k)
        runs.append(u"r%1"_s.arg(k, 4, 10, QLatin1Char('0')));
    return runs.join(QChar(1)) + QChar(1) + MARKER + runs.join(QLatin1Char('\n'));
}

QByteArray distinct_runs_payload(int count)
{
    QByteArray out;
    for (int k = 0; k < count; ++k)
        out += "r" + QByteArray::number(k).rightJustified(4, '0') + '\x01';
    return out;
}

const std::vector<std::pair<Field, QString>> TEST_CALL_FIELDS = {
    {&EventRecord::dialed, u"*711"_s},
    {&EventRecord::failure_cause, u"Test - No actual call"_s},
    {&EventRecord::user_extension, u"238"_s},
    {&EventRecord::user_name, u"Olvane Test"_s},
    {&EventRecord::base_extension, u"238"_s},
    {&EventRecord::extension_id, u"130"_s},
    {&EventRecord::telephone_type, u"TDM"_s},
    {&EventRecord::module, u"1"_s},
    {&EventRecord::port, u"30"_s}};

const std::vector<ShapeCase> SHAPE_CASES = {
    // Tokens of 24 "A" decode to NUL bytes only: nothing readable, the plain text alone.
    {"base64_tokens_of_nul_bytes",
     times(QByteArray(24, 'A') + ' ', 4000),
     QString::fromLatin1(times(QByteArray(24, 'A') + ' ', 4000).trimmed()),
     false,
     {}},
    {"base64_tokens_of_one_text_give_it_once",
     times("RW1lcmdlbmN5IGNhbGwgYmxvY2tlZCE= ", 2000),
     QString::fromLatin1(times("RW1lcmdlbmN5IGNhbGwgYmxvY2tlZCE= ", 2000).trimmed()) + MARKER +
         u"Emergency call blocked!"_s,
     true,
     {}},
    {"equal_runs_give_one_line",
     times("abcd\x01", 20000),
     QString::fromLatin1(times("abcd\x01", 20000)) + MARKER + u"abcd"_s,
     false,
     {}},
    {"distinct_runs_keep_their_order", distinct_runs_payload(10000), distinct_runs_text(10000), false, {}},
    {"white_space_after_dialed_then_test_call", "dialed" + times(" \t", 100000) + TEST_CALL, std::nullopt, true,
     TEST_CALL_FIELDS},
    {"white_space_inside_the_test_call",
     "Dialled" + times(" ", 50000) + ":" + times("\xE3\x80\x80", 20000) + "*711 FailCause:\"x\"",
     std::nullopt,
     true,
     {{&EventRecord::dialed, u"*711"_s}, {&EventRecord::failure_cause, u"x"_s}}},
    {"white_space_inside_the_extension",
     "Emergency Extn:" + times(" ", 30000) + "238" + times("\t", 30000) + ":" + times(" ", 30000) + "130:TDM:M1P30",
     std::nullopt,
     true,
     {{&EventRecord::user_extension, u"238"_s},
      {&EventRecord::base_extension, u"238"_s},
      {&EventRecord::extension_id, u"130"_s},
      {&EventRecord::telephone_type, u"TDM"_s},
      {&EventRecord::module, u"1"_s},
      {&EventRecord::port, u"30"_s}}},
    {"repeated_user_labels_then_the_user",
     "Emergency " + times("Usr:", 5000) + "238:\"Olvane Test\"",
     std::nullopt,
     true,
     {{&EventRecord::user_extension, u"238"_s},
      {&EventRecord::user_name, u"Olvane Test"_s},
      {&EventRecord::base_extension, u"238"_s}}},
    {"repeated_labels_without_values",
     times("Dialled:FailCause:Location:Usr:Extn:Called:ELIN:\"", 3000),
     std::nullopt,
     false,
     {{&EventRecord::dialed, u"FailCause:Location:Usr:Extn:Called:ELIN:"_s},
      {&EventRecord::user_extension, u"Called"_s},
      {&EventRecord::base_extension, u"Called"_s},
      {&EventRecord::extension_id, u"ELIN"_s},
      {&EventRecord::telephone_type, u"\"Dialled"_s}}},
    {"text_full_of_dotted_capital_i",
     times("\xC4\xB0", 50000) + " Dialled:911",
     QString(50000, QChar(0x130)) + u" Dialled:911"_s + MARKER + u"Dialled:911"_s,
     true,
     {{&EventRecord::dialed, u"911"_s}}},
    {"one_long_line_then_the_test_call", times("IPOfficeServer: SIP Rx UDP 10.0.11.5 ", 10000) + TEST_CALL,
     std::nullopt, true, TEST_CALL_FIELDS},
    {"utf16_test_call_inside_binary", "\x01\x02" + utf16le(TEST_CALL) + "\xFF", std::nullopt, true, TEST_CALL_FIELDS},
    // The first module-and-port form in the part wins, also after one that lacks its boundary.
    {"module_and_port_after_a_false_start",
     "Emergency Extn:1:2:3:M1P2x-M3P4-M5P6",
     std::nullopt,
     true,
     {{&EventRecord::user_extension, u"1"_s},
      {&EventRecord::base_extension, u"1"_s},
      {&EventRecord::extension_id, u"2"_s},
      {&EventRecord::telephone_type, u"3"_s},
      {&EventRecord::module, u"3"_s},
      {&EventRecord::port, u"4"_s}}},
    // Labels written with characters beyond ASCII that match without regard to case.
    {"labels_with_long_s_and_dotted_capital_i",
     "Emergency U\xC5\xBFr:238:\"Ann\" LOCAT\xC4\xB0ON:\"Dock\"",
     std::nullopt,
     true,
     {{&EventRecord::user_extension, u"238"_s},
      {&EventRecord::user_name, u"Ann"_s},
      {&EventRecord::base_extension, u"238"_s},
      {&EventRecord::location, u"Dock"_s}}},
};

INSTANTIATE_TEST_SUITE_P(Shapes, HostileShape, ::testing::ValuesIn(SHAPE_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace olvane
