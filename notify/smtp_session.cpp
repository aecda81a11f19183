#include "notify/smtp_session.h"

#include "base/background_thread.h"
#include "notify/mime_message.h"
#include "notify/smtp_delivery.h"
#include "notify/smtp_reply.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>

#include <QDeadlineTimer>
#include <QHostAddress>
#include <QHostInfo>
#include <QRegularExpression>
#include <QSslConfiguration>
#include <QSslSocket>

namespace olvane {

namespace {

// The resolver's answer, handed from the lookup thread to the session that may have stopped waiting.
struct PendingLookup
{
    std::mutex mutex;
    std::condition_variable done;
    std::optional<HostLookupResult> result;
};

// One connection to the server. Every step throws SendFailure; `broken_` records that the transport itself
// failed, so that no QUIT is attempted on it. The lookup, the connection and each whole reply have a bound
// of their own; nothing bounds the session as a whole.
class SmtpConnection
{
public:
    explicit SmtpConnection(const SmtpSessionPlan& plan) : plan_(plan), wait_ms_(std::max(1, plan.wait_ms)) {}
    SmtpConnection(const SmtpConnection&) = delete;
    SmtpConnection& operator=(const SmtpConnection&) = delete;

    // The clean-up depends on how far the session got: open() deals with its own failures, a
    // failed greeting drops the connection without QUIT, and from EHLO on quit() closes it on
    // success and failure alike.
    void run()
    {
        open();
        try {
            greeting();
        } catch (...) {
            socket_.abort();
            throw;
        }
        try {
            converse();
        } catch (...) {
            // quit() swallows its own SendFailure, so the rethrow below still passes on the
            // failure that ended the conversation.
            quit();
            throw;
        }
        quit();
    }

private:
    void open()
    {
        if (plan_.security != SmtpSecurity::none && !QSslSocket::supportsSsl())
            throw SendFailure(QStringLiteral("Encrypted connections are not available on this system."));
        const QList<QHostAddress> addresses = server_addresses();
        const QSslConfiguration tls = tls_configuration();
        // One attempt over the server's addresses in turn, as the socket itself would make it.
        const QDeadlineTimer attempt(wait_ms_, Qt::PreciseTimer);
        QString why;
        for (const QHostAddress& address : addresses) {
            socket_.setSslConfiguration(tls);
            socket_.setPeerVerifyName(plan_.server);
            socket_.connectToHost(address, plan_.port);
            if (socket_.waitForConnected(int(std::max<qint64>(1, attempt.remainingTime())))) {
                // Implicit TLS: the handshake before any SMTP byte, under the name configured, not the address.
                if (plan_.security == SmtpSecurity::implicit_tls) {
                    socket_.startClientEncryption();
                    wait_for_encryption();
                }
                return;
            }
            const bool timed_out = socket_.error() == QAbstractSocket::SocketTimeoutError;
            why = timed_out ? QStringLiteral("no answer within %1 seconds").arg(seconds()) : socket_.errorString();
            socket_.abort();
            if (timed_out || attempt.hasExpired())
                break;
        }
        fail_connection(why);
    }

    [[noreturn]] void fail_connection(const QString& why) const
    {
        throw SendFailure(
            QStringLiteral("Could not connect to %1 on port %2: %3").arg(plan_.server).arg(plan_.port).arg(why));
    }

    // The resolver may never answer (a dead DNS server): it runs on a thread of its own, which is left to
    // finish by itself once the bound has passed, so neither the job nor its send slot waits for it.
    QList<QHostAddress> server_addresses() const
    {
        QHostAddress literal;
        if (literal.setAddress(plan_.server))
            return {literal};
        auto pending = std::make_shared<PendingLookup>();
        HostLookup lookup = plan_.host_lookup ? plan_.host_lookup : HostLookup(look_up_host);
        try {
            start_background_thread("smtp_lookup", [pending, lookup = std::move(lookup), name = plan_.server] {
                HostLookupResult result;
                try {
                    result = lookup(name);
                } catch (const std::exception& error) {
                    result = {{}, QString::fromUtf8(error.what())};
                } catch (...) {
                    result = {{}, QStringLiteral("the host name lookup failed")};
                }
                std::lock_guard lock(pending->mutex);
                pending->result = std::move(result);
                pending->done.notify_all();
            });
        } catch (const std::exception& error) {
            fail_connection(QString::fromUtf8(error.what()));
        }
        std::unique_lock lock(pending->mutex);
        if (!pending->done.wait_for(lock, std::chrono::milliseconds(wait_ms_),
                                    [&] { return pending->result.has_value(); }))
            fail_connection(QStringLiteral("the host name lookup got no answer within %1 seconds").arg(seconds()));
        if (pending->result->addresses.isEmpty())
            fail_connection(pending->result->error.isEmpty() ? QStringLiteral("Host not found")
                                                             : pending->result->error);
        return pending->result->addresses;
    }

