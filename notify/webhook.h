#pragma once

#include "base/event_record.h"

#include <QByteArray>
#include <QList>
#include <QSslCertificate>
#include <QString>
#include <QUrl>

#include <optional>

namespace olvane {

// Webhook jobs that post at once; the others wait their turn in arrival order.
constexpr int MAX_WEBHOOK_POSTS = 8;

struct WebhookOptions
{
    // Each attempt as a whole, from connecting to the last byte of the answer.
    int timeout_ms = 20'000;
    // Wait before the one retry after a network failure or a 5xx answer.
    int retry_delay_ms = 30'000;
    // Only the answer's status is used; its body is read away as it comes, and an attempt ends once more
    // than this has come, so that an endless answer costs neither memory nor the whole time-out.
    qint64 max_reply_bytes = 64 * 1024;
    // Tests only: authorities trusted besides the system's own. The program passes none.
    QList<QSslCertificate> extra_ca_certificates;
};

// The JSON object posted for an alert: the event's id and fields, the customer name and the summary text.
QByteArray webhook_body(std::optional<qint64> event_id, const EventRecord& event, const QString& customer_name);

struct WebhookOutcome
{
    bool delivered = false;
    int attempts = 0;
    int http_status = 0; // of the last answer; 0 when none came
    QString failure;     // empty when delivered; never holds the web address
};

// The text with every form of the address, its path and its query replaced by "[web address]": the address
// may carry a gateway's access token, which never reaches the log.
QString without_address(QString text, const QUrl& url);

// Posts the body to an https address, retrying once, and writes the outcome to the diagnostic log. Blocks
// the calling thread (which needs no event loop of its own) for at most two attempts and the wait between
// them. Never throws.
WebhookOutcome post_webhook(const QString& address, const QByteArray& body, std::optional<qint64> event_id,
                            const WebhookOptions& options = {});
// The same as a job on a background thread, so the alert and the e-mail never wait for it. At most
// MAX_WEBHOOK_POSTS jobs post at once; the wait before a retry holds none of those places.
void start_webhook_job(const QString& address, std::optional<qint64> event_id, const EventRecord& event,
                       const QString& customer_name, WebhookOptions options = {});

} // namespace olvane
