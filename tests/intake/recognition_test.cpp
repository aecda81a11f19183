#include "intake/recognition.h"

#include "intake/event_parsing.h"
#include "intake/full_test.h"
#include "intake/payload_decoding.h"

#include "hostile_shapes.h"
#include "payload_generator.h"

#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QString>

#include <gtest/gtest.h>

#include <ostream>
#include <thread>
#include <vector>

using namespace Qt::Literals::StringLiterals;

namespace olvane {
namespace {

// One text and the verdict expected for it. The name becomes part of the test's name, so it must
// be unique and made of letters, digits and underscores.
struct RecognitionCase
{
    const char* name;
    const char* text; // UTF-8
    bool emergency;
};

// The row's name, not its bytes, in the test list and in failures.
void PrintTo(const RecognitionCase& row, std::ostream* out)
{
    *out << row.name;
}

class Recognition : public ::testing::TestWithParam<RecognitionCase>
{
};

TEST_P(Recognition, TellsEmergencyCallsFromRoutineTraffic)
{
    EXPECT_EQ(looks_like_emergency(QString::fromUtf8(GetParam().text)), GetParam().emergency) << GetParam().text;
}

const std::vector<RecognitionCase> RECOGNITION_CASES = {
    {"full_test_record", FULL_TEST_RECORD, true},
    {"word_emergency_in_capitals", "ALARM: EMERGENCY", true},
    {"emergency_after_hyphen", "non-emergency line", true},
    {"emergency_inside_a_word", "nonemergency emergencyroom", false},
    {"dialled_911", "CALL: Dialled:911 Usr:12", true},
    {"dialed_911_with_blanks", "dialed : 911 from desk", true},
    {"dialled_911_in_quotes", "Dialled:\"911\"", true},
    {"dialled_911_in_single_quotes", "DIALED: '911'", true},
    {"dialled_star_911", "Dialed:*911", true},
    {"dialled_11", "dialed:11", true},
    {"dialled_star_11", "dialed:*11", true},
    {"dialled_9_then_911", "Dialled:9911", false},
    {"dialled_911_then_digit", "Dialled:9110", false},
    {"dialled_911_then_arabic_digit", "Dialled:911\xD9\xA3", false},
    {"dialled_digits_label", "Dialled Digits: 911", false},
    {"dialled_inside_a_word", "redialed:911", false},
    {"dialled_fullwidth_digits", "Dialled:\xEF\xBC\x99\xEF\xBC\x91\xEF\xBC\x91", false},
    {"ideographic_space_is_white_space",
     "Dialled\xE3\x80\x80:\xE3\x80\x80"
     "911",
     true},
    {"unit_separator_is_not_white_space", "Dialled\x1F:911", false},
    // Case-insensitive i also matches the dotless i; the dotted capital I lowers to i and a dot.
    {"dotless_i",
     "D\xC4\xB1"
     "aled:911",
     true},
    {"dotted_capital_i",
     "D\xC4\xB0"
     "ALED:911",
     false},
    {"911_call", "Trunk 911 call started", true},
    {"911_ideographic_space_event",
     "911\xE3\x80\x80"
     "event",
     true},
    {"emergency_in_mixed_case", "EmErGeNcY", true},
    {"911_alarm_after_a_tab", "911\talarm", true},
    {"911_event", "911  EVENT", true},
    {"911_without_space", "911alarm", false},
    {"911_inside_a_number", "a911 call", false},
    {"911_callback", "911 callback", false},
    {"test_call_with_failcause", "Dialled:*711 FailCause:\"x\"", true},
    {"test_call_with_no_channel", "dialed *711 No \t Channel", true},
    {"test_call_with_call_blocked", "Dialed:'711' Call   Blocked", true},
    {"test_call_inside_longer_word", "redialed711 failcause", true},
    {"test_call_alone", "Dialled:*711", false},
    {"test_call_with_longer_number", "Dialled:*7110 FailCause:\"x\"", false},
    {"alarm_word_without_test_call", "FailCause:\"x\" no channel", false},
    // Beyond the BMP: a telephone sign is no word character, a Deseret capital (which lowers) is one.
    {"emergency_after_a_telephone_sign",
     "\xF0\x9F\x93\x9E"
     "emergency",
     true},
    {"emergency_after_a_deseret_capital",
     "\xF0\x90\x90\x80"
     "emergency",
     false},
    {"dialled_911_then_a_deseret_capital", "Dialled:911\xF0\x90\x90\x80", false},
    {"test_call_among_deseret_letters", "\xF0\x90\x90\x80 dialed *711 \xF0\x90\x90\xA8 call blocked", true},
    {"routine_syslog", "<134>Jan 11 10:11:12 ipo-01 IPOffice: SIP trunk 11 registered from 10.0.11.11", false},
    {"routine_call_log", "CALL: 2024/01/11 10:11:12 Dialled:2011 ConnectedTo:2011", false},
    {"empty", "", false},
};

// Without this function the tests would be numbered 0, 1, 2 and so on, and inserting a row would
// rename those after it.
INSTANTIATE_TEST_SUITE_P(Texts, Recognition, ::testing::ValuesIn(RECOGNITION_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RecognitionLongText, FindsTheFormsAnywhereInALongText)
{
    // Long texts (binary payloads with decoded lines) are searched another way than short ones.
    QString filler;
    // The piece has 60 characters, so ten rounds reach 600. It is full of near misses, such as
    // seq=1911 and redialed:2011, and ends in a blank so that the tail starts a new word.
    while (filler.size() < 600)
        filler += QStringLiteral("<134>Jan 11 10:11:12 ipo-01 trunk 11 seq=1911 redialed:2011 ");
    for (const char* tail : {"EMERGENCY", "Dialled: \"*911\"", "911\u3000alarm", "dialed *711 call blocked"})
        EXPECT_TRUE(looks_like_emergency(filler + QString::fromUtf8(tail))) << tail;
    // These also prove that the filler is not recognised by itself; if it were, the checks above
    // would pass for any tail.
    for (const char* tail : {"emergencyroom", "Dialled:9911", "911alarm", "dialed *711"})
        EXPECT_FALSE(looks_like_emergency(filler + QString::fromUtf8(tail))) << tail;
    EXPECT_TRUE(looks_like_emergency(QStringLiteral("Emergency ") + filler));
}

// looks_like_emergency decides most texts by a hand-written search and asks the regular expressions
// only where it cannot; its every answer must be theirs. Texts: the decoded payloads of the benches'
// corpora (seeds 1, 7 and 42 as the classify bench makes them, the hostile shapes), the fuzzer's
// seeds, and texts made of the pieces the patterns care about around characters beyond ASCII.
class RecognitionByHand : public ::testing::Test
{
protected:
    void expect_same(const QString& text)
    {
        ++texts_;
        const bool expected = _looks_like_emergency_by_patterns(text);
        emergencies_ += expected;
        if (looks_like_emergency(text) != expected)
            ADD_FAILURE() << (expected ? "missed: " : "taken: ") << text.left(300).toStdString();
    }
    void expect_same_payload(QByteArrayView payload)
    {
        expect_same(decode_avaya_message(payload));
        // The raw bytes read as Latin-1 make texts the decoder never gives (NUL, C1 controls).
        expect_same(QString::fromLatin1(payload));
    }
    int texts_ = 0;
    int emergencies_ = 0;
};

TEST_F(RecognitionByHand, AgreesWithThePatternsOnTheBenchCorpora)
{
    for (const quint64 seed : {1, 7, 42}) {
        bench::PayloadGenerator generator(seed);
        for (int k = 0; k < 20000 && !HasFailure(); ++k) {
            const int roll = generator.below(100);
            expect_same_payload(roll < 60   ? generator.routine_line()
                                : roll < 72 ? generator.binary_payload(1024, true)
                                : roll < 87 ? generator.emergency_record()
                                            : generator.mixed_text());
        }
    }
    for (const QByteArray& shape : bench::hostile_shape_names()) {
        for (const qsizetype size : {1024, 65536})
            expect_same_payload(bench::hostile_payload(shape, size));
    }
    // The corpora hold both answers in plenty, so both sides of every decision were compared.
    EXPECT_GT(emergencies_, 20000);
    EXPECT_GT(texts_ - emergencies_, 80000);
}

TEST_F(RecognitionByHand, AgreesWithThePatternsOnTheFuzzerSeeds)
{
    const QDir seeds(QStringLiteral(OLVANE_TEST_SUPPORT_DIR "/../../fuzz/corpus/payload"));
    const QStringList names = seeds.entryList(QDir::Files);
    ASSERT_FALSE(names.isEmpty()) << seeds.path().toStdString();
    for (const QString& name : names) {
        QFile file(seeds.filePath(name));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << name.toStdString();
        expect_same_payload(file.readAll());
    }
}

// The places where a hand-written search is easy to get wrong: what stands beside each piece of a
// pattern (letters, digits and white space beyond ASCII, the replacement character, surrogates,
// the characters that case rules pair with ASCII letters), the optional pieces, ends of text.
TEST_F(RecognitionByHand, AgreesWithThePatternsOnRandomTexts)
{
    const QStringList pieces = {
        u"emergency"_s,
        u"EMERGENCY"_s,
        u"Emergen"_s,
        u"cy"_s,
        u"dial"_s,
        u"Dial"_s,
        u"l"_s,
        u"ed"_s,
        u"ED"_s,
        u"dialed"_s,
        u"DIALLED"_s,
        u"d\u0130aled"_s,
        u"d\u0131aled"_s,
        u":"_s,
        u"::"_s,
        u"\""_s,
        u"'"_s,
        u"*"_s,
        u"9"_s,
        u"7"_s,
        u"1"_s,
        u"11"_s,
        u"911"_s,
        u"711"_s,
        u"call"_s,
        u"CALL"_s,
        u"alarm"_s,
        u"event"_s,
        u"blocked"_s,
        u"no"_s,
        u"channel"_s,
        u"failcause"_s,
        u"FailCau\u017Fe"_s,
        u"b\u212Aocked"_s,
        u" "_s,
        u"  "_s,
        u"\t"_s,
        u"\n"_s,
        u"\u00A0"_s,
        u"\u3000"_s,
        u"\u0085"_s,
        u"\u001F"_s,
        u"x"_s,
        u"_"_s,
        u"-"_s,
        u"0"_s,
        u"\u00E9"_s,
        u"\u0663"_s,
        u"\uFFFD"_s,
        u"\U0001F600"_s,
        u"\U0001D7D7"_s,
        u"\u0300"_s,
        u"\u2160"_s,
    };
    // Text that is not UTF-16 (a surrogate without its pair) is never taken by the patterns.
    const QStringList pieces_and_lone_surrogates = pieces + QStringList{QString(QChar(0xD800)), QString(QChar(0xDC00))};
    QRandomGenerator random(31);
    for (int k = 0; k < 50000 && !HasFailure(); ++k) {
        QString text;
        const int count = 1 + int(random.bounded(12));
        for (int piece = 0; piece < count; ++piece)
            text += pieces_and_lone_surrogates[int(random.bounded(pieces_and_lone_surrogates.size()))];
        expect_same(text);
    }
    EXPECT_GT(emergencies_, 1000);
}

TEST(RecognitionThreads, SeveralThreadsAtOnceAgree)
{
    // Decoding, recognition and parsing share their compiled patterns between listener threads.
    const QByteArray emergency = QByteArrayLiteral("Dialled:911 Usr:1:\"x\" RW1lcmdlbmN5IGNhbGwgYmxvY2tlZCE=");
    const QByteArray routine = QByteArrayLiteral("<134>Jan 11 10:11:12 ipo-01 routine");
    std::vector<std::thread> threads;
    // One counter for each thread, so no lock is needed. The vector has its full size before the
    // first thread starts and is not resized while they run.
    std::vector<int> wrong(8, 0);
    for (int t = 0; t < 8; ++t) {
        // The number t is copied because the loop goes on changing it; the rest is captured by
        // reference and outlives the threads, which are joined below.
        threads.emplace_back([&, t] {
            for (int k = 0; k < 500; ++k) {
                const QString text = decode_avaya_message(emergency);
                // Each wrong verdict adds one: an emergency that was missed, or a routine line
                // that was taken for one.
                wrong[t] += !looks_like_emergency(text) + looks_like_emergency(decode_avaya_message(routine));
                const EventRecord event = parse_emergency_message(text);
                wrong[t] += event.dialed != QStringLiteral("911") || event.user_name != QStringLiteral("x");
            }
        });
    }
    // The counters may be read only after the joins, which also make the threads' writes visible
    // here.
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(wrong, std::vector<int>(8, 0));
}

} // namespace
} // namespace olvane
