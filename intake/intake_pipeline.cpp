#include "intake/intake_pipeline.h"

#include "base/diagnostic_log.h"
#include "base/message_queue.h"
#include "base/unicode_text.h"
#include "history/history_database.h"
#include "intake/event_parsing.h"
#include "intake/payload_decoding.h"
#include "intake/recognition.h"
#include "notify/notification_settings.h"

#include <QCryptographicHash>

#include <chrono>
#include <exception>

namespace olvane {
namespace {

double steady_seconds()
{
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

QString failure_details(const std::exception& failure)
{
    if (const auto* db = dynamic_cast<const DatabaseError*>(&failure))
        return db->text();
    return QString::fromStdString(failure.what());
}

} // namespace

IntakePipeline::IntakePipeline(std::shared_ptr<HistoryDatabase> database, std::shared_ptr<MessageQueue> messages,
                               std::shared_ptr<const SettingsHolder> settings, AlertJobStarter start_alert_job,
                               Clock clock)
    : database_(std::move(database)), messages_(std::move(messages)), settings_(std::move(settings)),
      start_alert_job_(std::move(start_alert_job)), clock_(clock ? std::move(clock) : Clock(steady_seconds))
{
}

long long IntakePipeline::discarded_messages() const
{
    std::lock_guard lock(intake_lock_);
    return discarded_messages_;
}

bool IntakePipeline::enter_fingerprint(Fingerprint fingerprint, double now)
{
    std::lock_guard lock(intake_lock_);
    // A fingerprint aged exactly the window stays; only older ones go.
    for (auto it = recent_events_.begin(); it != recent_events_.end();) {
        if (now - it.value() > DUPLICATE_WINDOW_SECONDS)
            it = recent_events_.erase(it);
        else
            ++it;
    }
    if (recent_events_.contains(fingerprint))
        return false;
    recent_events_.insert(std::move(fingerprint), now);
    return true;
}

void IntakePipeline::handle_message(QByteArrayView data, const QString& source_ip, const QString& protocol)
{
    finish(accept_payload(data, source_ip, protocol));
}

IntakePipeline::Outcome IntakePipeline::accept_payload(QByteArrayView data, const QString& source_ip,
                                                       const QString& protocol)
{
    const std::optional<QString> text = recognise(data);
    return text ? accept_text(*text, source_ip, protocol) : Outcome{};
}

std::optional<QString> IntakePipeline::recognise(QByteArrayView data)
{
    QString text;
    switch (recognise_uncounted(data, text)) {
    case Recognition::empty:
        return std::nullopt;
    case Recognition::routine:
        add_discarded(1);
        return std::nullopt;
    case Recognition::emergency:
        break;
    }
    return text;
}

IntakePipeline::Recognition IntakePipeline::recognise_uncounted(QByteArrayView data, QString& text)
{
    text = strip_white_space(decode_avaya_message(data));
    if (text.isEmpty())
        return Recognition::empty;
    return looks_like_emergency(text) ? Recognition::emergency : Recognition::routine;
}

void IntakePipeline::add_discarded(long long count)
{
    if (count == 0)
        return;
    std::lock_guard lock(intake_lock_);
    discarded_messages_ += count;
}

IntakePipeline::Outcome IntakePipeline::accept_text(const QString& text, const QString& source_ip,
                                                    const QString& protocol)
{
    Outcome outcome;
    outcome.source_ip = source_ip;
    outcome.protocol = protocol;
    const QString collapsed = collapse_white_space(text);
    const QByteArray digest =
        QCryptographicHash::hash(QByteArrayView(reinterpret_cast<const char*>(collapsed.utf16()), collapsed.size() * 2),
                                 QCryptographicHash::Sha256);
    if (!enter_fingerprint(Fingerprint{source_ip, digest}, clock_())) {
        outcome.kind = Outcome::Kind::duplicate;
        return outcome;
    }

    outcome.kind = Outcome::Kind::accepted;
    outcome.event = parse_emergency_message(text, source_ip);
    outcome.event.source_ip = source_ip + QStringLiteral(" (") + protocol + QLatin1Char(')');
    outcome.auto_send = settings_->current()->auto_send;
    outcome.event.email_status = outcome.auto_send ? QStringLiteral("Pending") : QStringLiteral("Not enabled");
    return outcome;
}

void IntakePipeline::finish(const Outcome& outcome)
{
    if (outcome.kind == Outcome::Kind::duplicate) {
        DiagnosticLog::instance().info(QStringLiteral("Duplicate emergency record suppressed from %1/%2")
                                           .arg(outcome.source_ip, outcome.protocol));
        return;
    }
    if (outcome.kind != Outcome::Kind::accepted)
        return;

    const EventRecord& event = outcome.event;
    // A record that cannot be stored still reaches the operator and the e-mail job: dropping a detected
    // emergency because the disk is full or the file is locked would be worse than an event without an id.
    std::optional<qint64> event_id;
    try {
        event_id = database_->insert(event);
    } catch (const std::exception& failure) {
        DiagnosticLog::instance().error(
            QStringLiteral("Emergency event could not be saved"),
            failure_details(failure) +
                QStringLiteral("\nsource=%1 protocol=%2 dialed=%3 extension=%4 result=%5")
                    .arg(outcome.source_ip, outcome.protocol, event.dialed, event.user_extension, event.result));
    }
    if (event_id) {
        DiagnosticLog::instance().warning(
            QStringLiteral("Emergency event id=%1 source=%2 protocol=%3 dialed=%4 extension=%5 result=%6")
                .arg(QString::number(*event_id), outcome.source_ip, outcome.protocol, event.dialed,
                     event.user_extension, event.result));
    }
    messages_->post(EventMessage{event_id, event});
    if (outcome.auto_send && start_alert_job_)
        start_alert_job_(event_id, event);
}

} // namespace olvane
