#include "notify/webhook.h"

#include "base/background_thread.h"
#include "base/diagnostic_log.h"
#include "base/event_summary.h"
#include "notify/alerting_settings.h"
#include "notify/event_id_text.h"

#include <QEventLoop>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslConfiguration>
#include <QTimer>
#include <QUrl>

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
    std::unique_ptr<QNetworkReply> reply(manager.post(request, body));
    bool timed_out = false;
    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(&deadline, &QTimer::timeout, &loop, [&] {
        timed_out = true;
        reply->abort();
    });
    QObject::connect(reply.get(), &QNetworkReply::finished, &loop, &QEventLoop::quit);
    deadline.start(options.timeout_ms);
    if (!reply->isFinished())
        loop.exec();
    deadline.stop();

    Attempt attempt;
    attempt.http_status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (timed_out) {
        attempt.failure = QStringLiteral("no answer within %1 s").arg(options.timeout_ms / 1000.0);
        attempt.retry = true;
    } else if (attempt.http_status >= 200 && attempt.http_status < 300) {
        return attempt;
    } else if (attempt.http_status != 0) {
        const QString reason = reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString();
        attempt.failure = QStringLiteral("HTTP %1 %2").arg(attempt.http_status).arg(reason).trimmed();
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
    object.insert(QStringLiteral("id"), event_id ? QJsonValue(*event_id) : QJsonValue());
    for (const auto& [name, field] : EVENT_FIELDS)
        object.insert(QLatin1String(name), event.*field);
    object.insert(QStringLiteral("customer"), customer_name);
    object.insert(QStringLiteral("summary"), format_event(event, customer_name));
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

QString without_address(QString text, const QUrl& url)
{
    const QString host = url.host();
    for (const QString& form :
         {url.toString(), url.toDisplayString(), QString::fromUtf8(url.toEncoded()), url.path(), url.query()}) {
        // A path of "/" alone would turn every slash of the text into the placeholder.
        if (form.size() > 1 && form != host)
            text.replace(form, QStringLiteral("[web address]"));
    }
    return text;
}

WebhookOutcome post_webhook(const QString& address, const QByteArray& body, std::optional<qint64> event_id,
                            const WebhookOptions& options)
{
    WebhookOutcome outcome;
    try {
        if (!is_https_address(address)) {
            outcome.failure = QStringLiteral("the web address is not an https address");
        } else {
            const QUrl url(address, QUrl::StrictMode);
            for (;;) {
                const Attempt attempt = post_once(url, body, options);
                ++outcome.attempts;
                outcome.http_status = attempt.http_status;
                outcome.failure = attempt.failure;
                if (attempt.failure.isEmpty() || !attempt.retry || outcome.attempts == 2)
                    break;
                DiagnosticLog::instance().warning(QStringLiteral("Webhook post failed id=%1: %2; retrying in %3 s")
                                                      .arg(id_text(event_id), attempt.failure)
                                                      .arg(options.retry_delay_ms / 1000.0));
                std::this_thread::sleep_for(std::chrono::milliseconds(options.retry_delay_ms));
            }
        }
    } catch (const std::exception& error) {
        outcome.failure = QString::fromUtf8(error.what());
    } catch (...) {
        outcome.failure = QStringLiteral("unexpected failure");
    }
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
    return outcome;
}

void start_webhook_job(const QString& address, std::optional<qint64> event_id, const EventRecord& event,
                       const QString& customer_name, WebhookOptions options)
{
    start_background_thread("webhook", [address, event_id, event, customer_name, options = std::move(options)] {
        post_webhook(address, webhook_body(event_id, event, customer_name), event_id, options);
    });
}

} // namespace olvane
