#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QSslCertificate>
#include <QString>
#include <QStringList>

#include <functional>

namespace olvane {

enum class SmtpSecurity
{
    implicit_tls, // TLS from the first byte ("SSL")
    starttls,     // plain connection upgraded with STARTTLS before the login
    none,         // nothing encrypted, the login included
};

// The host-name lookup, each connection attempt and each whole reply (every line of it, from the command
// or, for the greeting, from the connection) is bounded by this; the session as a whole is not, so a slow
// but honest server gets through while one that drips a reply a byte at a time is let go.
constexpr int SMTP_WAIT_MILLISECONDS = 20'000;

// The addresses of a host name, or the reason there are none. Blocks until the resolver answers.
struct HostLookupResult
{
    QList<QHostAddress> addresses;
    QString error;
};
using HostLookup = std::function<HostLookupResult(const QString& host_name)>;
// The system's resolver.
HostLookupResult look_up_host(const QString& host_name);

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
    int wait_ms = SMTP_WAIT_MILLISECONDS;
    HostLookup host_lookup{}; // empty: look_up_host
};

// Runs one blocking SMTP session on the calling thread: connect, greeting, EHLO, (STARTTLS, EHLO), AUTH,
// MAIL, RCPT per recipient, DATA, QUIT. Throws SendFailure with the failed step's description; the texts
// never contain the password or the AUTH commands sent.
void run_smtp_session(const SmtpSessionPlan& plan);

} // namespace olvane
