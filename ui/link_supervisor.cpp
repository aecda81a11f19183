/*
 * Once a second, compares the arrival stamp with the last one seen: a change restarts the quiet
 * period, and no change lets it grow until it reaches the set minutes. check() makes every
 * decision, while raise_silence() and end_silence() do the logging, the e-mail and the signal.
 * Both measure from quiet_since_, so it must still hold the start of the silence when they run.
 */
#include "ui/link_supervisor.h"

#include "base/diagnostic_log.h"
#include "notify/link_email.h"
#include "notify/notification_settings.h"

#include <QDateTime>
#include <QHostInfo>

#include <chrono>

namespace olvane {

QString silence_length_text(qint64 milliseconds)
{
    const qint64 minutes = milliseconds / 60000;
    if (minutes < 1)
        return QStringLiteral("less than a minute");
    if (minutes < 60)
        return QStringLiteral("%1 min").arg(minutes);
    // For example, 7,500,000 ms is 125 whole minutes, shown as "2 h 5 min".
    return QStringLiteral("%1 h %2 min").arg(minutes / 60).arg(minutes % 60);
}

QString last_record_text(qint64 wall_ms)
{
    // Without this, a stamp of 0 would be shown as a date around 1970.
    if (wall_ms <= 0)
        return QStringLiteral("none since the program started");
    return QDateTime::fromMSecsSinceEpoch(wall_ms).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

LinkSupervisor::LinkSupervisor(std::shared_ptr<const SettingsHolder> settings, LinkSupervisorHooks hooks,
                               QObject* parent)
    : QObject(parent), settings_(std::move(settings)), hooks_(std::move(hooks))
{
    timer_.setInterval(CHECK_MILLISECONDS);
    connect(&timer_, &QTimer::timeout, this, &LinkSupervisor::check);
}

void LinkSupervisor::start()
{
    timer_.start();
}

qint64 LinkSupervisor::now() const
{
    if (hooks_.monotonic_ms)
        return hooks_.monotonic_ms();
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

void LinkSupervisor::check()
{
    const auto settings = settings_->current();
    const qint64 stamp = hooks_.last_arrival_ms ? hooks_.last_arrival_ms() : 0;
    const qint64 at = now();
    if (!settings->alerting.supervise_link) {
        if (silent_) {
            silent_ = false;
            DiagnosticLog::instance().info(QStringLiteral("Link supervision turned off"));
            emit silence_changed(0);
        }
        // Makes the next check with the option on start a fresh quiet period, so time spent
        // switched off never counts as silence.
        watching_ = false;
        return;
    }
    if (!watching_) {
        // Turned on (or started) now: the silence counts from here.
        watching_ = true;
        seen_stamp_ = stamp;
        quiet_since_ = at;
        return;
    }
    // Any difference counts as an arrival, even a smaller stamp after the wall clock was set back.
    if (stamp != seen_stamp_) {
        seen_stamp_ = stamp;
        if (silent_)
            end_silence(at);
        // Moved only after end_silence(), which needs the old value for the length.
        quiet_since_ = at;
        return;
    }
    const int threshold = settings->alerting.supervise_minutes;
    // Rounds down: with a threshold of 2, 119,999 ms gives 1 and raises nothing, 120,000 ms does.
    const int minutes = static_cast<int>((at - quiet_since_) / 60000);
    if (!silent_ && minutes >= threshold)
        raise_silence(at, threshold);
    else if (silent_ && minutes != shown_minutes_ && minutes > 0) {
        // Remembering the minute limits the signal to one per minute, though checks run each
        // second.
        shown_minutes_ = minutes;
        emit silence_changed(minutes);
    }
}

void LinkSupervisor::raise_silence(qint64 at, int threshold_minutes)
{
    // Set before the signal, so slots calling silent_minutes() see the new state; it also keeps
    // later checks from raising the same silence again.
    silent_ = true;
    // Can exceed the threshold, for instance when the setting is lowered from 15 to 5 after 10
    // quiet minutes.
    shown_minutes_ = static_cast<int>((at - quiet_since_) / 60000);
    const QString last = last_record_text(seen_stamp_);
    DiagnosticLog::instance().error(
        threshold_minutes == 1
            ? QStringLiteral("No records from the phone system for 1 minute")
            : QStringLiteral("No records from the phone system for %1 minutes").arg(threshold_minutes),
        QStringLiteral("last record received: ") + last);
    if (hooks_.trouble_sound)
        hooks_.trouble_sound();
    const auto settings = settings_->current();
    if (settings->auto_send)
        start_link_email_job(link_silent_email(*settings, threshold_minutes, last,
                                               hooks_.host_name ? hooks_.host_name() : QHostInfo::localHostName()),
                             settings, hooks_.smtp_options);
    emit silence_changed(shown_minutes_);
}

void LinkSupervisor::end_silence(qint64 at)
{
    silent_ = false;
    // Counts from the last arrival, not from the alarm.
    const QString length = silence_length_text(at - quiet_since_);
    DiagnosticLog::instance().info(
        QStringLiteral("Records from the phone system arrive again after %1 of silence").arg(length));
    const auto settings = settings_->current();
    if (settings->auto_send)
        start_link_email_job(
            link_back_email(*settings, length, hooks_.host_name ? hooks_.host_name() : QHostInfo::localHostName()),
            settings, hooks_.smtp_options);
    emit silence_changed(0);
}

} // namespace olvane
