// Servers that break the session halfway: each send must end with a failure text that says what went
// wrong, the alert job must record it and return, and nothing may wait for a limit it does not need.
#include "base/email_status.h"
#include "base/message_queue.h"
#include "history/history_database.h"
#include "notify/email_jobs.h"
#include "notify/notification_settings.h"
#include "notify/smtp_delivery.h"
#include "tests/support/smtp_fault_server.h"
#include "tests/support/smtp_server.h"
#include "tests/support/temp_folder.h"
#include "tests/support/test_certificates.h"
#include "tests/support/wait_until.h"

#include <QJsonArray>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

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

// One alert job's world: a real history file, the UI queue and the settings, under the given options.
struct AlertJobRig
{
    AlertJobRig(const NotificationSettings& settings, const SmtpOptions& options)
        : database(std::make_shared<HistoryDatabase>(folder.file(QStringLiteral("history.db")))),
          messages(std::make_shared<MessageQueue>()), holder(std::make_shared<SettingsHolder>(settings)),
          jobs(EmailJobs::create(database, messages, holder, options))
    {
    }

    // A stored call whose e-mail is still to be sent, and its event record.
    std::pair<qint64, EventRecord> call(int extension)
    {
        EventRecord event;
        event.dialed = QStringLiteral("911");
        event.user_extension = QString::number(extension);
        event.email_status = QStringLiteral("Pending");
        event.raw_message = raw_message(4);
        return {database->insert(event), event};
    }
    QString status_of(qint64 id) const { return database->fetch_one(id)->text(QStringLiteral("email_status")); }

    testing::TempFolder folder;
    std::shared_ptr<HistoryDatabase> database;
    std::shared_ptr<MessageQueue> messages;
    std::shared_ptr<SettingsHolder> holder;
    std::shared_ptr<EmailJobs> jobs;
};

SmtpOptions waiting_at_most(int wait_ms)
{
    SmtpOptions options = trusting_test_ca();
    options.wait_ms = wait_ms;
    return options;
}

// Every reply is slow but whole within the bound, and the session takes several times the bound: the
// message goes through, however long the session as a whole.
TEST(SmtpSlowServer, RepliesWithinTheBoundDeliverHoweverLongTheSession)
{
    constexpr int WAIT_MS = 2'000;
    SmtpFaultServer server(Mode::slow_replies, 1.4);
    ASSERT_NE(server.port(), 0);
    AlertJobRig rig(settings_for(server, QStringLiteral("None")), waiting_at_most(WAIT_MS));
    const auto [id, event] = rig.call(201);

    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(finishes_within([jobs = rig.jobs, id = id, event = event] { jobs->email_event(id, event); }, BOUND));
    EXPECT_GT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(3 * WAIT_MS));

    EXPECT_EQ(rig.status_of(id), QStringLiteral("Sent"));
    const QJsonArray sessions = server.sessions();
    ASSERT_EQ(sessions.size(), 1);
    EXPECT_EQ(commands_of(sessions.first().toObject()), EHLO_AUTH_MAIL_RCPT_DATA + QStringList{QStringLiteral("QUIT")});
    EXPECT_TRUE(sessions.first().toObject().value(QLatin1String("message_complete")).toBool());
}

