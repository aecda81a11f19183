#pragma once

#include <QByteArray>
#include <QList>
#include <QSslCertificate>
#include <QString>
#include <QStringList>

namespace olvane {

enum class SmtpSecurity
{
    implicit_tls, // TLS from the first byte ("SSL")
    starttls,     // plain connection upgraded with STARTTLS before the login
    none,         // nothing encrypted, the login included
};

// Every connection attempt and every wait for the server is bounded by this.
constexpr int SMTP_WAIT_MILLISECONDS = 20'000;
// The whole dialogue, from connecting to the end of QUIT: a server that answers a byte at a time renews
// every single wait, and would otherwise hold its job, and one of the few sending slots, for hours.
constexpr int SMTP_SESSION_MILLISECONDS = 60'000;

struct SmtpSessionPlan
{
    QString server;
    quint16 port = 0;
    SmtpSecurity security = SmtpSecurity::starttls;
    QString user;
    QString password;
    QString sender;
    QStringList recipients;
    QByteArray message; // CR LF lines, not yet dot-stuffed
    QList<QSslCertificate> extra_ca_certificates;
    int session_deadline_ms = SMTP_SESSION_MILLISECONDS;
};

// Runs one blocking SMTP session on the calling thread: connect, greeting, EHLO, (STARTTLS, EHLO), AUTH,
// MAIL, RCPT per recipient, DATA, QUIT. Throws SendFailure with the failed step's description; the texts
// never contain the password or the AUTH commands sent.
void run_smtp_session(const SmtpSessionPlan& plan);

} // namespace olvane
