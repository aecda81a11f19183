#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace olvane {

// The whole plain-text message as sent after DATA: headers Subject, From, To and the MIME headers, a blank
// line, then the body as UTF-8 in base64 (safe for any line length and any character). CR LF line ends.
// Throws SendFailure when the subject, the sender or a recipient holds a line break or another control
// character, or an address holds characters beyond ASCII (no SMTPUTF8), before anything is sent.
QByteArray build_mime_message(const QString& subject, const QString& sender, const QStringList& recipients,
                              const QString& body);

// The unstructured header "Name: text", folded to lines of at most 76 characters; text beyond printable
// ASCII becomes RFC 2047 encoded words (UTF-8, B encoding), each holding whole characters.
QByteArray encode_unstructured_header(const QByteArray& name, const QString& text);

// The message as the DATA command carries it: every line that begins with "." gets another "."
// (RFC 5321 4.5.2), then the closing ".". Expects CR LF line ends and a final CR LF.
QByteArray smtp_data_block(const QByteArray& message);

} // namespace olvane
