/*
 * Checks webhook posting against a local HTTPS server, from the JSON body to retries, log lines
 * and background jobs. Tests that call post_webhook directly compare its WebhookOutcome with the
 * messages LogCapture holds and, where a server runs, with the requests it recorded. The job tests
 * go through start_webhook_job and learn the result by waiting for the delivery message in the
 * log. Two tests also check that the secret parts of an address stay out of the log and of error
 * texts.
 */
#include "notify/webhook.h"

#include "base/event_summary.h"
#include "tests/support/https_server.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_certificates.h"
#include "tests/support/wait_until.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpServer>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

namespace olvane {
namespace {

using namespace std::chrono_literals;
using testing::HttpsServer;
using testing::HttpsServerOptions;
using testing::LogCapture;

// The quotes, umlauts and line break have to survive JSON escaping and UTF-8 on the way to the
// server.
EventRecord sample_event()
{
    EventRecord event;
    event.received_at = QStringLiteral("2025-03-04 02:05:09 PM");
    event.source_ip = QStringLiteral("10.0.0.5 (UDP)");
    event.dialed = QStringLiteral("911");
    event.user_name = QStringLiteral("Front \"Desk\"");
    event.user_extension = QStringLiteral("201");
    event.location = QStringLiteral("Zahnärzte Süd");
    event.email_status = QStringLiteral("Not enabled");
    event.raw_message = QStringLiteral("CALL: 911\ndialled");
    return event;
}

// Short waits, and the test authority trusted as the system's would be.
WebhookOptions quick_options(int timeout_ms = 5'000)
{
    WebhookOptions options;
    options.timeout_ms = timeout_ms;
    // The retry test expects a gap of at least 0.3 s between two requests, so the two numbers
    // change together.
    options.retry_delay_ms = 300;
    options.extra_ca_certificates = {testing::test_certificates().authority_certificate()};
    return options;
}

TEST(Webhook, PostsTheEventAsJson)
{
    LogCapture log;
    HttpsServer server;
    ASSERT_NE(server.port(), 0);
    const EventRecord event = sample_event();

    const WebhookOutcome outcome = post_webhook(server.url(QStringLiteral("/hook")),
                                                webhook_body(7, event, QStringLiteral("Acme")), 7, quick_options());

    EXPECT_TRUE(outcome.delivered) << outcome.failure.toStdString();
    EXPECT_EQ(outcome.attempts, 1);
    const QJsonArray requests = server.requests();
    ASSERT_EQ(requests.size(), 1);
    const QJsonObject request = requests.first().toObject();
    EXPECT_EQ(request.value(QLatin1String("path")).toString(), QStringLiteral("/hook"));
    EXPECT_EQ(request.value(QLatin1String("content_type")).toString(), QStringLiteral("application/json"));
    const QJsonObject body = QJsonDocument::fromJson(request.value(QLatin1String("body")).toString().toUtf8()).object();
    EXPECT_EQ(body.value(QLatin1String("id")).toInteger(), 7);
    EXPECT_EQ(body.value(QLatin1String("user_name")).toString(), event.user_name);
    EXPECT_EQ(body.value(QLatin1String("location")).toString(), event.location);
    EXPECT_EQ(body.value(QLatin1String("raw_message")).toString(), event.raw_message);
    EXPECT_EQ(body.value(QLatin1String("email_status")).toString(), event.email_status);
    EXPECT_EQ(body.value(QLatin1String("elin")).toString(), QString());
    EXPECT_EQ(body.value(QLatin1String("customer")).toString(), QStringLiteral("Acme"));
    EXPECT_EQ(body.value(QLatin1String("summary")).toString(), format_event(event, QStringLiteral("Acme")));
    // An exact count catches a field added or dropped that the lookups above do not name.
    EXPECT_EQ(body.size(), 17 + 3);
    EXPECT_EQ(log.messages(QStringLiteral("INFO")), QStringList{QStringLiteral("Webhook delivered id=7: HTTP 200")});
}

// A port that was just free: nothing listens there.
quint16 closed_port()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    // The system chose the port, as listen() was given 0. It has to be read before close(), after
    // which serverPort() gives 0.
    const quint16 port = probe.serverPort();
    probe.close();
    return port;
}

// A single status serves every request, so "500" answers both attempts of a retry. A
// comma-separated list is used in turn: "500,200" fails first and then succeeds.
HttpsServerOptions answering(const char* statuses, double delay_seconds = 0)
{
    HttpsServerOptions options;
    options.statuses = QLatin1String(statuses);
    options.delay_seconds = delay_seconds;
    return options;
}

// Self-signed: no authority vouches for it, wherever the test authority is trusted (under Wine the whole
// prefix trusts it).
HttpsServerOptions self_signed()
{
    HttpsServerOptions options = answering("200");
    options.certificate = testing::test_certificates().untrusted;
    return options;
}

// Each row pairs a server's behaviour with the expected result. A 500, a time-out, a refused
// connection and a certificate failure lead to a second attempt; a 404 ends after one.
TEST(Webhook, RetriesOnceOnNetworkFailuresAndServerErrorsOnly)
{
    const struct
    {
        const char* name;
        HttpsServerOptions server;
        bool refused_port;
        bool trust_test_ca;
        bool delivered;
        int attempts;
        const char* failure; // part of the logged reason
    } cases[] = {
        {"500 then 200", answering("500,200"), false, true, true, 2, ""},
        {"500 twice", answering("500"), false, true, false, 2, "HTTP 500"},
        {"404 is not retried", answering("404"), false, true, false, 1, "HTTP 404"},
        {"slow server", answering("200", 4.0), false, true, false, 2, "no answer within 1 s"},
        {"refused connection", answering("200"), true, true, false, 2, "refused"},
        {"certificate of an unknown authority", self_signed(), false, false, false, 2, "certificate"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        std::unique_ptr<HttpsServer> server;
        QString address;
        // Path and query each hold a marker word, which the last check of the loop looks for in
        // the whole log.
        const QString path = QStringLiteral("/hooks/SECRET-TOKEN?key=SECRET-KEY");
        if (c.refused_port) {
            address = QStringLiteral("https://localhost:%1%2").arg(closed_port()).arg(path);
        } else {
            server = std::make_unique<HttpsServer>(c.server);
            ASSERT_NE(server->port(), 0);
            address = server->url(path);
        }
        // Shorter than the slow server's 4 s, so both attempts time out; it is also the "1 s" in
        // that row's text.
        WebhookOptions options = quick_options(1'000);
        if (!c.trust_test_ca)
            options.extra_ca_certificates.clear();

        const WebhookOutcome outcome = post_webhook(address, webhook_body(3, sample_event(), QString()), 3, options);

        EXPECT_EQ(outcome.delivered, c.delivered) << outcome.failure.toStdString();
        EXPECT_EQ(outcome.attempts, c.attempts);
        EXPECT_TRUE(outcome.failure.contains(QLatin1String(c.failure), Qt::CaseInsensitive))
            << outcome.failure.toStdString();
        // The gap can be measured only if two requests reached the server. A refused connection
        // has no server, and a failed certificate check ends the handshake before a request is
        // sent.
        if (server && c.attempts == 2 && c.trust_test_ca) {
            const QJsonArray requests = server->requests();
            ASSERT_EQ(requests.size(), 2);
            const double gap = requests[1].toObject().value(QLatin1String("time")).toDouble() -
                               requests[0].toObject().value(QLatin1String("time")).toDouble();
            EXPECT_GE(gap, 0.3) << "the retry waits for its delay";
        }
        // One warning per retry: two attempts give one, a single attempt none. The final failure
        // is logged as an error instead.
        EXPECT_EQ(log.messages(QStringLiteral("WARNING")).size(), c.attempts - 1);
        if (c.delivered)
            EXPECT_EQ(log.messages(QStringLiteral("INFO")),
                      QStringList{QStringLiteral("Webhook delivered id=3: HTTP 200")});
        else
            EXPECT_TRUE(log.messages(QStringLiteral("ERROR")).contains(QStringLiteral("Webhook post failed id=3")));
        EXPECT_FALSE(log.text().contains(QLatin1String("SECRET"))) << log.text().toStdString();
    }
}

TEST(Webhook, ErrorTextsHideTheAddressButNoMore)
{
    // The whole address is replaced, and so are its path and query where they stand alone; the
    // host stays. A path of just "/" must not be searched for, or "TLS/SSL" would be cut apart.
    // Nor must the empty query of the last row, since replacing empty text would put the marker
    // between all characters.
    const struct
    {
        const char* address;
        const char* text;
        const char* hidden;
    } cases[] = {
        {"https://hooks.example/v1/SECRET?key=KEY", "Error posting https://hooks.example/v1/SECRET?key=KEY",
         "Error posting [web address]"},
        {"https://hooks.example/v1/SECRET?key=KEY", "path /v1/SECRET query key=KEY",
         "path [web address] query [web address]"},
        {"https://hooks.example/", "TLS/SSL closed by hooks.example", "TLS/SSL closed by hooks.example"},
        {"https://hooks.example/a?", "a/b?c", "a/b?c"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(without_address(QLatin1String(c.text), QUrl(QLatin1String(c.address))), QLatin1String(c.hidden));
    }
}

TEST(Webhook, OnlyHttpsAddressesAreUsed)
{
    LogCapture log;
    // The scheme is checked before any connection is tried, so no server is needed and attempts
    // stays 0; the failure is still logged.
    const WebhookOutcome outcome =
        post_webhook(QStringLiteral("http://localhost:1/hook"), webhook_body(1, sample_event(), QString()), 1, {});
    EXPECT_FALSE(outcome.delivered);
    EXPECT_EQ(outcome.attempts, 0);
    EXPECT_TRUE(log.messages(QStringLiteral("ERROR")).contains(QStringLiteral("Webhook post failed id=1")));
}

TEST(Webhook, TheJobReturnsAtOnceAndPostsOnItsOwnThread)
{
    LogCapture log;
    HttpsServerOptions slow;
    slow.delay_seconds = 2;
    HttpsServer server(slow);
    ASSERT_NE(server.port(), 0);

    start_webhook_job(server.url(QStringLiteral("/hook")), 9, sample_event(), QStringLiteral("Acme"), quick_options());
    // The server holds its answer for 2 s, so a delivery message at this point would mean that the
    // call had blocked.
    EXPECT_TRUE(log.messages(QStringLiteral("INFO")).isEmpty()) << "the caller did not wait for the answer";

    // The wait also keeps log and server alive while the job still needs them.
    EXPECT_TRUE(testing::wait_until(
        [&] {
            return log.messages(QStringLiteral("INFO")).contains(QStringLiteral("Webhook delivered id=9: HTTP 200"));
        },
        30s));
    EXPECT_EQ(server.requests().size(), 1);
}

// A receiver that never ends its answer: the attempt ends soon after the bound, long before its time-out,
// and the status it gave is the answer.
TEST(Webhook, AnEndlessAnswerIsCutShortAndItsStatusCounts)
{
    const struct
    {
        const char* status;
        bool delivered;
        int attempts;
        const char* failure;
    } cases[] = {
        {"200", true, 1, ""},
        {"503", false, 2, "HTTP 503"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        LogCapture log;
        HttpsServerOptions endless = answering(c.status);
        endless.endless = true;
        HttpsServer server(endless);
        ASSERT_NE(server.port(), 0);
        // Far above the 5 s allowed below: had the time-out ended an attempt, that one alone would
        // take 10 s. The 503 row has to fit two attempts and the 300 ms delay into those 5 s.
        const WebhookOptions options = quick_options(10'000);

        const auto started = std::chrono::steady_clock::now();
        const WebhookOutcome outcome =
            post_webhook(server.url(QStringLiteral("/hook")), webhook_body(3, sample_event(), QString()), 3, options);

        EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << "the bound ended the attempts, not the time-out";
        EXPECT_EQ(outcome.delivered, c.delivered) << outcome.failure.toStdString();
        EXPECT_EQ(outcome.attempts, c.attempts);
        EXPECT_TRUE(outcome.failure.contains(QLatin1String(c.failure))) << outcome.failure.toStdString();
        EXPECT_EQ(server.requests().size(), c.attempts);
    }
}

TEST(Webhook, AtMostTheCapOfJobsPostAtOnceAndEveryOneIsDelivered)
{
    LogCapture log;
    HttpsServer server(answering("200", 0.4));
    ASSERT_NE(server.port(), 0);
    // Three times the cap, so some jobs have to wait their turn; the 0.4 s delay keeps posts open
    // long enough to overlap.
    constexpr int JOBS = 3 * MAX_WEBHOOK_POSTS;

    for (int id = 1; id <= JOBS; ++id)
        start_webhook_job(server.url(QStringLiteral("/hook")), id, sample_event(), QStringLiteral("Acme"),
                          quick_options());

    ASSERT_TRUE(testing::wait_until(
        [&] { return log.count_containing(QStringLiteral("INFO"), QStringLiteral("Webhook delivered id=")) == JOBS; },
        60s))
        << log.text().toStdString();
    const QJsonArray requests = server.requests();
    ASSERT_EQ(requests.size(), JOBS);
    // The largest in_hand among the requests is taken as the most posts at once. The upper bound
    // alone would also hold if jobs ran one by one, so the lower bound of 2 checks that they
    // overlap.
    int most = 0;
    for (const QJsonValue& request : requests)
        most = std::max(most, request.toObject().value(QLatin1String("in_hand")).toInt());
    EXPECT_LE(most, MAX_WEBHOOK_POSTS);
    EXPECT_GE(most, 2) << "the jobs still post side by side";
}

} // namespace
} // namespace olvane
