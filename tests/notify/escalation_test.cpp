/*
 * Checks escalation mails on three levels: a single send and its log lines, the background job
 * that adds a retry and a report to the user, and the reading back of the stored event a mail is
 * built from. Sends go to local SMTP servers, one of which fails on purpose, and outcomes are read
 * from the captured log, the message queue and the server's record of its sessions. A single send
 * returns its result directly, while the job runs by itself and has to be polled for. When the
 * stored event cannot be used, the reason takes the place of its raw message.
 */
#include "notify/escalation.h"

#include "base/event_summary.h"
#include "base/message_queue.h"
#include "history/history_database.h"
#include "notify/email_jobs.h"
#include "notify/notification_settings.h"
#include "tests/support/log_capture.h"
#include "tests/support/mail_settings.h"
#include "tests/support/smtp_fault_server.h"
#include "tests/support/smtp_server.h"
#include "tests/support/temp_folder.h"
#include "tests/support/test_certificates.h"
#include "tests/support/wait_until.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QTcpServer>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

namespace olvane {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
using testing::SmtpServer;
using testing::SmtpServerOptions;

// The time and the extension return in the expected subjects and in the text of the failure box,
// so a change here has to be made there too.
EventRecord sample_event(const QString& raw_message)
{
    EventRecord event;
    event.received_at = QStringLiteral("2025-03-04 02:05:09 PM");
    event.source_ip = QStringLiteral("10.0.0.5 (UDP)");
    event.dialed = QStringLiteral("911");
    event.user_name = QStringLiteral("Front Desk");
    event.user_extension = QStringLiteral("201");
    event.email_status = QStringLiteral("Pending");
    event.raw_message = raw_message;
    return event;
}

// The escalation list has a doubled semicolon and a blank after it, and the customer name has
// blanks around it. The tests expect two clean addresses and a trimmed name from these.
NotificationSettings server_settings(const SmtpServer& server, const QString& security)
{
    NotificationSettings settings = testing::sending_to(server, security);
    settings.customer_name = QStringLiteral(" Lakeside Clinic ");
    settings.alerting.escalation_email = true;
    settings.alerting.escalation_minutes = 5;
    settings.alerting.escalation_recipients = QStringLiteral("boss@site.test;; night@site.test");
    return settings;
}

// A missing key or a value that is not an array gives an empty list, so the comparison fails
// instead of crashing.
QStringList strings_of(const QJsonValue& value)
{
    QStringList out;
    for (const QJsonValue& item : value.toArray())
        out << item.toString();
    return out;
}

// The recipients are read from the SMTP envelope, so this shows where the mail was really
// directed. The exact comparison leaves no room for further recipients.
TEST(EscalationEmail, GoesToTheEscalationListWithTheAlertBodyAndTheMinutesWaited)
{
    const struct
    {
        const char* name;
        SmtpServerOptions::Tls tls;
        QString security;
        QString raw_message;
        QString subject;
    } cases[] = {
        {"plain session", SmtpServerOptions::Tls::none, QStringLiteral("None"),
         QStringLiteral("CALL: 911 dialled by ext 201"),
         QStringLiteral("UNACKNOWLEDGED 911 EMERGENCY CALL ALERT - Lakeside Clinic - Extension 201")},
        {"STARTTLS, and a test alert stays marked as a test", SmtpServerOptions::Tls::starttls,
         QStringLiteral("STARTTLS"), QStringLiteral("TEST ONLY - Emergency call blocked!"),
         QStringLiteral("UNACKNOWLEDGED Olvane TEST ALERT - Lakeside Clinic - Extension 201")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Created anew for each case, because the checks below compare the complete list of INFO
        // messages.
        LogCapture log;
        SmtpServer server(SmtpServerOptions().with_tls(c.tls));
        ASSERT_NE(server.port(), 0);
        const NotificationSettings settings = server_settings(server, c.security);
        const EventRecord event = sample_event(c.raw_message);
        SmtpOptions options;
        // Lets the client accept a certificate issued by the test authority in the STARTTLS case.
        // The plain session has no certificate to check.
        options.extra_ca_certificates = {testing::test_certificates().authority_certificate()};

        // The 7 differs from the 5 minutes in the settings on purpose: the body and the log must
        // give the time passed in, not the configured one.
        EXPECT_TRUE(send_escalation_email(42, event, settings, 7, options));

        const QJsonArray sessions = server.sessions();
        ASSERT_EQ(sessions.size(), 1);
        EXPECT_EQ(strings_of(sessions.first().toObject().value(QLatin1String("rcpt_tos"))),
                  (QStringList{QStringLiteral("boss@site.test"), QStringLiteral("night@site.test")}));
        ASSERT_EQ(server.messages().size(), 1);
        const testing::ReceivedMessage message = testing::parse_received_message(server.messages().first());
        EXPECT_EQ(message.subject, c.subject);
        // The escalation is the ordinary alert body plus one sentence, so the expected text is
        // built from alert_email and follows any change to it.
        const QString expected_body = alert_email(event, settings).body +
                                      QStringLiteral("\n\nThis alert has not been acknowledged after 7 minutes.");
        // QString::replace changes the string it is called on, hence the copy of the const text.
        // The received body has CRLF line ends and one more at its end.
        EXPECT_EQ(message.body,
                  QString(expected_body).replace(QLatin1String("\n"), QLatin1String("\r\n")) + QStringLiteral("\r\n"));
        // The expected body above comes from alert_email itself, so this checks separately that
        // the event summary is in it. One line is enough, and a longer piece would not match,
        // since the summary has bare line feeds and the received body has CRLF.
        EXPECT_TRUE(message.body.contains(
            format_event(event, QStringLiteral("Lakeside Clinic")).split(QLatin1Char('\n')).first()));
        EXPECT_EQ(log.messages(QStringLiteral("INFO")),
                  QStringList{QStringLiteral("Escalation email sent id=42 after 7 min")});
        EXPECT_TRUE(log.messages(QStringLiteral("ERROR")).isEmpty());
    }
}

// The first two cases fail on the settings and the third on the server's reply. Each has to return
// false and log an error with its reason, and the missing id is written as "none".
TEST(EscalationEmail, FailuresAreLoggedAsErrorsWithTheReason)
{
    // Both escalation addresses contain this text, so the server refuses them both and no
    // recipient is left.
    SmtpServer server(SmtpServerOptions().refusing(QStringLiteral("@site.test")));
    ASSERT_NE(server.port(), 0);
    const struct
    {
        const char* name;
        NotificationSettings settings;
        const char* reason;
    } cases[] = {
        {"empty escalation list",
         [&] {
             // Only the escalation list is emptied. The ordinary recipients are not used in its
             // place, so the send fails and names the missing recipient.
             NotificationSettings s = server_settings(server, QStringLiteral("None"));
             s.alerting.escalation_recipients.clear();
             return s;
         }(),
         "Complete these settings: recipient email."},
        {"malformed escalation address",
         [&] {
             NotificationSettings s = server_settings(server, QStringLiteral("None"));
             s.alerting.escalation_recipients = QStringLiteral("boss at site");
             return s;
         }(),
         "Check recipient address: boss at site"},
        {"server refuses every recipient", server_settings(server, QStringLiteral("None")), "550"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        EXPECT_FALSE(send_escalation_email(std::nullopt, sample_event(QStringLiteral("911")), c.settings, 5, {}));
        const QString text = log.text();
        EXPECT_TRUE(text.contains(QStringLiteral(" | ERROR | ")) &&
                    text.contains(QStringLiteral("Escalation email failed id=none")))
            << text.toStdString();
        EXPECT_TRUE(text.contains(QLatin1String(c.reason))) << text.toStdString();
        // The password is among the settings handed to each send, and no reason that gets logged
        // may carry it along.
        EXPECT_FALSE(text.contains(server.options().password));
    }
    EXPECT_TRUE(server.messages().isEmpty());
}

// Settings that escalate through the given port with plain SMTP; the fault server takes any login.
std::shared_ptr<const NotificationSettings> escalating_through(quint16 port)
{
    auto settings = std::make_shared<NotificationSettings>();
    settings->smtp_server = QStringLiteral("localhost");
    settings->smtp_port = port;
    settings->security = QStringLiteral("None");
    settings->sender_email = QStringLiteral("alerts@olvane.test");
    // An unusual value, so that searching the log for it gives a clear answer.
    settings->password = QStringLiteral("Escalation-Pass-9");
    settings->recipients = QStringLiteral("ops@site.test");
    settings->alerting.escalation_email = true;
    settings->alerting.escalation_recipients = QStringLiteral("boss@site.test");
    return settings;
}

// Keeps the tests short. The delay also appears in the expected warning, where 400 ms is written
// as 0.4 s.
SmtpOptions quick_retry()
{
    SmtpOptions options;
    options.escalation_retry_delay_ms = 400;
    return options;
}

// A port that was just free: nothing listens there.
quint16 closed_port()
{
    QTcpServer probe;
    // Port 0 makes the system choose a free port. Its number is known only while the socket is
    // listening, so it has to be read before the close.
    probe.listen(QHostAddress::LocalHost, 0);
    const quint16 port = probe.serverPort();
    probe.close();
    return port;
}

// Empties the queue and keeps just the email results; other messages are dropped for good. A
// caller that polls has to collect the results of each call.
std::vector<EmailResultMessage> results_in(MessageQueue& messages)
{
    std::vector<EmailResultMessage> results;
    for (UiMessage& message : messages.take_all()) {
        if (auto* result = std::get_if<EmailResultMessage>(&message))
            results.push_back(*result);
    }
    return results;
}

// The server turns the first session away and serves the next, so a single retry is enough to
// succeed.
TEST(EscalationJob, AFailedSendIsTriedOnceMoreAfterTheDelay)
{
    LogCapture log;
    testing::SmtpFaultServer server(testing::SmtpFaultServer::Mode::refuse_first);
    ASSERT_NE(server.port(), 0);
    testing::TempFolder folder;
    auto messages = std::make_shared<MessageQueue>();
    const auto jobs = EmailJobs::create(std::make_shared<HistoryDatabase>(folder.file(QStringLiteral("h.db"))),
                                        messages, std::make_shared<SettingsHolder>());

    start_escalation_job(42, sample_event(QStringLiteral("911")), escalating_through(server.port()), 5, quick_retry(),
                         nullptr, messages);

    ASSERT_TRUE(testing::wait_until(
        [&] {
            return log.messages(QStringLiteral("INFO"))
                .contains(QStringLiteral("Escalation email sent id=42 after 5 min"));
        },
        20s))
        << log.text().toStdString();
    // A failure with an attempt still to come is a warning that names the server's reply and the
    // delay. The error level is kept for the last attempt, so none may be logged here.
    EXPECT_EQ(log.messages(QStringLiteral("WARNING")),
              QStringList{QStringLiteral("Escalation email failed id=42: The server refused the session: 421 4.3.2 "
                                         "Service not available, try again later; retrying in 0.4 s")});
    EXPECT_TRUE(log.messages(QStringLiteral("ERROR")).isEmpty()) << log.text().toStdString();
    const QJsonArray sessions = server.sessions();
    // The refused session is recorded as well, so two entries mean one failed attempt and one
    // retry, with no third.
    ASSERT_EQ(sessions.size(), 2);
    EXPECT_EQ(sessions[0].toObject().value(QLatin1String("fault")).toString(), QStringLiteral("refused"));
    EXPECT_TRUE(sessions[1].toObject().value(QLatin1String("message_complete")).toBool());
    EXPECT_TRUE(results_in(*messages).empty()) << "a success after the retry shows nothing";
}

// The kind of failure decides whether there is a retry: an unreachable server may come back, but a
// malformed address stays malformed. Either way the end result is one error in the log and one
// box.
TEST(EscalationJob, AFailureAfterTheLastAttemptIsLoggedAndShownOnce)
{
    const struct
    {
        const char* name;
        std::shared_ptr<const NotificationSettings> settings;
        int warnings; // one per retry
        const char* failure;
    } cases[] = {
        {"mail server unreachable: retried", escalating_through(closed_port()), 1, "Could not connect to localhost"},
        {"settings that cannot work: not retried",
         [] {
             // The shared settings are const, so a copy is changed. The port is closed here too,
             // yet the expected failure names the address, which means the settings are checked
             // before any connection is tried.
             auto settings = std::make_shared<NotificationSettings>(*escalating_through(closed_port()));
             settings->alerting.escalation_recipients = QStringLiteral("bob");
             return std::shared_ptr<const NotificationSettings>(settings);
         }(),
         0, "Check recipient address: bob"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        testing::TempFolder folder;
        auto messages = std::make_shared<MessageQueue>();
        const auto jobs = EmailJobs::create(std::make_shared<HistoryDatabase>(folder.file(QStringLiteral("h.db"))),
                                            messages, std::make_shared<SettingsHolder>());

        start_escalation_job(42, sample_event(QStringLiteral("911")), c.settings, 5, quick_retry(), nullptr, messages);

        std::vector<EmailResultMessage> results;
        ASSERT_TRUE(testing::wait_until(
            [&] {
                // Results are gathered over the polls, because each call removes them from the
                // queue and the count below has to include them all.
                for (EmailResultMessage& result : results_in(*messages))
                    results.push_back(std::move(result));
                return !results.empty();
            },
            20s));
        // Long enough for a second report, were there one.
        std::this_thread::sleep_for(std::chrono::milliseconds(2 * quick_retry().escalation_retry_delay_ms));
        for (EmailResultMessage& result : results_in(*messages))
            results.push_back(std::move(result));

        ASSERT_EQ(results.size(), 1u);
        EXPECT_FALSE(results[0].success);
        // The box identifies the call by extension and time, whereas the log uses the id.
        const QString opening =
            QStringLiteral("Escalation email failed for the alert from extension 201 at 2025-03-04 02:05:09 PM:\n");
        EXPECT_TRUE(results[0].text.startsWith(opening + QLatin1String(c.failure))) << results[0].text.toStdString();
        EXPECT_EQ(log.messages(QStringLiteral("WARNING")).size(), c.warnings) << log.text().toStdString();
        // The error message itself holds only the id, so the reason is searched for in the whole
        // log text.
        EXPECT_EQ(log.messages(QStringLiteral("ERROR")), QStringList{QStringLiteral("Escalation email failed id=42")});
        EXPECT_TRUE(log.text().contains(QLatin1String(c.failure)));
        EXPECT_FALSE(log.text().contains(QStringLiteral("Escalation-Pass-9")));
    }
}

// An open alert keeps its call without the raw message; the escalation reads that back from the history.
TEST(StoredEscalationEvent, IsTheCallAsRaisedWhenItsRowIsThereAndSaysWhyWhenNot)
{
    testing::TempFolder folder;
    const QString path = folder.file(QStringLiteral("history.db"));
    HistoryDatabase history(path);
    // Text that must come back unchanged: line breaks of both kinds, a NUL, characters beyond the BMP.
    const EventRecord raised = sample_event(QStringLiteral("911 call\r\nline 2\nnul:") + QChar(0) +
                                            QStringLiteral(" \U0001F6A8 ") + QString(300000, QLatin1Char('x')));
    const qint64 id = history.insert(raised);
    // Changes the row after the call was raised. The event read back must still say Pending, as in
    // the fields handed over, and the differing status must not make the row count as another
    // event.
    history.update_email_status(id, QStringLiteral("Sent"));
    // What an open alert holds: the whole call except its raw message, which the read-back has to
    // fill in.
    EventRecord fields = raised;
    fields.raw_message.clear();
    EventRecord other = raised;
    // Differs from the raised call in the extension alone. Finding a row under the id is therefore
    // not enough; its fields have to match as well.
    other.user_extension = QStringLiteral("999");
    const qint64 other_id = history.insert(other);

    {
        LogCapture log;
        const EventRecord back = stored_escalation_event(path, id, fields);
        EXPECT_TRUE(back == raised);
        NotificationSettings settings;
        settings.customer_name = QStringLiteral("Lakeside Clinic");
        // Compares the finished mail too, so the long text with its mixed line breaks and NUL must
        // lead to the same body as the original.
        EXPECT_EQ(escalation_email(back, settings, 5).body, escalation_email(raised, settings, 5).body);
        EXPECT_TRUE(log.text().isEmpty()) << log.text().toStdString();
    }

    // The three failures are an id without a row (the file holds two rows, so id + 100 is free), a
    // row that belongs to a different call, and a path whose folder does not exist.
    const struct
    {
        const char* name;
        QString database_file;
        qint64 id;
        const char* reason;
    } cases[] = {
        {"row gone", path, id + 100, "the event is no longer in the history"},
        {"another call under the id", path, other_id, "the history holds another event under this id"},
        {"history unreadable", folder.file(QStringLiteral("no-such-folder/history.db")), id, "unable to open"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        // A failed read still returns an event that can be mailed, so the escalation need not be
        // dropped for want of the raw message.
        const EventRecord back = stored_escalation_event(c.database_file, c.id, fields);
        EXPECT_TRUE(back.raw_message.startsWith(QStringLiteral("(The raw message could not be read back from the "
                                                               "history: ")))
            << back.raw_message.toStdString();
        EXPECT_TRUE(back.raw_message.contains(QLatin1String(c.reason))) << back.raw_message.toStdString();
        // With the note cleared, the rest must equal the fields handed in. In the second case this
        // shows that extension 999 from the wrong row has not slipped into the result.
        EventRecord rest = back;
        rest.raw_message.clear();
        EXPECT_TRUE(rest == fields) << "every other field as raised";
        EXPECT_EQ(log.messages(QStringLiteral("WARNING")).size(), 1) << log.text().toStdString();
    }
}

} // namespace
} // namespace olvane
