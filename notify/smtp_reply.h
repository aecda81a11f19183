#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <optional>

namespace olvane {

// One complete server reply: the three-digit code and the text of each line, code and separator removed.
struct SmtpReply
{
    int code = 0;
    QStringList lines;

    // The lines joined by a blank, for failure texts.
    QString text() const { return lines.join(QLatin1Char(' ')); }
    // "{code} {text}", as the operator sees a refused command.
    QString describe() const;
};

// A reply line longer than this fails the reply; RFC 5321 asks for 512, some servers send more.
constexpr qsizetype MAX_SMTP_REPLY_LINE = 2048;
// The whole of one (multi-line) reply; an EHLO reply is a few hundred bytes.
constexpr qsizetype MAX_SMTP_REPLY_SIZE = 64 * 1024;

// Takes one complete reply from the front of `buffer` and removes its bytes. Returns nothing while the
// reply is incomplete (read more and call again). Throws SendFailure for bytes that cannot be a reply:
// a line that is not "ddd", "ddd text" or "ddd-text", lines of one reply with different codes, or a line or
// reply beyond the limits above. Pure function of its input, so it can be fed arbitrary server bytes.
std::optional<SmtpReply> take_smtp_reply(QByteArray& buffer);

} // namespace olvane