    QSslConfiguration tls_configuration() const
    {
        QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
        if (!plan_.extra_ca_certificates.isEmpty()) {
            // Setting a list ends Qt's on-demand loading of the system store, so the system list goes in too.
            QList<QSslCertificate> authorities = QSslConfiguration::systemCaCertificates();
            authorities += configuration.caCertificates();
            authorities += plan_.extra_ca_certificates;
            configuration.setCaCertificates(authorities);
        }
        configuration.setPeerVerifyMode(QSslSocket::VerifyPeer);
        return configuration;
    }

    void wait_for_encryption()
    {
        if (socket_.waitForEncrypted(wait_ms_))
            return;
        broken_ = true;
        QStringList reasons;
        for (const QSslError& error : socket_.sslHandshakeErrors())
            reasons.append(error.errorString());
        if (reasons.isEmpty())
            reasons.append(socket_.error() == QAbstractSocket::SocketTimeoutError
                               ? QStringLiteral("no answer within %1 seconds").arg(seconds())
                               : socket_.errorString());
        socket_.abort();
        throw SendFailure(QStringLiteral("The secure connection to %1 failed: %2")
                              .arg(plan_.server, reasons.join(QLatin1String("; "))));
    }

    void greeting()
    {
        const SmtpReply reply = read_reply(reply_deadline());
        if (reply.code != 220)
            throw SendFailure(QStringLiteral("The server refused the session: %1").arg(reply.describe()));
    }

    // EHLO is repeated after STARTTLS because what the server announced in plain text no longer
    // counts once the connection is encrypted, and a server may offer AUTH only then. Login comes
    // before the sender and recipients, since servers commonly refuse those from a client that has
    // not logged in.
    void converse()
    {
        ehlo();
        if (plan_.security == SmtpSecurity::starttls) {
            starttls();
            ehlo();
        }
        login();
        transfer();
    }

    // A refused EHLO leaves the extensions unknown; the STARTTLS or AUTH step then fails.
    void ehlo()
    {
        // Cleared before the command, so a refused second EHLO cannot leave the announcements of
        // the first one in force.
        extensions_.clear();
        const SmtpReply reply = command("EHLO " + ehlo_name());
        if (reply.code != 250)
            return;
        // The first line is the server's greeting, not an extension. "250-host", "250-STARTTLS",
        // "250 AUTH PLAIN LOGIN" leaves "STARTTLS" and "AUTH PLAIN LOGIN".
        for (qsizetype i = 1; i < reply.lines.size(); ++i)
            extensions_.append(reply.lines[i]);
    }

    // RFC 5321 4.1.3: an address literal names this computer without relying on DNS.
    QByteArray ehlo_name() const
    {
        const QHostAddress local = socket_.localAddress();
        if (local.protocol() == QAbstractSocket::IPv4Protocol)
            return '[' + local.toString().toLatin1() + ']';
        if (local.protocol() == QAbstractSocket::IPv6Protocol)
            return "[IPv6:" + local.toString().toLatin1() + ']';
        return "localhost";
    }

    // The words after an extension keyword, or nothing when the server does not announce it.
    std::optional<QStringList> extension(const QString& keyword) const
    {
        for (const QString& line : extensions_) {
            // Splitting at "=" as well makes "AUTH=LOGIN" and "AUTH LOGIN" both yield "LOGIN". The
            // first matching line decides. A keyword without words, such as "STARTTLS", gives an
            // empty list, which still counts as announced.
            QStringList words = line.split(QRegularExpression(QStringLiteral("[ =]")), Qt::SkipEmptyParts);
            if (!words.isEmpty() && words.first().compare(keyword, Qt::CaseInsensitive) == 0) {
                words.removeFirst();
                return words;
            }
        }
        return std::nullopt;
    }

