/*
 * Starts Python SMTP server processes for tests and turns what they recorded into Qt types.
 * SmtpServer translates its options into script arguments, and start_server_process launches the
 * script and polls a file until the port appears there. The accessors read the JSON record again
 * on each call, so they follow the server's progress. A raw message from messages() can be given
 * to parse_received_message, which splits off the headers and decodes subject and body.
 */
#include "tests/support/smtp_server.h"

#include "tests/support/host_program.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QThread>

#include <gtest/gtest.h>

namespace olvane::testing {

namespace {

// Debian's interpreter, which has python3-aiosmtpd; the first python3 on PATH may be another one.
constexpr const char* PYTHON = "/usr/bin/python3";
// Dynamic property on the QProcess that carries the lifeline path from start_server_process to
// stop_server_process.
constexpr const char* LIFELINE = "olvane_lifeline";

} // namespace

// The first match wins when a header is repeated; an absent header and an empty one both give
// empty bytes.
QByteArray ReceivedMessage::header(const QByteArray& name) const
{
    for (const auto& [key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    }
    return {};
}

QString decode_header_value(const QByteArray& value)
{
    // The last group swallows whitespace only when another "=?" follows, because blanks between
    // adjacent encoded words are not part of the text.
    static const QRegularExpression word(QStringLiteral("=\\?UTF-8\\?B\\?([A-Za-z0-9+/=]*)\\?=(\\s+(?==\\?))?"),
                                         QRegularExpression::CaseInsensitiveOption);
    const QString text = QString::fromLatin1(value);
    // Bytes are joined first and decoded as UTF-8 once at the end, so a character split across two
    // words comes out whole. For "Re: =?UTF-8?B?w6k=?= ok" the loop adds "Re: " and the bytes C3
    // A9, the tail adds " ok", and the result is "Re: é ok".
    QByteArray decoded;
    qsizetype last = 0;
    for (const QRegularExpressionMatch& match : word.globalMatch(text)) {
        decoded += text.mid(last, match.capturedStart() - last).toUtf8();
        decoded += QByteArray::fromBase64(match.captured(1).toLatin1());
        last = match.capturedEnd();
    }
    decoded += text.mid(last).toUtf8();
    return QString::fromUtf8(decoded);
}

ReceivedMessage parse_received_message(const QByteArray& raw)
{
    ReceivedMessage message;
    message.raw = raw;
    // The first empty line ends the headers, and the 4 below skips its two CRLF pairs. Without
    // one, the whole input counts as headers and the body is empty.
    const qsizetype split = raw.indexOf("\r\n\r\n");
    const QByteArray head = split < 0 ? raw : raw.left(split);
    const QByteArray body = split < 0 ? QByteArray() : raw.mid(split + 4);
    for (const QByteArray& line : head.split('\n')) {
        const QByteArray clean = line.endsWith('\r') ? line.chopped(1) : line;
        // A line that starts with a blank continues the previous value and keeps that blank:
        // "Subject: a" followed by " b" gives "a b". Lines without a colon, or with nothing before
        // it, are dropped.
        if (!clean.isEmpty() && (clean[0] == ' ' || clean[0] == '\t') && !message.headers.isEmpty())
            message.headers.last().second += clean;
        else if (const qsizetype colon = clean.indexOf(':'); colon > 0)
            message.headers.append({clean.left(colon), clean.mid(colon + 1).trimmed()});
    }
    message.subject = decode_header_value(message.header("Subject"));
    message.transfer_encoding = message.header("Content-Transfer-Encoding").toLower();
    // Only base64 is undone; a body in any other encoding is taken as UTF-8 as it stands.
    message.body = QString::fromUtf8(message.transfer_encoding == "base64" ? QByteArray::fromBase64(body) : body);
    return message;
}

SmtpServer::SmtpServer(SmtpServerOptions options) : options_(std::move(options))
{
    QStringList arguments = {QStringLiteral(OLVANE_TEST_SUPPORT_DIR "/smtp_server.py"), QStringLiteral("--record"),
                             folder_.filePath(QStringLiteral("record.json"))};
    if (options_.tls != SmtpServerOptions::Tls::none) {
        // The default is stored in options_, so options() reports the certificate really used.
        if (options_.certificate.certificate.isEmpty())
            options_.certificate = test_certificates().localhost;
        arguments << QStringLiteral("--tls")
                  << (options_.tls == SmtpServerOptions::Tls::starttls ? QStringLiteral("starttls")
                                                                       : QStringLiteral("implicit"))
                  << QStringLiteral("--cert") << options_.certificate.certificate << QStringLiteral("--key")
                  << options_.certificate.key;
    }
    if (!options_.offer_auth)
        arguments << QStringLiteral("--no-auth");
    arguments << QStringLiteral("--mechanisms") << options_.mechanisms << QStringLiteral("--user") << options_.user
              << QStringLiteral("--password") << options_.password;
    if (options_.echo_password)
        arguments << QStringLiteral("--echo-password");
    if (!options_.refuse_plain.isEmpty())
        arguments << QStringLiteral("--refuse-plain") << options_.refuse_plain;
    if (!options_.refuse_recipients.isEmpty())
        arguments << QStringLiteral("--refuse-rcpt") << options_.refuse_recipients;
    if (options_.silent)
        arguments << QStringLiteral("--silent");

    port_ = start_server_process(process_, arguments, folder_.filePath(QStringLiteral("server.log")));
}

SmtpServer::~SmtpServer()
{
    stop_server_process(process_);
}

quint16 start_server_process(QProcess& process, const QStringList& arguments, const QString& log_file)
{
    // Files, not pipes and signals: under Wine nothing else reaches the Linux process.
    const QString port_file_name = log_file + QStringLiteral(".port");
    // Port file and lifeline are named after the log, so servers running at the same time need
    // different log files.
    const QString lifeline = log_file + QStringLiteral(".lifeline");
    // Created before the start, so that the file is there when the script gets its path;
    // stop_server_process removes it.
    QFile(lifeline).open(QIODevice::WriteOnly);
    process.setProperty(LIFELINE, lifeline);
    process.setStandardErrorFile(log_file); // what goes wrong before the server takes its own
    start_host_program(process, QString::fromLatin1(PYTHON),
                       arguments + QStringList{QStringLiteral("--stdout"), port_file_name, QStringLiteral("--stderr"),
                                               log_file, QStringLiteral("--lifeline"), lifeline});
    if (!process.waitForStarted(10'000)) {
        ADD_FAILURE() << "SMTP server did not start: " << process.errorString().toStdString();
        return 0;
    }
    QFile port_file(port_file_name);
    QByteArray output;
    const auto read_more = [&] {
        // The file may not exist yet, so each round tries to open it again. Only a newline proves
        // the line complete: "PORT 25" could be the first half of "PORT 2525".
        if (port_file.isOpen() || port_file.open(QIODevice::ReadOnly))
            output += port_file.readAll();
        return output.contains('\n');
    };
    const QDeadlineTimer deadline(20'000);
    while (!read_more() && !deadline.hasExpired()) {
        // The wait doubles as the pause between polls. If the process has ended, one last read
        // picks up what it wrote just before.
        if (process.waitForFinished(10)) {
            read_more();
            break;
        }
#ifdef _WIN32
        QThread::msleep(10); // the wait returns at once under Wine
#endif
    }
    quint16 port = 0;
    // "PORT 2525" loses its first 5 characters and the line end, leaving 2525. Text that is not a
    // number gives 0 and so reports the failure below.
    if (output.startsWith("PORT "))
        port = static_cast<quint16>(output.mid(5).trimmed().toUInt());
    if (port == 0) {
        QFile log(log_file);
        log.open(QIODevice::ReadOnly);
        ADD_FAILURE() << "SMTP server gave no port: " << output.toStdString() << log.readAll().toStdString();
    }
    return port;
}

void stop_server_process(QProcess& process)
{
    // Ends the server also where it cannot be killed (under Wine).
    QFile::remove(process.property(LIFELINE).toString());
    // Waits for the end, at most 5 seconds, so the process does not go on using a folder its owner
    // is about to remove.
    if (process.state() != QProcess::NotRunning) {
        process.kill();
        process.waitForFinished(5'000);
    }
}

QJsonObject SmtpServer::record() const
{
    QFile file(folder_.filePath(QStringLiteral("record.json")));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QJsonDocument::fromJson(file.readAll()).object();
}

QJsonArray SmtpServer::sessions() const
{
    return record().value(QLatin1String("sessions")).toArray();
}

QJsonArray SmtpServer::sni_names() const
{
    return record().value(QLatin1String("sni")).toArray();
}

// Flattens the sessions into one list, in session order and then message order.
QList<QByteArray> SmtpServer::messages() const
{
    QList<QByteArray> all;
    for (const QJsonValue& session : sessions()) {
        for (const QJsonValue& message : session.toObject().value(QLatin1String("messages")).toArray())
            all.append(QByteArray::fromBase64(message.toString().toLatin1()));
    }
    return all;
}

} // namespace olvane::testing
