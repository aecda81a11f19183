#pragma once

#include <QJsonArray>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

namespace olvane::testing {

// An SMTP server process that breaks its sessions on purpose (smtp_fault_server.py), on 127.0.0.1 and a
// free port. The TLS modes use the localhost certificate of the test CA. Killed when the object goes.
class SmtpFaultServer
{
public:
    enum class Mode
    {
        drop_in_data,            // closes after reading part of the message
        reset_tls,               // implicit TLS; resets the TCP connection after EHLO
        starttls_then_garbage,   // agrees to STARTTLS, then answers the handshake with plain text
        starttls_then_close,     // agrees to STARTTLS, then closes
        starttls_with_injection, // sends plain bytes together with its agreement to STARTTLS
        slow_drip,               // a whole session, every reply line in two pieces with a pause between
        slow_replies,            // a whole session, each reply whole `delay` (or 0.55 x `delay`) after its command
        drip_greeting,           // a greeting that never ends, one byte per delay, until the client hangs up
        refuse_first,            // the first session gets a 421 greeting; later ones are whole
    };

    explicit SmtpFaultServer(Mode mode, double delay_seconds = 0.5);
    ~SmtpFaultServer();
    SmtpFaultServer(const SmtpFaultServer&) = delete;
    SmtpFaultServer& operator=(const SmtpFaultServer&) = delete;

    // 0 when the server did not start (the test has then failed already).
    quint16 port() const { return port_; }
    // One object per connection: "commands" (verbs, AUTH with its mechanism), "tls" (handshake done),
    // "data_bytes" (message bytes read, or greeting bytes dripped), "message_complete", "fault" (what the
    // server did, or null), "hung_up_after" (drip_greeting: seconds until the client was gone).
    QJsonArray sessions() const;

private:
    QTemporaryDir folder_;
    QProcess process_;
    quint16 port_ = 0;
};

} // namespace olvane::testing
