/*
 * Cuts single SMTP replies out of the bytes received so far and turns their text into something
 * that can be shown to the operator. The caller appends what arrives to one buffer and calls
 * take_smtp_reply again until it yields a reply; nothing is remembered between calls besides that
 * buffer. Bytes that cannot form a reply end in a SendFailure, raised through one helper so that
 * the wording stays uniform.
 */
#include "notify/smtp_reply.h"

#include "notify/smtp_delivery.h"

namespace olvane {

namespace {

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// The server's bytes made safe to show: invalid UTF-8 replaced, control characters turned into blanks.
QString printable_text(QByteArrayView bytes)
{
    QString text = QString::fromUtf8(bytes);
    for (QChar& c : text) {
        if (c.category() == QChar::Other_Control)
            c = QLatin1Char(' ');
    }
    return text.trimmed();
}

[[noreturn]] void malformed(const QString& why)
{
    throw SendFailure(QStringLiteral("The server sent a reply that is not valid SMTP (%1).").arg(why));
}

} // namespace

QString SmtpReply::describe() const
{
    const QString body = text();
    return body.isEmpty() ? QString::number(code) : QStringLiteral("%1 %2").arg(code).arg(body);
}

std::optional<SmtpReply> take_smtp_reply(QByteArray& buffer)
{
    SmtpReply reply;
    qsizetype position = 0;
    while (true) {
        const qsizetype line_end = buffer.indexOf('\n', position);
        if (line_end < 0) {
            // A CR at the end may be the first half of the line's CR LF; it is not part of the line.
            const qsizetype partial = buffer.size() - position - (buffer.endsWith('\r') ? 1 : 0);
            if (partial > MAX_SMTP_REPLY_LINE)
                malformed(QStringLiteral("a line is too long"));
            if (buffer.size() > MAX_SMTP_REPLY_SIZE)
                malformed(QStringLiteral("the reply is too long"));
            // The buffer is left whole, so the next call parses the reply again from its first
            // line.
            return std::nullopt;
        }
        QByteArrayView line(buffer.constData() + position, line_end - position);
        if (line.endsWith('\r'))
            line.chop(1);
        if (line.size() > MAX_SMTP_REPLY_LINE)
            malformed(QStringLiteral("a line is too long"));
        // Line ends count towards the limit; bytes that follow this reply do not.
        if (line_end + 1 > MAX_SMTP_REPLY_SIZE)
            malformed(QStringLiteral("the reply is too long"));
        position = line_end + 1;

        if (line.size() < 3 || !is_digit(line[0]) || !is_digit(line[1]) || !is_digit(line[2]) ||
            (line.size() > 3 && line[3] != ' ' && line[3] != '-'))
            malformed(QStringLiteral("a line does not begin with a three-digit code"));
        const int code = (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
        if (code < 200 || code > 599)
            malformed(QStringLiteral("reply code %1 is out of range").arg(code));
        if (!reply.lines.isEmpty() && code != reply.code)
            malformed(QStringLiteral("the lines of one reply carry different codes"));
        reply.code = code;
        // A line without text still adds an empty entry, so the indexes match the server's lines;
        // ehlo() relies on this to skip the first.
        reply.lines.append(line.size() > 4 ? printable_text(line.sliced(4)) : QString());

        const bool last = line.size() == 3 || line[3] == ' ';
        if (last) {
            // With "250-a", "250 b" and "220 c" buffered, the first two lines go and "220 c" stays
            // for the next call.
            buffer.remove(0, position);
            return reply;
        }
    }
}

} // namespace olvane