// A reply that keeps coming without ever being whole fails once the bound on the whole reply has passed,
// however recently its last byte came; the connection is let go and the status names the bound.
TEST(SmtpDrippingServer, AReplyNotWholeWithinTheBoundFailsAndTheStatusNamesIt)
{
    constexpr int WAIT_MS = 2'000;
    const struct
    {
        const char* name;
        Mode mode;
        double delay_seconds;
        QStringList commands;
    } cases[] = {
        {"greeting that never ends, a byte every 0.2 s", Mode::drip_greeting, 0.2, {}},
        // Each line of the two-line EHLO reply comes within 1.2 s, the whole reply only after 2.4 s.
        {"EHLO reply whose lines come one by one", Mode::slow_drip, 1.2, {QStringLiteral("EHLO")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SmtpFaultServer server(c.mode, c.delay_seconds);
        ASSERT_NE(server.port(), 0);
        AlertJobRig rig(settings_for(server, QStringLiteral("None")), waiting_at_most(WAIT_MS));
        const auto [id, event] = rig.call(201);

        const auto started = std::chrono::steady_clock::now();
        ASSERT_TRUE(finishes_within([jobs = rig.jobs, id = id, event = event] { jobs->email_event(id, event); }, BOUND))
            << "the alert job was still held after " << BOUND.count() << " seconds";
        // Far below the program's 20 s; loosely, as the test's authorities are gathered before the connection,
        // which takes seconds under Wine. The server's clock below measures the bound itself.
        const auto took = std::chrono::steady_clock::now() - started;
        EXPECT_LT(took, std::chrono::milliseconds(WAIT_MS + 5'000));

        const QString failure = QStringLiteral("The server localhost did not answer within 2 seconds.");
        EXPECT_EQ(rig.status_of(id), failed_email_status(failure));
        const std::vector<UiMessage> posted = rig.messages->take_all();
        ASSERT_EQ(posted.size(), 2u);
        const auto* result = std::get_if<EmailResultMessage>(&posted[1]);
        ASSERT_NE(result, nullptr);
        EXPECT_EQ(result->text, QStringLiteral("Emergency email failed:\n") + failure);
        const QJsonArray sessions = server.sessions();
        ASSERT_EQ(sessions.size(), 1);
        EXPECT_EQ(commands_of(sessions.first().toObject()), c.commands) << "no QUIT after a reply that never ended";
        if (c.mode == Mode::drip_greeting) {
            EXPECT_GE(took, std::chrono::milliseconds(WAIT_MS - 100));
            // The server itself sees the connection go.
            ASSERT_TRUE(testing::wait_until(
                [&] { return server.sessions().first().toObject().contains(QLatin1String("hung_up_after")); }, 10s));
            const double hung_up_after =
                server.sessions().first().toObject().value(QLatin1String("hung_up_after")).toDouble();
            EXPECT_GE(hung_up_after, WAIT_MS / 1000.0 - 0.1);
            EXPECT_LT(hung_up_after, WAIT_MS / 1000.0 + 1);
        }
    }
}

// A resolver that holds its answers until the test lets them go (or 30 s have passed, so that no thread
// of the test outlives it for long).
class HeldResolver
{
public:
    ~HeldResolver() { release(); }

    HostLookup lookup()
    {
        return [state = state_](const QString&) {
            std::unique_lock lock(state->mutex);
            ++state->asked;
            state->changed.wait_for(lock, 30s, [&] { return state->released; });
            return HostLookupResult{{}, QStringLiteral("answered too late")};
        };
    }
    int asked() const
    {
        std::lock_guard lock(state_->mutex);
        return state_->asked;
    }
    void release()
    {
        std::lock_guard lock(state_->mutex);
        state_->released = true;
        state_->changed.notify_all();
    }

private:
    struct State
    {
        std::mutex mutex;
        std::condition_variable changed;
        bool released = false;
        int asked = 0;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Every send slot taken by a job whose server name the resolver never answers: each fails at the bound as
// a connection failure and lets its slot go, so a call after them is still e-mailed while the resolver
// keeps silent.
TEST(SmtpHostLookup, AResolverThatNeverAnswersFailsAtTheBoundAndReleasesTheSlot)
{
    constexpr int WAIT_MS = 2'000;
    HeldResolver resolver;
    NotificationSettings unresolved;
    unresolved.smtp_server = QStringLiteral("mail.unanswered.test");
    unresolved.smtp_port = 587;
    unresolved.security = QStringLiteral("None");
    unresolved.sender_email = QStringLiteral("alerts@olvane.test");
    unresolved.password = PASSWORD;
    unresolved.recipients = QStringLiteral("ops@site.test");
    SmtpOptions options = waiting_at_most(WAIT_MS);
    options.host_lookup = resolver.lookup();
    AlertJobRig held(unresolved, options);
    testing::SmtpServer good;
    ASSERT_NE(good.port(), 0);
    NotificationSettings reachable = unresolved;
    reachable.smtp_server = QStringLiteral("localhost");
    reachable.smtp_port = good.port();
    reachable.sender_email = good.options().user;
    reachable.password = good.options().password;
    AlertJobRig after(reachable, trusting_test_ca());

    const auto started = std::chrono::steady_clock::now();
    std::vector<qint64> ids;
    for (int i = 0; i < EmailJobs::MAX_ALERT_JOBS; ++i) {
        const auto [id, event] = held.call(200 + i);
        ids.push_back(id);
        held.jobs->start_alert_job(id, event);
    }
    const auto [late_id, late_event] = after.call(300);
    after.jobs->start_alert_job(late_id, late_event);

    const QString status = failed_email_status(QStringLiteral("Could not connect to mail.unanswered.test on port 587: "
                                                              "the host name lookup got no answer within 2 seconds"));
    const auto all_failed = [&] {
        return std::all_of(ids.begin(), ids.end(), [&](qint64 id) { return held.status_of(id) == status; });
    };
    ASSERT_TRUE(testing::wait_until(all_failed, 10s)) << held.status_of(ids.front()).toStdString() << "\n"
                                                      << status.toStdString();
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_GE(took, std::chrono::milliseconds(WAIT_MS - 100));
    EXPECT_LT(took, std::chrono::milliseconds(WAIT_MS + 3'000));
    EXPECT_EQ(resolver.asked(), EmailJobs::MAX_ALERT_JOBS);

    // A copy: clang 14 cannot capture a structured binding.
    const qint64 late = late_id;
    ASSERT_TRUE(testing::wait_until([&] { return after.status_of(late) == QLatin1String("Sent"); }, 10s))
        << after.status_of(late).toStdString();
    EXPECT_EQ(resolver.asked(), EmailJobs::MAX_ALERT_JOBS) << "the resolver was still holding every lookup";
    EXPECT_EQ(good.messages().size(), 1);
}

// The addresses of a name are tried in turn, and a lookup that fails is a connection failure.
TEST(SmtpHostLookup, AddressesAreTriedInTurnAndAFailedLookupCannotConnect)
{
    SmtpFaultServer server(Mode::slow_drip, 0.01);
    ASSERT_NE(server.port(), 0);
    const struct
    {
        const char* name;
        HostLookupResult answer;
        QString outcome;
    } cases[] = {
        // Nothing listens on 127.0.0.2, which is loopback too: refused at once.
        {"second address",
         {{QHostAddress(QStringLiteral("127.0.0.2")), QHostAddress::LocalHost}, {}},
         QStringLiteral("<the send succeeded>")},
        {"no such host",
         {{}, QStringLiteral("Host not found")},
         QStringLiteral("Could not connect to mail.olvane.test on port %1: Host not found").arg(server.port())},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NotificationSettings settings = settings_for(server, QStringLiteral("None"));
        settings.smtp_server = QStringLiteral("mail.olvane.test");
        auto asked = std::make_shared<QString>();
        SmtpOptions options = trusting_test_ca();
        options.host_lookup = [asked, answer = c.answer](const QString& name) {
            *asked = name;
            return answer;
        };
        QString outcome;
        try {
            send_email_message(QStringLiteral("s"), QStringLiteral("b"), settings, options);
            outcome = QStringLiteral("<the send succeeded>");
        } catch (const SendFailure& failure) {
            outcome = failure.text();
        }
        EXPECT_EQ(outcome, c.outcome);
        EXPECT_EQ(*asked, QStringLiteral("mail.olvane.test"));
    }
}

} // namespace
} // namespace olvane
