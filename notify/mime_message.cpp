/*
 * Turns a subject, addresses and a body into the bytes of an e-mail, and frames such a message for
 * the SMTP DATA command. build_mime_message first checks its input and throws before any byte is
 * built, then writes the headers and the body in base64. Header text stays readable when it is
 * printable ASCII and is otherwise cut into encoded words. smtp_data_block is a separate last step
 * on the finished message, as its extra dots belong to the transfer and not to the message.
 */
#include "notify/mime_message.h"

#include "notify/smtp_delivery.h"

namespace olvane {

namespace {

constexpr qsizetype MAX_HEADER_LINE = 76;
// "=?UTF-8?B?" + 52 base64 characters + "?=" after "Subject: " stays within 76 columns.
constexpr qsizetype ENCODED_WORD_BYTES = 39;
// A multiple of 4, so each full line is whole base64 groups: 76 characters carry 57 bytes.
constexpr qsizetype BASE64_LINE = 76;

bool has_line_break(const QString& text)
{
    return text.contains(QLatin1Char('\r')) || text.contains(QLatin1Char('\n'));
}

bool has_control_character(const QString& text)
{
    for (const QChar c : text) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            return true;
    }
    return false;
}

bool is_ascii(const QString& text)
{
    for (const QChar c : text) {
        if (c.unicode() > 0x7f)
            return false;
    }
    return true;
}

bool is_printable_ascii(const QString& text)
{
    for (const QChar c : text) {
        if (c.unicode() < 0x20 || c.unicode() > 0x7e)
            return false;
    }
    return true;
}

void check_address(const QString& address, const QString& what)
{
    if (has_line_break(address))
        throw SendFailure(QStringLiteral("The %1 cannot contain a line break.").arg(what));
    if (has_control_character(address))
        throw SendFailure(QStringLiteral("The %1 cannot contain a control character.").arg(what));
    // Addresses are later written with toLatin1 and no encoding, so anything beyond ASCII has to
    // stop here.
    if (!is_ascii(address))
        throw SendFailure(QStringLiteral("The %1 can only hold ASCII characters: %2").arg(what, address));
}

// Splits UTF-8 into pieces of at most `limit` bytes without cutting a character.
QList<QByteArray> split_utf8(const QByteArray& utf8, qsizetype limit)
{
    QList<QByteArray> pieces;
    qsizetype start = 0;
    while (start < utf8.size()) {
        qsizetype end = std::min(start + limit, utf8.size());
        // Step back over continuation bytes (10xxxxxx) so the cut falls before a lead byte.
        while (end < utf8.size() && end > start && (static_cast<unsigned char>(utf8[end]) & 0xC0) == 0x80)
            --end;
        // Stepping back found no lead byte, so the cut is made at the limit after all; otherwise
        // start would not advance and the loop would not end.
        if (end == start)
            end = std::min(start + limit, utf8.size());
        pieces.append(utf8.mid(start, end - start));
        start = end;
    }
    return pieces;
}

// Folds at blanks so that lines stay within 76 columns where the words allow it.
QByteArray fold_words(const QByteArray& name, const QByteArray& text)
{
    QByteArray out = name + ':';
    qsizetype line_length = out.size();
    const QList<QByteArray> words = text.split(' ');
    bool first = true;
    for (const QByteArray& word : words) {
        // After 70 columns a word of 5 letters makes 76 and stays, one of 6 makes 77 and moves to
        // the next line. The first word stays beside the header name. An empty word stands for a
        // doubled blank and causes no fold, so no line of blanks alone arises.
        if (!first && !word.isEmpty() && line_length + 1 + word.size() > MAX_HEADER_LINE) {
            out += "\r\n";
            line_length = 0;
        }
        // The blank written before the word also marks a folded line as a continuation of the
        // header.
        out += ' ' + word;
        line_length += 1 + word.size();
        first = false;
    }
    return out;
}

QByteArray normalised_body(const QString& body)
{
    QByteArray utf8 = body.toUtf8();
    // The order matters: all line ends become a single LF before LF becomes CR LF, or an existing
    // CR LF would turn into CR CR LF. "a\rb" becomes "a\r\nb\r\n", and an empty body becomes one
    // line end.
    utf8.replace("\r\n", "\n");
    utf8.replace('\r', '\n');
    utf8.replace("\n", "\r\n");
    if (!utf8.endsWith("\r\n"))
        utf8 += "\r\n";
    return utf8;
}

} // namespace

QByteArray encode_unstructured_header(const QByteArray& name, const QString& text)
{
    // Plain text holding "=?" is encoded as well, since a mail reader could take it for an encoded
    // word.
    const bool plain = is_printable_ascii(text) && !text.contains(QLatin1String("=?"));
    if (plain) {
        QByteArray folded = fold_words(name, text.toLatin1());
        // RFC 5322 allows 998 characters on a line; beyond that only encoded words can fold.
        bool fits = true;
        for (const QByteArray& line : folded.split('\n'))
            fits = fits && line.size() <= 998;
        if (fits)
            return folded;
    }
    QByteArray out = name + ':';
    const QList<QByteArray> pieces = split_utf8(text.toUtf8(), ENCODED_WORD_BYTES);
    for (qsizetype i = 0; i < pieces.size(); ++i) {
        if (i > 0)
            out += "\r\n";
        // Each encoded word after the first gets a line of its own. Readers drop the white space
        // between neighbouring encoded words, so the pieces join again without a gap.
        out += " =?UTF-8?B?" + pieces[i].toBase64() + "?=";
    }
    return out;
}

QByteArray build_mime_message(const QString& subject, const QString& sender, const QStringList& recipients,
                              const QString& body)
{
    if (has_line_break(subject))
        throw SendFailure(QStringLiteral("The email subject cannot contain a line break."));
    // Addresses go into the headers as they are, where a line break would start a new header.
    check_address(sender, QStringLiteral("sender email address"));
    for (const QString& recipient : recipients)
        check_address(recipient, QStringLiteral("recipient email address"));

    QByteArray message;
    message += encode_unstructured_header("Subject", subject) + "\r\n";
    message += "From: " + sender.toLatin1() + "\r\n";
    message += fold_words("To", recipients.join(QLatin1String(", ")).toLatin1()) + "\r\n";
    message += "MIME-Version: 1.0\r\n";
    message += "Content-Type: text/plain; charset=\"utf-8\"\r\n";
    message += "Content-Transfer-Encoding: base64\r\n";
    message += "\r\n";
    const QByteArray encoded = normalised_body(body).toBase64();
    for (qsizetype i = 0; i < encoded.size(); i += BASE64_LINE)
        message += encoded.mid(i, BASE64_LINE) + "\r\n";
    return message;
}

QByteArray smtp_data_block(const QByteArray& message)
{
    QByteArray out;
    out.reserve(message.size() + message.size() / 64 + 8);
    qsizetype start = 0;
    while (start < message.size()) {
        // A last line without CR LF runs to the end of the message.
        qsizetype end = message.indexOf("\r\n", start);
        end = end < 0 ? message.size() : end + 2;
        // The receiver removes this dot again; without it a line holding a single "." would end
        // the message early.
        if (message[start] == '.')
            out += '.';
        out += QByteArrayView(message.constData() + start, end - start);
        start = end;
    }
    // The closing dot must stand on a line of its own.
    if (!out.endsWith("\r\n"))
        out += "\r\n";
    out += ".\r\n";
    return out;
}

} // namespace olvane
