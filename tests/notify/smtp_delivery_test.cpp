/*
 * Sends real messages with send_email_message to an SmtpServer on this machine and compares what
 * the server recorded: the commands of each session, the login, the recipients and the raw
 * message. settings_for points the settings at the server's port, and trusting_test_ca makes the
 * client accept the test authority, which the TLS cases need. Successful modes and refusals are
 * parameter tables, each run by one test body. A send that goes wrong must throw SendFailure, or
 * ValidationError when the settings themselves do not allow it, and the text must not give the
 * password away.
 */
#include "notify/smtp_delivery.h"

#include "tests/support/smtp_server.h"
#include "tests/support/test_certificates.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonObject>
#include <QTcpServer>

#include <gtest/gtest.h>

namespace olvane {
namespace {

using testing::ReceivedMessage;
using testing::SmtpServer;
using testing::SmtpServerOptions;
using Tls = SmtpServerOptions::Tls;
using testing::CertificatePair;
using testing::TestCertificates;

// The test server accepts this password; cases that log in with another one expect a 535 reply.
const QString PASSWORD = QStringLiteral("Secr3t-App-Pass");

// Names the server localhost because that name is checked against the certificate and sent as SNI.
// The recipients mix both separators, an empty piece and a repeat: three addresses must come out,
// as the repeat is not removed.
NotificationSettings settings_for(const SmtpServer& server, const QString& security)
{
    NotificationSettings settings;
    settings.smtp_server = QStringLiteral("localhost");
    settings.smtp_port = server.port();
    settings.security = security;
    settings.sender_email = QStringLiteral("alerts@olvane.test");
    settings.password = PASSWORD;
    settings.recipients = QStringLiteral("ops@site.test;; second@site.test, ops@site.test");
    return settings;
}

SmtpOptions trusting_test_ca()
{
    return SmtpOptions{{testing::test_certificates().authority_certificate()}};
}

// A missing or mistyped commands member yields an empty list, so a malformed session shows up as a
// failed comparison and not as a crash.
QStringList commands_of(const QJsonObject& session)
{
    QStringList commands;
    for (const QJsonValue& command : session.value(QLatin1String("commands")).toArray())
        commands.append(command.toString());
    return commands;
}

QStringList strings_of(const QJsonValue& array)
{
    QStringList strings;
    for (const QJsonValue& value : array.toArray())
        strings.append(value.toString());
    return strings;
}

// server_tls is what the server does and security is what the client is told; they are separate so
// that a value the client does not recognise can be tested too. commands is the complete expected
// sequence, so an extra or missing command fails the case.
struct ModeCase
{
    const char* name;
    Tls server_tls;
    QString security;
    bool encrypted;
    QStringList commands;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name with a failure;
// without it the parameter would be dumped as raw bytes.
void PrintTo(const ModeCase& c, std::ostream* out)
{
    *out << c.name;
}

class SmtpDeliveryModes : public ::testing::TestWithParam<ModeCase>
{
};

// Subject and body exercise the encodings: non-ASCII text, a long line, lines that begin with a dot.
TEST_P(SmtpDeliveryModes, ServerReceivesTheMessageAndTheLogin)
{
    const ModeCase& c = GetParam();
    SmtpServer server(SmtpServerOptions().with_tls(c.server_tls));
    ASSERT_NE(server.port(), 0);
    const QString subject = QStringLiteral("911 EMERGENCY CALL ALERT - Café Zürich ☎ - Extension 238");
    // The repeated part makes a line of 400 characters. The line with a single dot would end the
    // SMTP data early if it went out as it stands, and the last line has no line end of its own.
    const QString body = QStringLiteral("First line\n.dot line\n.\n") + QStringLiteral("long ").repeated(80) +
                         QStringLiteral("\nÄrztehaus 🚑");

    send_email_message(subject, body, settings_for(server, c.security), trusting_test_ca());

    const QJsonArray sessions = server.sessions();
    ASSERT_EQ(sessions.size(), 1);
    const QJsonObject session = sessions.first().toObject();
    EXPECT_EQ(commands_of(session), c.commands);
    const QJsonObject auth = session.value(QLatin1String("auth")).toObject();
    EXPECT_EQ(auth.value(QLatin1String("mechanism")).toString(), QStringLiteral("PLAIN"));
    EXPECT_EQ(auth.value(QLatin1String("login")).toString(), QStringLiteral("alerts@olvane.test"));
    EXPECT_EQ(auth.value(QLatin1String("password")).toString(), PASSWORD);
    EXPECT_EQ(auth.value(QLatin1String("encrypted")).toBool(), c.encrypted);
    EXPECT_EQ(session.value(QLatin1String("mail_from")).toString(), QStringLiteral("alerts@olvane.test"));
    EXPECT_EQ(strings_of(session.value(QLatin1String("rcpt_tos"))),
              (QStringList{QStringLiteral("ops@site.test"), QStringLiteral("second@site.test"),
                           QStringLiteral("ops@site.test")}));
    // The host name is announced during the TLS handshake, so there is none to compare on a plain
    // connection.
    if (c.encrypted) {
        EXPECT_EQ(strings_of(server.sni_names()), QStringList{QStringLiteral("localhost")});
    }

    const QList<QByteArray> messages = server.messages();
    ASSERT_EQ(messages.size(), 1);
    const ReceivedMessage message = testing::parse_received_message(messages.first());
    QList<QByteArray> names;
    for (const auto& header : message.headers)
        names.append(header.first);
    // The order and the set of headers are both fixed here, so a header added to the message needs
    // a change in this list.
    EXPECT_EQ(names, (QList<QByteArray>{"Subject", "From", "To", "MIME-Version", "Content-Type",
                                        "Content-Transfer-Encoding"}));
    EXPECT_EQ(message.subject, subject);
    EXPECT_EQ(message.header("From"), "alerts@olvane.test");
    EXPECT_EQ(message.header("To"), "ops@site.test, second@site.test, ops@site.test");
    EXPECT_EQ(message.header("MIME-Version"), "1.0");
    EXPECT_EQ(message.header("Content-Type"), "text/plain; charset=\"utf-8\"");
    EXPECT_EQ(message.transfer_encoding, "base64");
    // Line feeds must arrive as CR LF, and one more line end follows the last line, which the body
    // itself does not have.
    QString expected_body = body;
    expected_body.replace(QLatin1String("\n"), QLatin1String("\r\n"));
    EXPECT_EQ(message.body, expected_body + QStringLiteral("\r\n"));
    // With correct line ends an empty line reads CR LF CR LF, so two line feeds side by side can
    // only come from bare ones.
    EXPECT_FALSE(message.raw.contains("\n\n")) << "bare line feeds on the wire";
}

// With STARTTLS the client says EHLO twice, because what the server offered before encryption no
// longer counts afterwards. Implicit TLS encrypts from the first byte, so its commands are the
// same as without encryption and only the encrypted flag of the login differs. RCPT appears three
// times, once for each address from settings_for. The names become part of the test names, where
// GoogleTest accepts only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Security, SmtpDeliveryModes,
    ::testing::Values(
        ModeCase{"starttls",
                 Tls::starttls,
                 QStringLiteral("STARTTLS"),
                 true,
                 {QStringLiteral("EHLO"), QStringLiteral("STARTTLS"), QStringLiteral("EHLO"),
                  QStringLiteral("AUTH PLAIN"), QStringLiteral("MAIL"), QStringLiteral("RCPT"), QStringLiteral("RCPT"),
                  QStringLiteral("RCPT"), QStringLiteral("DATA"), QStringLiteral("QUIT")}},
        ModeCase{"implicit_tls",
                 Tls::implicit,
                 QStringLiteral("SSL"),
                 true,
                 {QStringLiteral("EHLO"), QStringLiteral("AUTH PLAIN"), QStringLiteral("MAIL"), QStringLiteral("RCPT"),
                  QStringLiteral("RCPT"), QStringLiteral("RCPT"), QStringLiteral("DATA"), QStringLiteral("QUIT")}},
        ModeCase{"none",
                 Tls::none,
                 QStringLiteral("None"),
                 false,
                 {QStringLiteral("EHLO"), QStringLiteral("AUTH PLAIN"), QStringLiteral("MAIL"), QStringLiteral("RCPT"),
                  QStringLiteral("RCPT"), QStringLiteral("RCPT"), QStringLiteral("DATA"), QStringLiteral("QUIT")}},
        // The value is compared exactly: "ssl" in lower case is not "SSL" and sends in the clear.
        ModeCase{"lower_case_ssl_is_plain",
                 Tls::none,
                 QStringLiteral("ssl"),
                 false,
                 {QStringLiteral("EHLO"), QStringLiteral("AUTH PLAIN"), QStringLiteral("MAIL"), QStringLiteral("RCPT"),
                  QStringLiteral("RCPT"), QStringLiteral("RCPT"), QStringLiteral("DATA"), QStringLiteral("QUIT")}}),
    [](const ::testing::TestParamInfo<ModeCase>& info) { return std::string(info.param.name); });

TEST(SmtpDelivery, LogsInWithLoginWhenThatIsAllTheServerOffers)
{
    // LOGIN is the sole mechanism on offer, so a client that insisted on PLAIN could not deliver.
    SmtpServer server(SmtpServerOptions().with_tls(Tls::starttls).with_mechanisms(QStringLiteral("LOGIN")));
    ASSERT_NE(server.port(), 0);
    send_email_message(QStringLiteral("s"), QStringLiteral("b"), settings_for(server, QStringLiteral("STARTTLS")),
                       trusting_test_ca());
    const QJsonObject auth = server.sessions().first().toObject().value(QLatin1String("auth")).toObject();
    EXPECT_EQ(auth.value(QLatin1String("mechanism")).toString(), QStringLiteral("LOGIN"));
    EXPECT_EQ(auth.value(QLatin1String("login")).toString(), QStringLiteral("alerts@olvane.test"));
    EXPECT_EQ(auth.value(QLatin1String("password")).toString(), PASSWORD);
    EXPECT_TRUE(auth.value(QLatin1String("success")).toBool());
}

// A server that offers both but refuses PLAIN as a mechanism still takes LOGIN; a refused mechanism is not a
// wrong password. A 535 is: then LOGIN is not tried with the same credentials.
TEST(SmtpDelivery, LoginIsTriedWhenPlainIsRefusedAsAMechanism)
{
    // plain_reply is the server's answer to AUTH PLAIN. After 504 or 534 the client must go on to
    // AUTH LOGIN in the same session; after 535 it must quit. When LOGIN fails as well, the text
    // has to carry both replies, since the first explains why a second mechanism was used.
    const struct
    {
        const char* name;
        QString plain_reply;
        QString password;
        QStringList commands;
        QStringList failure_says; // empty: delivered
    } cases[] = {
        {"504 then LOGIN delivers",
         QStringLiteral("504 5.5.4 Unrecognized authentication type"),
         PASSWORD,
         {QStringLiteral("EHLO"), QStringLiteral("AUTH PLAIN"), QStringLiteral("AUTH LOGIN"), QStringLiteral("MAIL"),
          QStringLiteral("RCPT"), QStringLiteral("DATA"), QStringLiteral("QUIT")},
         {}},
        {"534 then LOGIN delivers",
         QStringLiteral("534 5.7.9 Authentication mechanism is too weak"),
         PASSWORD,
         {QStringLiteral("EHLO"), QStringLiteral("AUTH PLAIN"), QStringLiteral("AUTH LOGIN"), QStringLiteral("MAIL"),
          QStringLiteral("RCPT"), QStringLiteral("DATA"), QStringLiteral("QUIT")},
         {}},
        {"504 then LOGIN with a wrong password",
         QStringLiteral("504 5.5.4 Unrecognized authentication type"),
         QStringLiteral("wrong-password-9"),
         {QStringLiteral("EHLO"), QStringLiteral("AUTH PLAIN"), QStringLiteral("AUTH LOGIN"), QStringLiteral("QUIT")},
         {QStringLiteral("The server refused the login: 535"),
          QStringLiteral("(PLAIN was refused first: 504 5.5.4 Unrecognized authentication type)")}},
        {"535 is a wrong password",
         QStringLiteral("535 5.7.8 Authentication credentials invalid"),
         PASSWORD,
         {QStringLiteral("EHLO"), QStringLiteral("AUTH PLAIN"), QStringLiteral("QUIT")},
         {QStringLiteral("The server refused the login: 535 5.7.8 Authentication credentials invalid")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SmtpServer server(SmtpServerOptions().with_tls(Tls::starttls).refusing_plain(c.plain_reply));
        ASSERT_NE(server.port(), 0);
        NotificationSettings settings = settings_for(server, QStringLiteral("STARTTLS"));
        // One recipient keeps the expected sequences to a single RCPT.
        settings.recipients = QStringLiteral("ops@site.test");
        settings.password = c.password;
        QString failure;
        try {
            send_email_message(QStringLiteral("s"), QStringLiteral("b"), settings, trusting_test_ca());
        } catch (const SendFailure& error) {
            failure = error.text();
        }
        const QJsonObject session = server.sessions().first().toObject();
        QStringList commands = commands_of(session);
        // The cases leave out the TLS steps, which are the same in each. With STARTTLS removed the
        // list starts EHLO, EHLO, AUTH PLAIN; the search from index 1 finds the second EHLO and
        // drops it, leaving EHLO, AUTH PLAIN as in the table.
        commands.removeAll(QStringLiteral("STARTTLS"));
        commands.removeAt(commands.indexOf(QStringLiteral("EHLO"), 1)); // the second EHLO, after STARTTLS
        EXPECT_EQ(commands, c.commands);
        if (c.failure_says.isEmpty()) {
            EXPECT_EQ(failure, QString());
            EXPECT_EQ(server.messages().size(), 1);
            EXPECT_EQ(session.value(QLatin1String("auth")).toObject().value(QLatin1String("mechanism")).toString(),
                      QStringLiteral("LOGIN"));
        }
        // If a send succeeds although it should fail, failure stays empty and contains none of the
        // parts, so the case fails here.
        for (const QString& part : c.failure_says)
            EXPECT_TRUE(failure.contains(part)) << failure.toStdString();
    }
}

// A partial refusal is not a failure: the call returns normally and the message goes to the
// remaining address. The server records just the recipients it accepted, so the refused one is
// absent from rcpt_tos. No extra certificates are passed, as the connection is not encrypted.
TEST(SmtpDelivery, OneRefusedRecipientOfTwoStillDelivers)
{
    SmtpServer server(SmtpServerOptions().refusing(QStringLiteral("refused")));
    ASSERT_NE(server.port(), 0);
    NotificationSettings settings = settings_for(server, QStringLiteral("None"));
    settings.recipients = QStringLiteral("refused@site.test, ops@site.test");
    send_email_message(QStringLiteral("s"), QStringLiteral("b"), settings);
    const QJsonObject session = server.sessions().first().toObject();
    EXPECT_EQ(strings_of(session.value(QLatin1String("rcpt_tos"))), QStringList{QStringLiteral("ops@site.test")});
    EXPECT_EQ(server.messages().size(), 1);
}

struct FailureCase
{
    const char* name;
    SmtpServerOptions server;
    // A pointer to member names the certificate without needing the certificates themselves, so
    // listing the cases does not call test_certificates(); the test body resolves it with .* when
    // it runs.
    const CertificatePair TestCertificates::*certificate;
    QString security;
    QString password;         // empty: the right one
    QStringList failure_says; // parts of the failure text
    QStringList commands;     // what the server saw; the login never among them unless listed
};

void PrintTo(const FailureCase& c, std::ostream* out)
{
    *out << c.name;
}

class SmtpDeliveryFailures : public ::testing::TestWithParam<FailureCase>
{
};

// Each refusal is checked from both ends: the client's text must name the reason, and the server
// must have seen the listed commands, at most one connection and no message. For the TLS failures
// the list ends before any AUTH, which shows that the login was not sent over a connection that
// could not be verified.
TEST_P(SmtpDeliveryFailures, FailWithATextAndWithoutThePassword)
{
    const FailureCase& c = GetParam();
    SmtpServer server(SmtpServerOptions(c.server).with_certificate(testing::test_certificates().*(c.certificate)));
    ASSERT_NE(server.port(), 0);
    NotificationSettings settings = settings_for(server, c.security);
    if (!c.password.isEmpty())
        settings.password = c.password;
    // Two addresses let the case that refuses recipients show that both are tried before the send
    // gives up. The other cases do not get as far as RCPT and use an ordinary address.
    settings.recipients = QStringLiteral("refused-one@site.test, refused-two@site.test");
    if (c.server.refuse_recipients.isEmpty())
        settings.recipients = QStringLiteral("ops@site.test");

    QString failure;
    try {
        send_email_message(QStringLiteral("s"), QStringLiteral("b"), settings, trusting_test_ca());
        // Leaves the test at once, so the checks below run only when there is a failure text to
        // look at.
        FAIL() << "the send succeeded";
    } catch (const SendFailure& error) {
        failure = error.text();
    }
    for (const QString& part : c.failure_says)
        EXPECT_TRUE(failure.contains(part, Qt::CaseInsensitive))
            << failure.toStdString() << " lacks " << part.toStdString();
    // This is the password actually sent, which differs from PASSWORD in some cases. In the echo
    // case the server repeats it in its 535 reply, and the text must show [hidden] in its place.
    EXPECT_FALSE(failure.contains(settings.password)) << failure.toStdString();
    // PLAIN carries the credentials in Base64, which a search for the plain password would not
    // find, so the command itself must not be quoted in the text either.
    EXPECT_FALSE(failure.contains(QLatin1String("AUTH PLAIN"))) << failure.toStdString();
    // A TLS server that fails the handshake of implicit TLS never sees the connection as a session.
    const QJsonArray sessions = server.sessions();
    ASSERT_LE(sessions.size(), 1) << "one connection per send";
    // No session at all counts as an empty command list, which is what the failing implicit TLS
    // cases expect.
    EXPECT_EQ(sessions.isEmpty() ? QStringList() : commands_of(sessions.first().toObject()), c.commands);
    EXPECT_TRUE(server.messages().isEmpty());
}

// The client asks what the server offers, finds something it needs missing, and leaves politely
// before any login.
const QStringList EHLO_QUIT = {QStringLiteral("EHLO"), QStringLiteral("QUIT")};

// How far the client gets depends on when the problem shows. A missing offer is noticed after EHLO
// and still ends with QUIT. A bad certificate after STARTTLS ends the session with no QUIT,
// because there is no usable channel left to send it on. With implicit TLS the handshake comes
// before the first command, so the server records nothing. The wrong-password cases stop after one
// AUTH PLAIN, and the refused recipients after two RCPT commands without DATA.
INSTANTIATE_TEST_SUITE_P(
    Refusals, SmtpDeliveryFailures,
    ::testing::Values(
        FailureCase{"starttls_not_offered",
                    SmtpServerOptions().with_tls(Tls::none),
                    &TestCertificates::localhost,
                    QStringLiteral("STARTTLS"),
                    {},
                    {QStringLiteral("does not offer STARTTLS")},
                    EHLO_QUIT},
        FailureCase{"auth_not_offered",
                    SmtpServerOptions().without_auth(),
                    &TestCertificates::localhost,
                    QStringLiteral("None"),
                    {},
                    {QStringLiteral("does not offer a login")},
                    EHLO_QUIT},
        FailureCase{"auth_not_offered_over_tls",
                    SmtpServerOptions().with_tls(Tls::implicit).without_auth(),
                    &TestCertificates::localhost,
                    QStringLiteral("SSL"),
                    {},
                    {QStringLiteral("does not offer a login")},
                    EHLO_QUIT},
        FailureCase{"wrong_password",
                    SmtpServerOptions(),
                    &TestCertificates::localhost,
                    QStringLiteral("None"),
                    QStringLiteral("wrong-password-9"),
                    {QStringLiteral("535"), QStringLiteral("Authentication credentials invalid")},
                    {QStringLiteral("EHLO"), QStringLiteral("AUTH PLAIN"), QStringLiteral("QUIT")}},
        FailureCase{"server_echoes_the_password",
                    SmtpServerOptions().echoing_password(),
                    &TestCertificates::localhost,
                    QStringLiteral("None"),
                    QStringLiteral("wrong-password-9"),
                    {QStringLiteral("535"), QStringLiteral("[hidden]")},
                    {QStringLiteral("EHLO"), QStringLiteral("AUTH PLAIN"), QStringLiteral("QUIT")}},
        FailureCase{
            "every_recipient_refused",
            SmtpServerOptions().refusing(QStringLiteral("refused")),
            &TestCertificates::localhost,
            QStringLiteral("None"),
            {},
            {QStringLiteral("refused every recipient"), QStringLiteral("550"), QStringLiteral("Mailbox unavailable")},
            {QStringLiteral("EHLO"), QStringLiteral("AUTH PLAIN"), QStringLiteral("MAIL"), QStringLiteral("RCPT"),
             QStringLiteral("RCPT"), QStringLiteral("QUIT")}},
        FailureCase{"certificate_for_another_name",
                    SmtpServerOptions().with_tls(Tls::starttls),
                    &TestCertificates::wrong_name,
                    QStringLiteral("STARTTLS"),
                    {},
                    {QStringLiteral("secure connection to localhost failed"), QStringLiteral("host name")},
                    {QStringLiteral("EHLO"), QStringLiteral("STARTTLS")}},
        FailureCase{"untrusted_certificate",
                    SmtpServerOptions().with_tls(Tls::implicit),
                    &TestCertificates::untrusted,
                    QStringLiteral("SSL"),
                    {},
                    {QStringLiteral("secure connection to localhost failed"), QStringLiteral("self-signed")},
                    {}},
        FailureCase{"expired_certificate",
                    SmtpServerOptions().with_tls(Tls::starttls),
                    &TestCertificates::expired,
                    QStringLiteral("STARTTLS"),
                    {},
                    {QStringLiteral("expired")},
                    {QStringLiteral("EHLO"), QStringLiteral("STARTTLS")}},
        // The port is used as configured: implicit TLS against a server that speaks plain SMTP first.
        FailureCase{"ssl_against_a_plain_port",
                    SmtpServerOptions().with_tls(Tls::starttls),
                    &TestCertificates::localhost,
                    QStringLiteral("SSL"),
                    {},
                    {QStringLiteral("secure connection to localhost failed")},
                    {}}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

// Each text or setting here must be refused before a connection is made, so a single server serves
// the whole test and must have no session at the end. The settings are built afresh between the
// later steps, so that one defect does not hide the next.
TEST(SmtpDelivery, NothingIsSentForTextsThatCannotGoOnTheWire)
{
    SmtpServer server;
    ASSERT_NE(server.port(), 0);
    NotificationSettings settings = settings_for(server, QStringLiteral("None"));

    // A line break in the subject would end that header and turn the rest into a Bcc header of its
    // own.
    EXPECT_THROW(send_email_message(QStringLiteral("Alert\r\nBcc: all@evil.test"), QStringLiteral("b"), settings),
                 SendFailure);

    // validate_email_settings lets a lone separator pass, so the check for at least one real
    // address has to happen on sending.
    settings.recipients = QStringLiteral(";");
    try {
        send_email_message(QStringLiteral("s"), QStringLiteral("b"), settings);
        ADD_FAILURE() << "a lone separator was sent";
    } catch (const ValidationError& error) {
        EXPECT_EQ(error.text(), QStringLiteral("At least one recipient email address is required."));
    }

    settings = settings_for(server, QStringLiteral("None"));
    settings.password.clear();
    try {
        send_email_message(QStringLiteral("s"), QStringLiteral("b"), settings);
        ADD_FAILURE() << "sent without a password";
    } catch (const ValidationError& error) {
        EXPECT_EQ(error.text(), QStringLiteral("Complete these settings: email app password."));
    }

    settings = settings_for(server, QStringLiteral("None"));
    // Cut down to 16 bits this is the server's own port: 65536 + 50000 = 115536 would become
    // 50000. A client that let it wrap would reach the running server and deliver.
    settings.smtp_port = 65536 + server.port();
    EXPECT_THROW(send_email_message(QStringLiteral("s"), QStringLiteral("b"), settings), ValidationError)
        << "a port beyond 65535 must not wrap around";

    EXPECT_TRUE(server.sessions().isEmpty());
}

// Listening on a port picked by the system and closing it again gives a number where nothing
// should answer. The settings are otherwise complete, so validation passes and the connection is
// really tried. What follows the port in the text is the reason for the failed connection, so only
// the beginning is compared.
TEST(SmtpDelivery, ClosedPortFailsToConnect)
{
    QTcpServer probe;
    ASSERT_TRUE(probe.listen(QHostAddress::LocalHost));
    NotificationSettings settings;
    settings.smtp_server = QStringLiteral("127.0.0.1");
    // Read while the probe is still listening, because serverPort returns 0 once it is closed.
    settings.smtp_port = probe.serverPort();
    probe.close();
    settings.security = QStringLiteral("None");
    settings.sender_email = QStringLiteral("alerts@olvane.test");
    settings.password = PASSWORD;
    settings.recipients = QStringLiteral("ops@site.test");
    try {
        send_email_message(QStringLiteral("s"), QStringLiteral("b"), settings);
        FAIL() << "connected to a closed port";
    } catch (const SendFailure& error) {
        EXPECT_TRUE(error.text().startsWith(
            QStringLiteral("Could not connect to 127.0.0.1 on port %1: ").arg(settings.smtp_port)))
            << error.text().toStdString();
    }
}

// Costs the full 20 seconds of the limit.
TEST(SmtpDelivery, SilentServerFailsAfterTwentySeconds)
{
    SmtpServer server(SmtpServerOptions().answering_nothing());
    ASSERT_NE(server.port(), 0);
    // Started once the server is up, so only the send is timed.
    QElapsedTimer clock;
    clock.start();
    try {
        send_email_message(QStringLiteral("s"), QStringLiteral("b"), settings_for(server, QStringLiteral("None")));
        FAIL() << "a silent server accepted the message";
    } catch (const SendFailure& error) {
        EXPECT_EQ(error.text(), QStringLiteral("The server localhost did not answer within 20 seconds."));
    }
    // Shows that the client really waited and did not report the time limit early. The bound is a
    // second below the 20 in the message, so small timer differences do not fail the test.
    EXPECT_GE(clock.elapsed(), 19'000);
}

} // namespace
} // namespace olvane
