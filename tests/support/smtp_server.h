#pragma once

#include "tests/support/test_certificates.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include <utility>

namespace olvane::testing {

// A message as received, taken apart the way a mail reader would.
struct ReceivedMessage
{
    QByteArray raw;
    QList<std::pair<QByteArray, QByteArray>> headers; // in order, names as sent, values unfolded
    QString subject;                                  // encoded words decoded
    QByteArray transfer_encoding;
    QString body; // the transfer encoding undone, as UTF-8

    QByteArray header(const QByteArray& name) const;
};
ReceivedMessage parse_received_message(const QByteArray& raw);
// RFC 2047 "=?UTF-8?B?...?=" words of an unfolded header value decoded; other text kept.
QString decode_header_value(const QByteArray& value);

struct SmtpServerOptions
{
    enum class Tls
    {
        none,
        starttls,
        implicit,
    };
    Tls tls = Tls::none;
    CertificatePair certificate; // for the TLS modes; the localhost certificate when left empty
    bool offer_auth = true;
    QString mechanisms = QStringLiteral("LOGIN,PLAIN");
    QString user = QStringLiteral("alerts@olvane.test");
    QString password = QStringLiteral("Secr3t-App-Pass");
    bool echo_password = false; // a refused login quotes the password it got
    QString refuse_plain;       // the reply to AUTH PLAIN, although PLAIN is offered; empty: PLAIN works
    QString refuse_recipients;  // recipients holding this text get 550
    bool silent = false;        // accepts connections, never answers

    SmtpServerOptions& with_tls(Tls value) { return tls = value, *this; }
    SmtpServerOptions& with_certificate(CertificatePair value) { return certificate = std::move(value), *this; }
    SmtpServerOptions& without_auth() { return offer_auth = false, *this; }
    SmtpServerOptions& with_mechanisms(QString value) { return mechanisms = std::move(value), *this; }
    SmtpServerOptions& echoing_password() { return echo_password = true, *this; }
    SmtpServerOptions& refusing_plain(QString reply) { return refuse_plain = std::move(reply), *this; }
    SmtpServerOptions& refusing(QString value) { return refuse_recipients = std::move(value), *this; }
    SmtpServerOptions& answering_nothing() { return silent = true, *this; }
};

// Starts a server script under Debian's python3 (arguments begin with the script) and returns the port it
// printed as "PORT <n>"; 0 after a test failure when it did not start. Its standard error goes to log_file.
// It ends by itself when the test program ends.
quint16 start_server_process(QProcess& process, const QStringList& arguments, const QString& log_file);
// Ends the server.
void stop_server_process(QProcess& process);

// A real SMTP server process (aiosmtpd under Debian's python3) on 127.0.0.1 and a free port, recording what
// it received. Killed when the object goes, also when the test failed.
class SmtpServer
{
public:
    explicit SmtpServer(SmtpServerOptions options = {});
    ~SmtpServer();
    SmtpServer(const SmtpServer&) = delete;
    SmtpServer& operator=(const SmtpServer&) = delete;

    // 0 when the server did not start (the test has then failed already).
    quint16 port() const { return port_; }
    const SmtpServerOptions& options() const { return options_; }

    // One object per connection: "commands" (verbs, "AUTH PLAIN"), "auth" {mechanism, login, password,
    // success, encrypted}, "mail_from", "rcpt_tos", "refused", "messages" (base64 of the raw bytes).
    QJsonArray sessions() const;
    // The server names that TLS clients sent (SNI).
    QJsonArray sni_names() const;
    // The raw bytes of every message received, in order.
    QList<QByteArray> messages() const;

private:
    QJsonObject record() const;

    SmtpServerOptions options_;
    QTemporaryDir folder_;
    QProcess process_;
    quint16 port_ = 0;
};

} // namespace olvane::testing
