#include "intake/payload_decoding.h"

#include "intake/full_test.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

#include <ostream>
#include <vector>

using namespace Qt::Literals::StringLiterals;

// Failure messages show texts as UTF-8 rather than as raw bytes.
static void PrintTo(const QString& text, std::ostream* out)
{
    *out << '"' << text.toStdString() << '"';
}

namespace olvane {
namespace {

const QString MARKER = u"\n\n--- Decoded Avaya fields ---\n"_s;

QByteArray bytes(const char* data, qsizetype size)
{
    return QByteArray(data, size);
}

// "Dialled:911" as UTF-16LE bytes.
const QByteArray DIALLED_UTF16LE = bytes("D\0i\0a\0l\0l\0e\0d\0:\0"
                                         "9\0"
                                         "1\0"
                                         "1\0",
                                         22);

struct DecodingCase
{
    const char* name;
    QByteArray payload;
    QString expected;
};

// The row's name, not its bytes, in the test list and in failures.
void PrintTo(const DecodingCase& row, std::ostream* out)
{
    *out << row.name;
}

class Decoding : public ::testing::TestWithParam<DecodingCase>
{
};

TEST_P(Decoding, GivesTheSearchableText)
{
    EXPECT_EQ(decode_avaya_message(GetParam().payload), GetParam().expected);
}

const std::vector<DecodingCase> DECODING_CASES = {
    {"full_test_record_decodes_to_itself", QByteArray(FULL_TEST_RECORD), QString::fromLatin1(FULL_TEST_RECORD)},
    {"base64_token_adds_its_text_once", QByteArray("Syslog alarm RW1lcmdlbmN5IGNhbGwgYmxvY2tlZCE="),
     u"Syslog alarm RW1lcmdlbmN5IGNhbGwgYmxvY2tlZCE="_s + MARKER + u"Emergency call blocked!"_s},
    {"empty_payload", QByteArray(), QString()},
    {"only_nul_bytes", bytes("\0\0\0\0\0\0", 6), QString()},
    {"only_white_space", QByteArray(" \t\r\n  \x0b\x0c "), QString()},
    {"only_unicode_white_space", QByteArray("\xE3\x80\x80\xC2\xA0\xE2\x80\xA8"), QString()},
    {"printable_line_with_outer_blanks", QByteArray("   Dialled:911 Usr:238  "), u"Dialled:911 Usr:238"_s},
    {"printable_line_of_three_characters", QByteArray(" abc"), u"abc"_s},
    {"only_blanks", QByteArray("     "), QString()},
    // 23 characters of the Base64 alphabet in a row are no token yet.
    {"printable_line_with_23_base64_characters", QByteArray("CMD (/usr/lib/ipoffice/backu)"),
     u"CMD (/usr/lib/ipoffice/backu)"_s},
    {"outer_white_space_is_stripped", QByteArray("  \tDialled:911 \r\n"), u"Dialled:911"_s},
    {"inner_line_break_adds_the_runs", QByteArray("Dialled:911\nUsr:238:\"A B\""),
     u"Dialled:911\nUsr:238:\"A B\""_s + MARKER + u"Dialled:911\nUsr:238:\"A B\""_s},
    {"tab_splits_runs_and_short_runs_count", QByteArray("Emergency\tcall"),
     u"Emergency\tcall"_s + MARKER + u"Emergency\ncall"_s},
    {"runs_shorter_than_four_are_left_out",
     QByteArray("abc\x01xyz\x02"
                "abcd"),
     u"abc\u0001xyz\u0002abcd"_s + MARKER + u"abcd"_s},
    {"nul_in_text_becomes_blank", bytes("Dialled:911\0Usr", 15), u"Dialled:911 Usr"_s + MARKER + u"Dialled:911"_s},
    {"invalid_utf8_becomes_replacement_characters",
     QByteArray("\xFF\xFE"
                "AB\xE2\x82"),
     u"\uFFFD\uFFFDAB\uFFFD"_s},
    {"utf8_text_is_kept", QByteArray("Usr:7:\"Jos\xC3\xA9\" \xF0\x9F\x93\x9E"),
     u"Usr:7:\"Jos\u00E9\" \U0001F4DE"_s + MARKER + u"Usr:7:\"Jos"_s},
    {"utf16le_and_be_runs_inside_binary",
     bytes("\x01\x02\x03"
           "E\0m\0e\0r\0g\0"
           "\xFF\x10",
           15),
     u"\u0001\u0002\u0003E m e r g \uFFFD\u0010"_s + MARKER + u"Emerg\nmerg"_s},
    {"utf16be_run_at_odd_offset", bytes("\x05\0D\0i\0a\0l\0e\x06", 12),
     u"\u0005 D i a l e\u0006"_s + MARKER + u"Dial\nDiale"_s},
    {"base64_utf16le_adds_every_reading", QByteArray("RABpAGEAbABsAGUAZAA6ADkAMQAxAA=="),
     u"RABpAGEAbABsAGUAZAA6ADkAMQAxAA=="_s + MARKER + u"Dialled:911\nialled:911\nD i a l l e d : 9 1 1\n"_s +
         u"\u4400\u6900\u6100\u6C00\u6C00\u6500\u6400\u3A00\u3900\u3100\u3100"_s},
    // 25 data characters leave a remainder of 1 and cannot be decoded.
    {"base64_token_of_25_characters_is_skipped", QByteArray("id QUJDREVGR0hJSktMTU5PUFFSU"),
     u"id QUJDREVGR0hJSktMTU5PUFFSU"_s},
    // 26 characters give 19 bytes, 27 give 20: the text ABCDEFGHIJKLMNOPQRS and ...T.
    {"base64_token_of_26_characters", QByteArray("QUJDREVGR0hJSktMTU5PUFFSUw"),
     u"QUJDREVGR0hJSktMTU5PUFFSUw"_s + MARKER + u"ABCDEFGHIJKLMNOPQRS"_s},
    {"base64_token_of_27_characters", QByteArray("x:QUJDREVGR0hJSktMTU5PUFFSU1Q"),
     // The plain text is also the only printable run; 20 bytes give two unrelated UTF-16 lines.
     u"x:QUJDREVGR0hJSktMTU5PUFFSU1Q"_s + MARKER + u"ABCDEFGHIJKLMNOPQRST"_s +
         u"\n\u4241\u4443\u4645\u4847\u4A49\u4C4B\u4E4D\u504F\u5251\u5453\n\u4142\u4344\u4546\u4748\u494A"_s +
         u"\u4B4C\u4D4E\u4F50\u5152\u5354"_s},
    {"short_base64_run_is_not_a_token", QByteArray("RW1lcmdlbmN5IGNhbGwg"), u"RW1lcmdlbmN5IGNhbGwg"_s},
    // 18 bytes 0xFF: not UTF-8, but both UTF-16 readings give the same nine U+FFFF, kept once.
    {"base64_of_binary_without_text", QByteArray("////////////////////////"),
     u"////////////////////////"_s + MARKER + QString(9, QChar(0xFFFF))},
};

INSTANTIATE_TEST_SUITE_P(Payloads, Decoding, ::testing::ValuesIn(DECODING_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PrintableRuns, KeepThePassOrderAndFindOddOffsets)
{
    // ASCII "abcd"; UTF-16LE from the "d" on ("defgh"); UTF-16BE "efgh" and "wxyz". The LE reading
    // of w, x, y stops short: the final "z" has no NUL after it.
    const QByteArray data = bytes("abcd\0e\0f\0g\0h\0\x01\0w\0x\0y\0z", 22);
    EXPECT_EQ(_printable_runs(data), (QStringList{u"abcd"_s, u"defgh"_s, u"efgh"_s, u"wxyz"_s}));
    EXPECT_EQ(_printable_runs(QByteArray("ab\x7f"
                                         "cdef\x80"
                                         "ghijk"),
                              5),
              (QStringList{u"ghijk"_s}));
    EXPECT_EQ(_printable_runs(QByteArray("ab\x7f"
                                         "cdef")),
              (QStringList{u"cdef"_s}));
    EXPECT_TRUE(_printable_runs(QByteArray()).isEmpty());
}

} // namespace
} // namespace olvane