    void starttls()
    {
        // There is no fall-back to plain text: the session ends here, before the login is sent.
        if (!extension(QStringLiteral("STARTTLS")))
            throw SendFailure(
                QStringLiteral("The server does not offer STARTTLS, so the connection cannot be encrypted."));
        const SmtpReply reply = command("STARTTLS");
        if (reply.code != 220)
            throw SendFailure(QStringLiteral("The server refused STARTTLS: %1").arg(reply.describe()));
        // Bytes sent before the handshake could be injected by anyone on the path (RFC 3207 6).
        if (!buffer_.isEmpty() || socket_.bytesAvailable() > 0) {
            broken_ = true;
            throw SendFailure(QStringLiteral("The server sent unexpected data after agreeing to STARTTLS."));
        }
        // From here on the same socket calls carry encrypted data, so command() and read_reply()
        // work unchanged.
        socket_.startClientEncryption();
        wait_for_encryption();
    }

    // Prefers PLAIN, which needs one exchange, over LOGIN, which needs three. Returns only after a
    // 235; any other outcome throws.
    void login()
    {
        const std::optional<QStringList> offered = extension(QStringLiteral("AUTH"));
        if (!offered)
            throw SendFailure(QStringLiteral("The server does not offer a login (AUTH); this program always logs in."));
        QStringList mechanisms;
        // Mechanism names are compared in upper case below, so "plain" in the server's list
        // matches too.
        for (const QString& name : *offered)
            mechanisms.append(name.toUpper());
        const bool login_offered = mechanisms.contains(QLatin1String("LOGIN"));
        if (mechanisms.contains(QLatin1String("PLAIN"))) {
            const SmtpReply plain = login_plain();
            if (plain.code == 235)
                return;
            // A refused mechanism is not a wrong password: where LOGIN is offered too, it gets its turn, unless
            // the server has judged the credentials themselves (535, RFC 4954 section 6).
            if (!login_offered || plain.code == 535)
                throw SendFailure(QStringLiteral("The server refused the login: %1").arg(plain.describe()));
            try {
                login_login();
            } catch (const SendFailure& failure) {
                // Both refusals go into the text, since the one for LOGIN alone would hide why
                // PLAIN was not accepted.
                throw SendFailure(
                    QStringLiteral("%1 (PLAIN was refused first: %2)").arg(failure.text(), plain.describe()));
            }
        } else if (login_offered) {
            login_login();
        } else {
            throw SendFailure(
                QStringLiteral("The server offers no login method that this program supports "
                               "(offered: %1).")
                    .arg(mechanisms.isEmpty() ? QStringLiteral("none") : mechanisms.join(QLatin1Char(' '))));
        }
    }

    // RFC 4616: authorisation identity empty, then user and password, sent with the command.
    SmtpReply login_plain()
    {
        // The leading zero byte is built with a count because a "\0" literal would give an empty
        // array. User "u" and password "pw" become the bytes 0, u, 0, p, w, or "AHUAcHc=" in
        // Base64.
        const QByteArray credentials = QByteArray(1, '\0') + plan_.user.toUtf8() + '\0' + plan_.password.toUtf8();
        SmtpReply reply = command("AUTH PLAIN " + credentials.toBase64());
        if (reply.code != 334)
            return reply;
        // A challenge although the response went with the command: cancel the exchange (RFC 4954 section 4).
        command("*");
        // This is still the 334, not the answer to "*". As it is neither 235 nor 535, login() goes
        // on to LOGIN where that is offered.
        return reply;
    }

    // The prompts' wording is not looked at; the order is fixed as user, then password. Each value
    // is sent only after a 334, so a refused "AUTH LOGIN" ends the exchange before either leaves.
    void login_login()
    {
        expect_login(command("AUTH LOGIN"), 334);
        expect_login(command(plan_.user.toUtf8().toBase64()), 334);
        expect_login(command(plan_.password.toUtf8().toBase64()), 235);
    }

    static void expect_login(const SmtpReply& reply, int code)
    {
        if (reply.code != code)
            throw SendFailure(QStringLiteral("The server refused the login: %1").arg(reply.describe()));
    }

    void transfer()
    {
        const SmtpReply mail = command("MAIL FROM:<" + plan_.sender.toLatin1() + '>');
        if (mail.code != 250)
            throw SendFailure(QStringLiteral("The server refused the sender address: %1").arg(mail.describe()));

        // Refused recipients are skipped; the message goes to those accepted.
        int accepted = 0;
        SmtpReply last_refusal;
        for (const QString& recipient : plan_.recipients) {
            const SmtpReply reply = command("RCPT TO:<" + recipient.toLatin1() + '>');
            if (reply.code == 250 || reply.code == 251)
                ++accepted;
            else
                last_refusal = reply;
        }
        if (accepted == 0)
            throw SendFailure(QStringLiteral("The server refused every recipient: %1").arg(last_refusal.describe()));

        const SmtpReply data = command("DATA");
        if (data.code != 354)
            throw SendFailure(QStringLiteral("The server refused to take the message: %1").arg(data.describe()));
        write_all(smtp_data_block(plan_.message));
        const SmtpReply done = read_reply(reply_deadline());
        if (done.code != 250)
            throw SendFailure(QStringLiteral("The server refused the message: %1").arg(done.describe()));
    }

