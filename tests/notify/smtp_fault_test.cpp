// Servers that break the session halfway: each send must end with a failure text that says what went
// wrong, the alert job must record it and return, and nothing may wait for a limit it does not need.
#include "base/email_status.h"
#include "base/message_queue.h"
#include "history/history_database.h"
#include "notify/email_jobs.h"
#include "notify/notification_settings.h"
#include "notify/smtp_delivery.h"
#include "tests/support/smtp_fault_server.h"
#include "tests/support/temp_folder.h"
#include "tests/support/test_certificates.h"
#include "tests/support/wait_until.h"

#include <QJsonArray>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>

namespace olvane {
namespace {

using namespace std::chrono_literals;
using testing::SmtpFaultServer;
using Mode = SmtpFaultServer::Mode;

const QString PASSWORD = QStringLiteral("Fault-Test-Pass-7");

// Each of these faults is visible to the client the moment it happens; a send that runs into the
// 20-second wait instead has missed it, so the bound stays below that limit.
constexpr std::chrono::seconds BOUND{15};

NotificationSettings settings_for(const SmtpFaultServer& server, const QString& security)
{
    NotificationSettings settings;
    settings.customer_name = QStringLiteral("Lakeside Clinic");
    settings.smtp_server = QStringLiteral("localhost");
    settings.smtp_port = server.port();
    settings.security = security;
    settings.sender_email = QStringLiteral("alerts@olvane.test");
    settings.password = PASSWORD;
    settings.recipients = QStringLiteral("ops@site.test");
    settings.auto_send = true;
    return settings;
}

SmtpOptions trusting_test_ca()
{
    return SmtpOptions{{testing::test_certificates().authority_certificate()}};
}

// Runs the work on a thread of its own and joins it. When the work has not ended within the bound the
// thread is left running, detached, and false comes back; the work must own everything it touches.
bool finishes_within(std::function<void()> work, std::chrono::seconds bound)
{
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    std::thread thread([work = std::move(work), done] {
        work();
        done->set_value();
    });
    if (finished.wait_for(bound) != std::future_status::ready) {
        thread.detach();
        return false;
    }
    thread.join();
    return true;
}

QString raw_message(qsizetype lines)
{
    return QStringLiteral("CALL: 911 dialled by ext 201\n").repeated(lines);
}

// The failure text of one send, or empty when it did not end in time.
QString failure_of_send(const NotificationSettings& settings, const QString& body)
{
    auto failure = std::make_shared<QString>();
    const bool finished = finishes_within(
        [settings, body, failure] {
            try {
                send_email_message(QStringLiteral("911 EMERGENCY CALL ALERT - Lakeside Clinic - Extension 201"), body,
                                   settings, trusting_test_ca());
                *failure = QStringLiteral("<the send succeeded>");
            } catch (const SendFailure& error) {
                *failure = error.text();
            } catch (const std::exception& error) {
                *failure = QStringLiteral("<not a SendFailure: %1>").arg(QString::fromUtf8(error.what()));
            }
        },
        BOUND);
    EXPECT_TRUE(finished) << "the send was still waiting after " << BOUND.count() << " seconds";
    return finished ? *failure : QString();
}

QStringList commands_of(const QJsonObject& session)
{
    QStringList commands;
    for (const QJsonValue& command : session.value(QLatin1String("commands")).toArray())
        commands.append(command.toString());
    return commands;
}

struct FaultCase
{
    const char* name;
    Mode mode;
    QString security;
    qsizetype message_lines;         // a long message is still being written when the server drops it
    QStringList failure_says_one_of; // the client's words for the fault, which depend on timing
    QStringList commands;            // what the server read before it broke the session
    QString fault;                   // what the server records having done
    bool tls;                        // the session was encrypted when it broke
};

void PrintTo(const FaultCase& c, std::ostream* out)
{
    *out << c.name;
}

class SmtpFaults : public ::testing::TestWithParam<FaultCase>
{
};

TEST_P(SmtpFaults, SendFailsWithATextAndTheAlertJobRecordsIt)
{
    const FaultCase& c = GetParam();
    SmtpFaultServer server(c.mode);
    ASSERT_NE(server.port(), 0);
    const NotificationSettings settings = settings_for(server, c.security);

    const QString failure = failure_of_send(settings, raw_message(c.message_lines));
    ASSERT_FALSE(failure.isEmpty());

    EXPECT_FALSE(failure.startsWith(QLatin1Char('<'))) << failure.toStdString();
    EXPECT_FALSE(failure.contains(PASSWORD)) << failure.toStdString();
    EXPECT_TRUE(std::any_of(c.failure_says_one_of.begin(), c.failure_says_one_of.end(), [&](const QString& words) {
        return failure.contains(words, Qt::CaseInsensitive);
    })) << failure.toStdString();

    // The fault struck where it was meant to, not at some earlier step.
    const QJsonArray sessions = server.sessions();
    ASSERT_EQ(sessions.size(), 1) << "one connection per send";
    const QJsonObject session = sessions.first().toObject();
    EXPECT_EQ(commands_of(session), c.commands);
    EXPECT_EQ(session.value(QLatin1String("fault")).toString(), c.fault);
    EXPECT_EQ(session.value(QLatin1String("tls")).toBool(), c.tls);
    EXPECT_FALSE(session.value(QLatin1String("message_complete")).toBool());

    // The same fault under the alert job, with a real history file.
    testing::TempFolder folder;
    auto database = std::make_shared<HistoryDatabase>(folder.file(QStringLiteral("history.db")));
    auto messages = std::make_shared<MessageQueue>();
    auto holder = std::make_shared<SettingsHolder>(settings);
    const std::shared_ptr<EmailJobs> jobs = EmailJobs::create(database, messages, holder, trusting_test_ca());
    EventRecord event;
    event.received_at = QStringLiteral("2025-03-04 02:05:09 PM");
    event.source_ip = QStringLiteral("10.0.0.5 (UDP)");
    event.dialed = QStringLiteral("911");
    event.result = QStringLiteral("Emergency call placed");
    event.user_extension = QStringLiteral("201");
    event.email_status = QStringLiteral("Pending");
    event.raw_message = raw_message(c.message_lines);
    const qint64 id = database->insert(event);

    ASSERT_TRUE(finishes_within([jobs, id, event] { jobs->email_event(id, event); }, BOUND))
        << "the alert job was still running after " << BOUND.count() << " seconds";

    const std::vector<UiMessage> posted = messages->take_all();
    ASSERT_EQ(posted.size(), 2u);
    EXPECT_TRUE(std::holds_alternative<HistoryRefreshMessage>(posted[0]));
    const auto* result = std::get_if<EmailResultMessage>(&posted[1]);
    ASSERT_NE(result, nullptr);
    EXPECT_FALSE(result->success);
    ASSERT_TRUE(result->text.startsWith(QStringLiteral("Emergency email failed:\n"))) << result->text.toStdString();
    const QString job_failure = result->text.mid(24);
    EXPECT_FALSE(job_failure.isEmpty());
    EXPECT_FALSE(job_failure.contains(PASSWORD));
    const QString status = database->fetch_one(id)->text(QStringLiteral("email_status"));
    EXPECT_TRUE(status.startsWith(QStringLiteral("Failed: "))) << status.toStdString();
    EXPECT_EQ(status, failed_email_status(job_failure));
    EXPECT_EQ(server.sessions().size(), 2) << "the job made one connection of its own";
}

const QStringList EHLO_AUTH_MAIL_RCPT_DATA = {QStringLiteral("EHLO"), QStringLiteral("AUTH PLAIN"),
                                              QStringLiteral("MAIL"), QStringLiteral("RCPT"), QStringLiteral("DATA")};
const QStringList EHLO_STARTTLS = {QStringLiteral("EHLO"), QStringLiteral("STARTTLS")};

INSTANTIATE_TEST_SUITE_P(
    Servers, SmtpFaults,
    ::testing::Values(
        FaultCase{"connection_dropped_in_data",
                  Mode::drop_in_data,
                  QStringLiteral("None"),
                  64,
                  {QStringLiteral("closed the connection"), QStringLiteral("Sending to localhost failed"),
                   QStringLiteral("Reading from localhost failed")},
                  EHLO_AUTH_MAIL_RCPT_DATA,
                  QStringLiteral("dropped"),
                  false},
        // About 9 MB, more than the loopback buffers take, so that the drop meets the client still writing.
        FaultCase{"connection_dropped_while_writing_a_long_message",
                  Mode::drop_in_data,
                  QStringLiteral("None"),
                  300'000,
                  {QStringLiteral("closed the connection"), QStringLiteral("Sending to localhost failed"),
                   QStringLiteral("Reading from localhost failed")},
                  EHLO_AUTH_MAIL_RCPT_DATA,
                  QStringLiteral("dropped"),
                  false},
        FaultCase{"tls_session_reset",
                  Mode::reset_tls,
                  QStringLiteral("SSL"),
                  64,
                  {QStringLiteral("closed the connection"), QStringLiteral("Sending to localhost failed"),
                   QStringLiteral("Reading from localhost failed")},
                  {QStringLiteral("EHLO"), QStringLiteral("AUTH PLAIN")},
                  QStringLiteral("reset"),
                  true},
        FaultCase{"starttls_answered_with_plain_text",
                  Mode::starttls_then_garbage,
                  QStringLiteral("STARTTLS"),
                  64,
                  {QStringLiteral("secure connection to localhost failed")},
                  EHLO_STARTTLS,
                  QStringLiteral("garbage"),
                  false},
        FaultCase{"starttls_agreed_then_closed",
                  Mode::starttls_then_close,
                  QStringLiteral("STARTTLS"),
                  64,
                  {QStringLiteral("secure connection to localhost failed")},
                  EHLO_STARTTLS,
                  QStringLiteral("closed"),
                  false},
        FaultCase{"starttls_agreement_with_injected_bytes",
                  Mode::starttls_with_injection,
                  QStringLiteral("STARTTLS"),
                  64,
                  {QStringLiteral("unexpected data after agreeing to STARTTLS")},
                  EHLO_STARTTLS,
                  QStringLiteral("injected"),
                  false}),
    [](const ::testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

// Replies that arrive in pieces with pauses between them are a slow server, not a broken one: each wait
// is bounded on its own, and the session as a whole may take longer than any single wait.
TEST(SmtpSlowServer, RepliesInPiecesStillDeliver)
{
    SmtpFaultServer server(Mode::slow_drip, 0.4);
    ASSERT_NE(server.port(), 0);
    EXPECT_EQ(failure_of_send(settings_for(server, QStringLiteral("None")), raw_message(64)),
              QStringLiteral("<the send succeeded>"));
    const QJsonArray sessions = server.sessions();
    ASSERT_EQ(sessions.size(), 1);
    const QJsonObject session = sessions.first().toObject();
    EXPECT_EQ(commands_of(session), EHLO_AUTH_MAIL_RCPT_DATA + QStringList{QStringLiteral("QUIT")});
    EXPECT_TRUE(session.value(QLatin1String("message_complete")).toBool());
}

// A server that keeps sending without ever finishing its replies renews every single wait; the session's
// own deadline ends it, the connection is let go, and the status says which limit struck.
TEST(SmtpDrippingServer, TheWholeSessionHasADeadlineAndTheStatusNamesIt)
{
    const struct
    {
        const char* name;
        Mode mode;
        double delay_seconds;
        int deadline_ms;
        const char* failure;
    } cases[] = {
        {"greeting that never ends", Mode::drip_greeting, 0.2, 3'000,
         "The server localhost did not complete the session within 3 seconds."},
        {"every reply slow, the deadline strikes mid-dialogue", Mode::slow_drip, 0.4, 2'500,
         "The server localhost did not complete the session within 2.5 seconds."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SmtpFaultServer server(c.mode, c.delay_seconds);
        ASSERT_NE(server.port(), 0);
        testing::TempFolder folder;
        auto database = std::make_shared<HistoryDatabase>(folder.file(QStringLiteral("history.db")));
        auto messages = std::make_shared<MessageQueue>();
        auto holder = std::make_shared<SettingsHolder>(settings_for(server, QStringLiteral("None")));
        SmtpOptions options = trusting_test_ca();
        options.session_deadline_ms = c.deadline_ms;
        const std::shared_ptr<EmailJobs> jobs = EmailJobs::create(database, messages, holder, options);
        EventRecord event;
        event.dialed = QStringLiteral("911");
        event.user_extension = QStringLiteral("201");
        event.email_status = QStringLiteral("Pending");
        event.raw_message = raw_message(4);
        const qint64 id = database->insert(event);

        const auto started = std::chrono::steady_clock::now();
        ASSERT_TRUE(finishes_within([jobs, id, event] { jobs->email_event(id, event); }, BOUND))
            << "the alert job was still held after " << BOUND.count() << " seconds";
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(c.deadline_ms + 3'000));

        const QString failure = QLatin1String(c.failure);
        EXPECT_EQ(database->fetch_one(id)->text(QStringLiteral("email_status")), failed_email_status(failure));
        const std::vector<UiMessage> posted = messages->take_all();
        ASSERT_EQ(posted.size(), 2u);
        const auto* result = std::get_if<EmailResultMessage>(&posted[1]);
        ASSERT_NE(result, nullptr);
        EXPECT_EQ(result->text, QStringLiteral("Emergency email failed:\n") + failure);
        const QJsonArray sessions = server.sessions();
        ASSERT_EQ(sessions.size(), 1);
        EXPECT_FALSE(commands_of(sessions.first().toObject()).contains(QStringLiteral("QUIT")))
            << "no further wait once the deadline has passed";
        if (c.mode == Mode::drip_greeting) {
            // The server itself sees the connection go.
            ASSERT_TRUE(testing::wait_until(
                [&] { return server.sessions().first().toObject().contains(QLatin1String("hung_up_after")); }, 10s));
            EXPECT_LT(server.sessions().first().toObject().value(QLatin1String("hung_up_after")).toDouble(),
                      c.deadline_ms / 1000.0 + 2);
        }
    }
}

} // namespace
} // namespace olvane
