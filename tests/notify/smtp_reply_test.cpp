/*
 * Checks how take_smtp_reply cuts one server reply off the front of a receive buffer. A whole
 * reply is returned and removed, an unfinished one gives no value and leaves the buffer as it was,
 * and bytes that cannot be a reply throw a SendFailure. Two table-driven suites cover these
 * outcomes, and the last tests cover the length limit and the describe() text.
 */
#include "notify/smtp_delivery.h"
#include "notify/smtp_reply.h"

#include <gtest/gtest.h>

namespace olvane {
namespace {

struct ReplyCase
{
    const char* name;
    QByteArray bytes;
    int code; // 0: incomplete
    QStringList lines;
    QByteArray remainder; // what stays in the buffer
};

void PrintTo(const ReplyCase& c, std::ostream* out)
{
    *out << c.name;
}

class SmtpReplyParsing : public ::testing::TestWithParam<ReplyCase>
{
};

TEST_P(SmtpReplyParsing, TakesOneReplyFromTheFront)
{
    const ReplyCase& c = GetParam();
    // A copy, because take_smtp_reply removes what it takes from its argument.
    QByteArray buffer = c.bytes;
    const std::optional<SmtpReply> reply = take_smtp_reply(buffer);
    if (c.code == 0) {
        EXPECT_FALSE(reply);
        // A caller can then add the next read to the same buffer and try again, as the split CRLF
        // test does.
        EXPECT_EQ(buffer, c.bytes) << "an incomplete reply must stay in the buffer";
        return;
    }
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->code, c.code);
    EXPECT_EQ(reply->lines, c.lines);
    EXPECT_EQ(buffer, c.remainder);
}

// A '-' after the code says that more lines follow, so two such lines are still incomplete. A code
// alone gives one empty line, not an empty list. Each control character becomes one blank: \x01
// and \x1b leave two before "[31m".
INSTANTIATE_TEST_SUITE_P(
    Replies, SmtpReplyParsing,
    ::testing::Values(
        ReplyCase{
            "single_line", "220 mail.example ESMTP ready\r\n", 220, {QStringLiteral("mail.example ESMTP ready")}, {}},
        ReplyCase{"multi_line_ehlo",
                  "250-mail.example\r\n250-STARTTLS\r\n250-AUTH PLAIN LOGIN\r\n250 HELP\r\n",
                  250,
                  {QStringLiteral("mail.example"), QStringLiteral("STARTTLS"), QStringLiteral("AUTH PLAIN LOGIN"),
                   QStringLiteral("HELP")},
                  {}},
        ReplyCase{"code_alone", "354\r\n", 354, {QString()}, {}},
        ReplyCase{"bare_line_feed", "221 bye\n", 221, {QStringLiteral("bye")}, {}},
        ReplyCase{"next_reply_stays", "250 ok\r\n221 bye\r\n", 250, {QStringLiteral("ok")}, "221 bye\r\n"},
        ReplyCase{"incomplete_line", "250 o", 0, {}, {}},
        ReplyCase{"incomplete_multi_line", "250-first\r\n250-second\r\n", 0, {}, {}},
        ReplyCase{"control_characters_blanked",
                  QByteArray("550 bad\x01\x1b[31m text\r\n"),
                  550,
                  {QStringLiteral("bad  [31m text")},
                  {}}),
    [](const ::testing::TestParamInfo<ReplyCase>& info) { return std::string(info.param.name); });

struct GarbageCase
{
    const char* name;
    QByteArray bytes;
};

void PrintTo(const GarbageCase& c, std::ostream* out)
{
    *out << c.name;
}

class SmtpReplyGarbage : public ::testing::TestWithParam<GarbageCase>
{
};

TEST_P(SmtpReplyGarbage, FailsWithAClearText)
{
    QByteArray buffer = GetParam().bytes;
    try {
        take_smtp_reply(buffer);
        FAIL() << "garbage was taken as a reply";
    } catch (const SendFailure& failure) {
        EXPECT_TRUE(failure.text().startsWith(QLatin1String("The server sent a reply that is not valid SMTP")))
            << failure.text().toStdString();
    }
}

// The oversized cases must fail rather than count as incomplete, or the buffer could grow without
// end. In the multi-line case each line is short, but 8000 times 10 bytes make 80,000, so the
// whole reply has a bound too.
INSTANTIATE_TEST_SUITE_P(
    Garbage, SmtpReplyGarbage,
    ::testing::Values(GarbageCase{"not_a_code", "hello there\r\n"}, GarbageCase{"two_digits", "25 ok\r\n"},
                      GarbageCase{"wrong_separator", "250_ok\r\n"}, GarbageCase{"code_out_of_range", "999 what\r\n"},
                      GarbageCase{"http_answer", "HTTP/1.1 400 Bad Request\r\n"},
                      GarbageCase{"codes_differ", "250-one\r\n251 two\r\n"},
                      GarbageCase{"endless_line", QByteArray(MAX_SMTP_REPLY_LINE + 1, 'x')},
                      GarbageCase{"long_complete_line", "250 " + QByteArray(MAX_SMTP_REPLY_LINE, 'y') + "\r\n"},
                      GarbageCase{"endless_multi_line", QByteArray("250-more\r\n").repeated(8000)},
                      GarbageCase{"empty_line", "\r\n"}),
    [](const ::testing::TestParamInfo<GarbageCase>& info) { return std::string(info.param.name); });

TEST(SmtpReply, LongestLineIsTheSameWhetherItsCrLfArrivesTogetherOrSplit)
{
    // 4 + (MAX_SMTP_REPLY_LINE - 4) bytes: exactly at the limit.
    const QByteArray line = "250 " + QByteArray(MAX_SMTP_REPLY_LINE - 4, 'y');
    QByteArray whole = line + "\r\n";
    ASSERT_TRUE(take_smtp_reply(whole));

    // The read ends between CR and LF: the CR is not part of the line.
    QByteArray split = line + "\r";
    // The buffer is now one byte over the limit with no LF, the size at which the endless_line
    // case throws, so a final CR must be left out of the count.
    EXPECT_FALSE(take_smtp_reply(split));
    split += "\n";
    ASSERT_TRUE(take_smtp_reply(split));
}

TEST(SmtpReply, DescribeHoldsCodeAndText)
{
    QByteArray buffer = "535-5.7.8 Username and Password not accepted.\r\n535 5.7.8 Learn more\r\n";
    const std::optional<SmtpReply> reply = take_smtp_reply(buffer);
    ASSERT_TRUE(reply);
    // The code appears once, followed by the texts of the lines joined with a blank.
    EXPECT_EQ(reply->describe(), QStringLiteral("535 5.7.8 Username and Password not accepted. 5.7.8 Learn more"));
}

} // namespace
} // namespace olvane
