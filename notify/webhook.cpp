/*
 * Posts an alert as JSON to a web address and logs how it ended. start_webhook_job() puts the work
 * on shared send slots, where run_webhook_attempt() makes one attempt and queues a second if
 * needed; post_webhook() loops over the same attempts on the caller's thread and takes no slot.
 * Both go through attempt_webhook(), which calls post_once() and updates a WebhookOutcome. That
 * outcome must be carried from one attempt to the next, because its count ends the retries.
 */
#include "notify/webhook.h"

#include "base/diagnostic_log.h"
#include "base/event_summary.h"
#include "notify/alerting_settings.h"
#include "notify/event_id_text.h"
#include "notify/send_slots.h"

#include <QEventLoop>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslConfiguration>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <array>
#include <chrono>
#include <exception>
#include <memory>
#include <thread>
#include <utility>

namespace olvane {

namespace {

struct Attempt
{
    int http_status = 0;
    QString failure; // empty: a 2xx answer
    bool retry = false;
};

// Waits for Qt's asynchronous reply in a local event loop, so the call returns once the reply
// finishes, is cut off for its size or hits the deadline.
Attempt post_once(const QUrl& url, const QByteArray& body, const WebhookOptions& options)
{
    QNetworkAccessManager manager;
    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    // A redirect could lead away from https or to another host; it counts as an answer that failed.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
    if (!options.extra_ca_certificates.isEmpty())
        tls.addCaCertificates(options.extra_ca_certificates);
    request.setSslConfiguration(tls);

    QEventLoop loop;
    // The manager is the reply's parent. Declared later, the reply is destroyed first; in the
    // other order the manager would delete it and the unique_ptr would free it again.
    std::unique_ptr<QNetworkReply> reply(manager.post(request, body));
    reply->setReadBufferSize(options.max_reply_bytes);
    qint64 reply_bytes = 0;
    // Reading empties the buffer limited above; left full, it would stall the download and leave
    // the attempt to its deadline.
    QObject::connect(reply.get(), &QIODevice::readyRead, &loop, [&] {
        std::array<char, 16 * 1024> chunk;
        for (qint64 got = 0; (got = reply->read(chunk.data(), qint64(chunk.size()))) > 0;)
            reply_bytes += got;
        // The status is known by now, and it is the answer; the rest is not waited for.
        if (reply_bytes > options.max_reply_bytes && reply->isRunning())
            reply->abort();
    });
    bool timed_out = false;
    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(&deadline, &QTimer::timeout, &loop, [&] {
        timed_out = true;
        reply->abort();
    });
    QObject::connect(reply.get(), &QNetworkReply::finished, &loop, &QEventLoop::quit);
    deadline.start(options.timeout_ms);
    // A reply that has already finished sends no further signal to leave the loop.
    if (!reply->isFinished())
        loop.exec();
    deadline.stop();

    Attempt attempt;
    attempt.http_status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // Checked before the status: a 200 whose body is still arriving at the deadline counts as
    // failed and is retried. An answer aborted for its size is judged by its status instead, so
    // 200 with 100,000 bytes under the default limit of 65,536 succeeds.
    if (timed_out) {
        attempt.failure = QStringLiteral("no answer within %1 s").arg(options.timeout_ms / 1000.0);
        attempt.retry = true;
    } else if (attempt.http_status >= 200 && attempt.http_status < 300) {
        return attempt;
    } else if (attempt.http_status != 0) {
        const QString reason = reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString();
        attempt.failure = QStringLiteral("HTTP %1 %2").arg(attempt.http_status).arg(reason).trimmed();
        // 503 is tried again; 404, or a redirect such as 302, is final at once.
        attempt.retry = attempt.http_status >= 500;
    } else {
        attempt.failure = without_address(reply->errorString(), url);
        attempt.retry = true;
    }
    return attempt;
}

} // namespace

QByteArray webhook_body(std::optional<qint64> event_id, const EventRecord& event, const QString& customer_name)
{
    QJsonObject object;
    // Without an id the key stays, with the value null.
    object.insert(QStringLiteral("id"), event_id ? QJsonValue(*event_id) : QJsonValue());
    // Fields come from the table, so an entry added there is posted too. The keys inserted below
    // would replace a field of the same name.
    for (const auto& [name, field] : EVENT_FIELDS)
        object.insert(QLatin1String(name), event.*field);
    object.insert(QStringLiteral("customer"), customer_name);
    object.insert(QStringLiteral("summary"), format_event(event, customer_name));
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

QString without_address(QString text, const QUrl& url)
{
    const QString host = url.host();
    // The whole address comes before its parts: replacing the path first would break up the full
    // form, which would then no longer match.
    for (const QString& form :
         {url.toString(), url.toDisplayString(), QString::fromUtf8(url.toEncoded()), url.path(), url.query()}) {
        // A path of "/" alone would turn every slash of the text into the placeholder.
        if (form.size() > 1 && form != host)
            text.replace(form, QStringLiteral("[web address]"));
    }
    return text;
}

namespace {

struct WebhookJob
{
    QString address;
    QByteArray body;
    std::optional<qint64> event_id;
    WebhookOptions options;
};

// One attempt, counted into the outcome; true when a retry is due, which has then been logged.
bool attempt_webhook(const WebhookJob& job, WebhookOutcome& outcome)
{
    // An exception, even one from writing the warning, ends the job without a retry and becomes
    // the failure text.
    try {
        if (!is_https_address(job.address)) {
            outcome.failure = QStringLiteral("the web address is not an https address");
            return false;
        }
        const Attempt attempt = post_once(QUrl(job.address, QUrl::StrictMode), job.body, job.options);
        // Counted only once post_once() returns, so a refused address ends with 0 attempts. Two
        // 503 answers in a row give 1 and true, then 2 and false, with the second failure left in
        // the outcome.
        ++outcome.attempts;
        outcome.http_status = attempt.http_status;
        outcome.failure = attempt.failure;
        if (attempt.failure.isEmpty() || !attempt.retry || outcome.attempts == 2)
            return false;
        DiagnosticLog::instance().warning(QStringLiteral("Webhook post failed id=%1: %2; retrying in %3 s")
                                              .arg(id_text(job.event_id), attempt.failure)
                                              .arg(job.options.retry_delay_ms / 1000.0));
        return true;
    } catch (const std::exception& error) {
        outcome.failure = QString::fromUtf8(error.what());
    } catch (...) {
        outcome.failure = QStringLiteral("unexpected failure");
    }
    return false;
}

void log_outcome(WebhookOutcome& outcome, std::optional<qint64> event_id)
{
    // Set before the logging, so the flag holds even if that throws.
    outcome.delivered = outcome.failure.isEmpty();
    try {
        if (outcome.delivered)
            DiagnosticLog::instance().info(
                QStringLiteral("Webhook delivered id=%1: HTTP %2").arg(id_text(event_id)).arg(outcome.http_status));
        else
            DiagnosticLog::instance().error(QStringLiteral("Webhook post failed id=%1").arg(id_text(event_id)),
                                            outcome.failure);
    } catch (...) {
        // Logging itself failed (out of memory): nothing more can be reported from here.
    }
}

std::shared_ptr<SendSlots> webhook_slots()
{
    // Never destroyed: detached jobs may still take a slot while the process ends.
    static auto* const program_slots = new std::shared_ptr<SendSlots>(SendSlots::create(MAX_WEBHOOK_POSTS));
    return *program_slots;
}

// The outcome is copied into the queued retry, so the second run starts with attempts at 1 and
// stops at 2. A run that has queued a retry returns without logging and leaves the result to the
// later one.
void run_webhook_attempt(const std::shared_ptr<const WebhookJob>& job, WebhookOutcome outcome)
{
    if (attempt_webhook(*job, outcome)) {
        try {
            webhook_slots()->run_after(std::chrono::milliseconds(std::max(0, job->options.retry_delay_ms)), "webhook",
                                       [job, outcome] { run_webhook_attempt(job, outcome); });
            return;
        } catch (...) {
            // No thread for the wait: this attempt was the last.
        }
    }
    log_outcome(outcome, job->event_id);
}

} // namespace

WebhookOutcome post_webhook(const QString& address, const QByteArray& body, std::optional<qint64> event_id,
                            const WebhookOptions& options)
{
    const WebhookJob job{address, body, event_id, options};
    WebhookOutcome outcome;
    while (attempt_webhook(job, outcome))
        std::this_thread::sleep_for(std::chrono::milliseconds(options.retry_delay_ms));
    log_outcome(outcome, event_id);
    return outcome;
}

void start_webhook_job(const QString& address, std::optional<qint64> event_id, const EventRecord& event,
                       const QString& customer_name, WebhookOptions options)
{
    // Captured by value, since the caller's references may be gone by the time a slot is free. The
    // body is built inside the job, off the caller's thread.
    webhook_slots()->run("webhook", [address, event_id, event, customer_name, options = std::move(options)] {
        run_webhook_attempt(std::make_shared<const WebhookJob>(
                                WebhookJob{address, webhook_body(event_id, event, customer_name), event_id, options}),
                            WebhookOutcome{});
    });
}

} // namespace olvane