    // The reply to QUIT changes nothing: the message is delivered or the failure is already known.
    void quit()
    {
        if (!broken_ && socket_.state() == QAbstractSocket::ConnectedState) {
            try {
                command("QUIT");
            } catch (const SendFailure&) {
            }
        }
        if (socket_.state() != QAbstractSocket::UnconnectedState) {
            socket_.disconnectFromHost();
            if (socket_.state() != QAbstractSocket::UnconnectedState)
                socket_.waitForDisconnected(std::min(1000, wait_ms_));
        }
        socket_.abort();
    }

    SmtpReply command(const QByteArray& line)
    {
        write_all(line + "\r\n");
        return read_reply(reply_deadline());
    }

    void write_all(const QByteArray& bytes)
    {
        if (socket_.write(bytes) != bytes.size())
            fail_transport(QStringLiteral("Sending to %1 failed: %2").arg(plan_.server, socket_.errorString()));
        while (socket_.bytesToWrite() > 0) {
            if (!socket_.waitForBytesWritten(wait_ms_)) {
                fail_transport(
                    socket_.error() == QAbstractSocket::SocketTimeoutError
                        ? QStringLiteral("The server %1 took no data for %2 seconds.").arg(plan_.server, seconds())
                        : QStringLiteral("Sending to %1 failed: %2").arg(plan_.server, socket_.errorString()));
            }
        }
    }

    // Started once the command has been handed over (or the connection is up, for the greeting).
    QDeadlineTimer reply_deadline() const { return QDeadlineTimer(wait_ms_, Qt::PreciseTimer); }

    // The whole reply, every line of it, must be in by the deadline: bytes that trickle in do not renew it.
    SmtpReply read_reply(const QDeadlineTimer& deadline)
    {
        while (true) {
            if (std::optional<SmtpReply> reply = take_smtp_reply(buffer_))
                return *reply;
            const qint64 left = deadline.remainingTime();
            if (left <= 0)
                fail_unanswered();
            if (socket_.bytesAvailable() == 0 && !socket_.waitForReadyRead(int(left)) &&
                socket_.bytesAvailable() == 0) {
                if (socket_.error() == QAbstractSocket::SocketTimeoutError)
                    fail_unanswered();
                if (socket_.error() == QAbstractSocket::RemoteHostClosedError ||
                    socket_.state() != QAbstractSocket::ConnectedState)
                    fail_transport(QStringLiteral("The server %1 closed the connection.").arg(plan_.server));
                fail_transport(QStringLiteral("Reading from %1 failed: %2").arg(plan_.server, socket_.errorString()));
            }
            buffer_ += socket_.readAll();
        }
    }

    // The flag must be set before the throw, because run() calls quit() while handling this very
    // exception.
    [[noreturn]] void fail_transport(const QString& text)
    {
        broken_ = true;
        throw SendFailure(text);
    }

    [[noreturn]] void fail_unanswered()
    {
        fail_transport(QStringLiteral("The server %1 did not answer within %2 seconds.").arg(plan_.server, seconds()));
    }

    // The bound as the texts give it: "20" in the program.
    QString seconds() const { return QString::number(wait_ms_ / 1000.0); }

    const SmtpSessionPlan& plan_;
    const int wait_ms_;
    QSslSocket socket_;
    // Received bytes not yet taken as a reply; the start of an incomplete reply stays here between
    // reads.
    QByteArray buffer_;
    QStringList extensions_;
    bool broken_ = false;
};

} // namespace

HostLookupResult look_up_host(const QString& host_name)
{
    const QHostInfo info = QHostInfo::fromName(host_name);
    if (info.error() != QHostInfo::NoError)
        return {{}, info.errorString()};
    return {info.addresses(), QString()};
}

void run_smtp_session(const SmtpSessionPlan& plan)
{
    SmtpConnection connection(plan);
    connection.run();
}

} // namespace olvane
