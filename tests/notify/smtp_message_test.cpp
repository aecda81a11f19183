/*
 * Checks how mail text becomes the bytes sent over SMTP, without opening a connection. Headers
 * from encode_unstructured_header are cut up by lines_of to check their length, then unfolded and
 * decoded to check that no text is lost. Whole messages from build_mime_message are read back with
 * parse_received_message. A parameterised suite feeds header values that must be refused with a
 * SendFailure, and the last test covers the dots that smtp_data_block adds.
 */
#include "notify/mime_message.h"
#include "notify/smtp_delivery.h"
#include "tests/support/smtp_server.h"

#include <QRegularExpression>

#include <gtest/gtest.h>

namespace olvane {
namespace {

// Drops the one empty piece after a final LF and takes one CR off each line, so lengths are
// counted without CRLF. Blank lines inside the text stay, and empty text gives an empty list.
QList<QByteArray> lines_of(const QByteArray& text)
{
    QList<QByteArray> lines = text.split('\n');
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    for (QByteArray& line : lines) {
        if (line.endsWith('\r'))
            line.chop(1);
    }
    return lines;
}

TEST(MimeHeader, NonAsciiSubjectBecomesEncodedWordsOfWholeCharacters)
{
    // Mixed widths, a character beyond U+FFFF among them, long enough for several words.
    const QString subject = QStringLiteral("911 EMERGENCY CALL ALERT - Bäckerei Müller Zürich-Öst 🚨 – Straße "
                                           "Ünterführung Nr. 7 - Extension 4711");
    const QByteArray header = encode_unstructured_header("Subject", subject);
    const QList<QByteArray> lines = lines_of(header);
    ASSERT_GT(lines.size(), 2);
    static const QRegularExpression word(QStringLiteral("=\\?UTF-8\\?B\\?([A-Za-z0-9+/=]*)\\?="));
    for (const QByteArray& line : lines) {
        EXPECT_LE(line.size(), 76) << line.toStdString();
        for (const QRegularExpressionMatch& match : word.globalMatch(QString::fromLatin1(line))) {
            const QByteArray bytes = QByteArray::fromBase64(match.captured(1).toLatin1());
            // fromUtf8 puts U+FFFD in place of a broken sequence, so a word that began or ended
            // inside a character would not convert back to the same bytes.
            EXPECT_EQ(QString::fromUtf8(bytes).toUtf8(), bytes) << "a word must hold whole UTF-8 characters";
        }
    }
    // mid(8) cuts off "Subject:"; taking out the CRLFs undoes the folds but leaves the blank that
    // starts each continuation line.
    EXPECT_EQ(testing::decode_header_value(header.mid(8).replace("\r\n", "").trimmed()), subject);
}

TEST(MimeHeader, AsciiSubjectStaysReadableAndFoldsAtBlanks)
{
    const QString short_subject = QStringLiteral("911 EMERGENCY CALL ALERT - Customer site - Extension 238");
    EXPECT_EQ(encode_unstructured_header("Subject", short_subject), "Subject: " + short_subject.toLatin1());

    // 27 + 150 + 15 = 192 characters, 201 with "Subject: ", so at 76 a line this needs at least
    // three lines.
    const QString long_subject = QStringLiteral("911 EMERGENCY CALL ALERT - ") + QStringLiteral("Site ").repeated(30) +
                                 QStringLiteral("- Extension 238");
    const QByteArray folded = encode_unstructured_header("Subject", long_subject);
    for (const QByteArray& line : lines_of(folded))
        EXPECT_LE(line.size(), 76);
    QByteArray unfolded = folded;
    // Only the CRLFs are removed, so a fold has to keep the blank it breaks at; a dropped or added
    // blank fails the comparison.
    unfolded.replace("\r\n", "");
    EXPECT_EQ(unfolded, "Subject: " + long_subject.toLatin1());
}

TEST(MimeHeader, TextThatLooksLikeAnEncodedWordIsEncoded)
{
    // This is pure ASCII, but sent as it stands a mail reader would decode the middle part and
    // show "Alert Hi site".
    const QString subject = QStringLiteral("Alert =?UTF-8?B?SGk=?= site");
    const QByteArray header = encode_unstructured_header("Subject", subject);
    EXPECT_EQ(testing::decode_header_value(header.mid(8).replace("\r\n", "").trimmed()), subject);
}

TEST(MimeMessage, HeadersInOrderAndBodyInBase64WithCrLf)
{
    // Holds LF, CRLF and a lone CR; each must come out as CRLF, and the last line gains one too.
    const QString body = QStringLiteral("Line one\nLine two\r\n.starts with a dot\rlast ✓");
    const QByteArray message = build_mime_message(QStringLiteral("Subject text"), QStringLiteral("from@site.test"),
                                                  {QStringLiteral("a@site.test"), QStringLiteral("b@site.test")}, body);
    const testing::ReceivedMessage parsed = testing::parse_received_message(message);
    QList<QByteArray> names;
    for (const auto& header : parsed.headers)
        names.append(header.first);
    EXPECT_EQ(names, (QList<QByteArray>{"Subject", "From", "To", "MIME-Version", "Content-Type",
                                        "Content-Transfer-Encoding"}));
    EXPECT_EQ(parsed.header("To"), "a@site.test, b@site.test");
    EXPECT_EQ(parsed.header("Content-Type"), "text/plain; charset=\"utf-8\"");
    EXPECT_EQ(parsed.body, QStringLiteral("Line one\r\nLine two\r\n.starts with a dot\r\nlast ✓\r\n"));
    EXPECT_FALSE(QRegularExpression(QStringLiteral("[^\r]\n|\r[^\n]")).match(QString::fromLatin1(message)).hasMatch());
    for (const QByteArray& line : lines_of(message))
        EXPECT_LE(line.size(), 76);
}

TEST(MimeMessage, ManyRecipientsFoldTheToHeader)
{
    QStringList recipients;
    for (int i = 0; i < 12; ++i)
        recipients.append(QStringLiteral("recipient%1@customer-site.test").arg(i));
    // An address takes 29 or 30 characters, so two fit on a line (4 + 29 + 2 + 29 = 64 on the
    // first) and three do not.
    const QByteArray message = build_mime_message(QStringLiteral("s"), QStringLiteral("f@x.test"), recipients, {});
    for (const QByteArray& line : lines_of(message))
        EXPECT_LE(line.size(), 76);
    EXPECT_EQ(testing::parse_received_message(message).header("To"), recipients.join(QLatin1String(", ")).toLatin1());
}

struct RefusedHeaderCase
{
    const char* name;
    QString subject;
    QString sender;
    QString recipient;
    QString sentence;
};

// GoogleTest finds this through the namespace of the argument; without it a failure would print
// the raw bytes of the struct.
void PrintTo(const RefusedHeaderCase& c, std::ostream* out)
{
    *out << c.name;
}

class MimeMessageRefuses : public ::testing::TestWithParam<RefusedHeaderCase>
{
};

TEST_P(MimeMessageRefuses, BeforeAnythingIsSent)
{
    const RefusedHeaderCase& c = GetParam();
    try {
        build_mime_message(c.subject, c.sender, {c.recipient}, QStringLiteral("body"));
        FAIL() << "accepted";
    } catch (const SendFailure& failure) {
        EXPECT_EQ(failure.text(), c.sentence);
    }
}

// A line break would let the rest of a value start a header of its own: the first case would add a
// Bcc line. CR and LF are control characters too, but they must get the line break sentence, so
// that check has to win. A break at the very end is refused, not trimmed.
INSTANTIATE_TEST_SUITE_P(
    Headers, MimeMessageRefuses,
    ::testing::Values(
        RefusedHeaderCase{"line_feed_in_subject", QStringLiteral("Alert\nBcc: x@evil.test"), QStringLiteral("f@x.test"),
                          QStringLiteral("t@x.test"), QStringLiteral("The email subject cannot contain a line break.")},
        RefusedHeaderCase{"carriage_return_in_subject", QStringLiteral("Alert\r"), QStringLiteral("f@x.test"),
                          QStringLiteral("t@x.test"), QStringLiteral("The email subject cannot contain a line break.")},
        RefusedHeaderCase{"line_break_in_sender", QStringLiteral("s"), QStringLiteral("f@x.test\r\nRCPT TO:<e@x>"),
                          QStringLiteral("t@x.test"),
                          QStringLiteral("The sender email address cannot contain a line break.")},
        RefusedHeaderCase{"line_break_in_recipient", QStringLiteral("s"), QStringLiteral("f@x.test"),
                          QStringLiteral("t@x.test\n"),
                          QStringLiteral("The recipient email address cannot contain a line break.")},
        RefusedHeaderCase{"control_character_in_sender", QStringLiteral("s"), QStringLiteral("f\x01@x.test"),
                          QStringLiteral("t@x.test"),
                          QStringLiteral("The sender email address cannot contain a control character.")},
        RefusedHeaderCase{"non_ascii_recipient", QStringLiteral("s"), QStringLiteral("f@x.test"),
                          QStringLiteral("jörg@x.test"),
                          QStringLiteral("The recipient email address can only hold ASCII characters: jörg@x.test")}),
    [](const ::testing::TestParamInfo<RefusedHeaderCase>& info) { return std::string(info.param.name); });

TEST(SmtpDataBlock, StuffsEveryLineThatBeginsWithADot)
{
    // A line holding a single dot ends the SMTP data, so each line that begins with a dot gets one
    // more: "." becomes ".." and "..two" becomes "...two". The final dot line is the end mark and
    // is added unstuffed.
    EXPECT_EQ(smtp_data_block("Subject: x\r\n\r\n.\r\nok\r\n..two\r\n"),
              QByteArray("Subject: x\r\n\r\n..\r\nok\r\n...two\r\n.\r\n"));
}

} // namespace
} // namespace olvane
