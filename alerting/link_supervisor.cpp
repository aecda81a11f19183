/*
 * Turns a long pause in records from the phone system into a latched trouble, with log records,
 * e-mails, signals and a repeated sound. A timer runs check() every second, and check() compares
 * the arrival stamp with the one it saw before and decides whether a silence starts, goes on or
 * ends. Silence and trouble are separate states: returning records end the silence but leave the
 * trouble latched, while an acknowledgement clears the trouble but not the silence. Turning
 * supervision off ends both. The free functions at the top word these states for the operator.
 */
#include "alerting/link_supervisor.h"

#include "base/diagnostic_log.h"
#include "base/ipv4_address.h"
#include "intake/phone_system_link.h"
#include "notify/link_email.h"
#include "notify/notification_settings.h"

#include <QDateTime>
#include <QHostInfo>

#include <chrono>

namespace olvane {

QString silence_length_text(qint64 milliseconds)
{
    // Rounded down: 59,999 ms gives 0 and reads "less than a minute"; 7,500,000 ms gives 125 and
    // reads "2 h 5 min".
    const qint64 minutes = milliseconds / 60000;
    if (minutes < 1)
        return QStringLiteral("less than a minute");
    if (minutes < 60)
        return QStringLiteral("%1 min").arg(minutes);
    return QStringLiteral("%1 h %2 min").arg(minutes / 60).arg(minutes % 60);
}

QString last_record_text(qint64 wall_ms)
{
    if (wall_ms <= 0)
        return QStringLiteral("none since the program started");
    return QDateTime::fromMSecsSinceEpoch(wall_ms).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

QString minutes_text(int minutes)
{
    return minutes == 1 ? QStringLiteral("1 minute") : QStringLiteral("%1 minutes").arg(minutes);
}

QStringList link_trouble_lines(const LinkTrouble& trouble)
{
    QStringList lines;
    const QString silence = QStringLiteral("No records from the phone system for ") + minutes_text(trouble.minutes);
    lines << (trouble.last_record_ms > 0 ? silence + QStringLiteral("; the last came at ") +
                                               last_record_text(trouble.last_record_ms) + QLatin1Char('.')
                                         : silence + QStringLiteral("; none came since the program started."));
    // The advice to check the network is given only while records are still missing.
    if (trouble.records_back)
        lines << QStringLiteral("Records from the phone system arrive again since %1, after %2 without records.")
                     .arg(last_record_text(trouble.back_ms), trouble.silence_length);
    else
        lines << QStringLiteral("911 calls may not reach Olvane. Check the phone system's syslog target, the "
                                "network and the firewall.");
    return lines;
}

LinkSupervisorHooks supervising(const std::shared_ptr<PhoneSystemLink>& link)
{
    LinkSupervisorHooks hooks;
    // Both lambdas share ownership of the link, so it lives as long as these hooks do.
    hooks.last_arrival_ms = [link] { return link->last_record_ms(); };
    hooks.name_addresses = [link](const std::vector<std::uint32_t>& addresses) { link->name_addresses(addresses); };
    return hooks;
}

LinkSupervisor::LinkSupervisor(std::shared_ptr<const SettingsHolder> settings, LinkSupervisorHooks hooks,
                               QObject* parent)
    : QObject(parent), settings_(std::move(settings)), hooks_(std::move(hooks))
{
    // ring_if_due() calls this hook without testing it, and calling an empty std::function throws.
    if (!hooks_.ring_trouble)
        hooks_.ring_trouble = [] {};
    timer_.setInterval(CHECK_MILLISECONDS);
    connect(&timer_, &QTimer::timeout, this, &LinkSupervisor::check);
}

void LinkSupervisor::start()
{
    timer_.start();
}

// quiet_since_, trouble_raised_at_ and last_ring_at_ all come from this clock and may be
// subtracted from one another; arrival stamps are wall clock and must not be mixed in.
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
    const qint64 at = now();
    if (!settings->alerting.supervise_link) {
        if (silent_ || trouble_.latched) {
            // Kept because silent_ is cleared before the signal, so a slot asking silent_minutes()
            // already gets 0. A trouble latched after records came back has no silence left to
            // end.
            const bool was_silent = silent_;
            silent_ = false;
            DiagnosticLog::instance().info(QStringLiteral("Link supervision turned off"));
            if (was_silent)
                emit silence_changed(0);
            if (trouble_.latched) {
                trouble_ = {};
                emit trouble_changed();
            }
        }
        watching_ = false;
        applied_addresses_.reset();
        return;
    }
    // An empty optional differs from every string, so the first check after supervision is turned
    // on applies the addresses even when the setting is blank.
    if (applied_addresses_ != settings->alerting.phone_system_addresses)
        apply_addresses(settings->alerting.phone_system_addresses);
    // Read after the addresses are in place, so the stamp is one they allow.
    const qint64 stamp = hooks_.last_arrival_ms ? hooks_.last_arrival_ms() : 0;
    if (!watching_) {
        // Turned on (or started) now: the silence counts from here.
        watching_ = true;
        // A stamp that is already there becomes the baseline and does not count as a new arrival.
        seen_stamp_ = stamp;
        quiet_since_ = at;
        return;
    }
    // Any difference counts as an arrival, even a smaller stamp after the wall clock was set back.
    if (stamp != seen_stamp_) {
        seen_stamp_ = stamp;
        if (silent_)
            end_silence(at, stamp);
        // Only after end_silence(), which still needs the old value to work out how long the
        // silence lasted.
        quiet_since_ = at;
        ring_if_due(at);
        return;
    }
    const int threshold = settings->alerting.supervise_minutes;
    // Whole minutes only: with a threshold of 15, 899,999 ms gives 14 and raises nothing, 900,000
    // ms gives 15 and does.
    const int minutes = static_cast<int>((at - quiet_since_) / 60000);
    if (!silent_ && minutes >= threshold) {
        raise_silence(at, threshold);
    } else if (silent_ && minutes != shown_minutes_ && minutes > 0) {
        // Reached once per new minute, not on every check. Zero is kept out because
        // silence_changed(0) means that records arrive.
        shown_minutes_ = minutes;
        emit silence_changed(minutes);
        if (trouble_.latched && !trouble_.records_back) {
            trouble_.minutes = minutes;
            emit trouble_changed();
        }
    }
    ring_if_due(at);
}

void LinkSupervisor::ring_if_due(qint64 at)
{
    if (!trouble_.latched || at - last_ring_at_ < TROUBLE_RING_MILLISECONDS)
        return;
    // Counted from this ring, not from when it was due, so late checks do not cause a burst of
    // rings.
    last_ring_at_ = at;
    hooks_.ring_trouble();
}

void LinkSupervisor::apply_addresses(const QString& addresses)
{
    // Stored before parsing, so a bad entry is logged once per change of the setting and not every
    // second.
    applied_addresses_ = addresses;
    std::vector<std::uint32_t> named;
    QStringList unknown;
    for (const QString& entry : split_address_list(addresses)) {
        if (const std::optional<std::uint32_t> address = parse_ipv4_address(entry))
            named.push_back(*address);
        else
            unknown.append(entry);
    }
    // The form refuses these; a hand-edited file may still hold them.
    if (!unknown.isEmpty())
        DiagnosticLog::instance().warning(QStringLiteral("Phone system addresses left out, not IPv4 addresses: %1")
                                              .arg(unknown.join(QStringLiteral(", "))));
    if (hooks_.name_addresses)
        hooks_.name_addresses(named);
}

void LinkSupervisor::raise_silence(qint64 at, int threshold_minutes)
{
    silent_ = true;
    // Can exceed the threshold: if that is lowered from 30 to 10 after 20 quiet minutes, this is
    // 20 while the log and e-mail say 10.
    shown_minutes_ = static_cast<int>((at - quiet_since_) / 60000);
    const QString last = last_record_text(seen_stamp_);
    DiagnosticLog::instance().error(QStringLiteral("No records from the phone system for ") +
                                        minutes_text(threshold_minutes),
                                    QStringLiteral("last record received: ") + last);
    const auto settings = settings_->current();
    if (settings->auto_send)
        start_link_email_job(link_silent_email(*settings, threshold_minutes, last,
                                               hooks_.host_name ? hooks_.host_name() : QHostInfo::localHostName()),
                             settings, hooks_.smtp_options, hooks_.report_queue);
    // A second silence under a trouble still latched keeps the first one's guard time and ringing
    // rhythm.
    if (!trouble_.latched) {
        trouble_raised_at_ = at;
        // One interval back, so that ring_if_due() at the end of this same check rings at once.
        last_ring_at_ = at - TROUBLE_RING_MILLISECONDS;
    }
    trouble_.latched = true;
    trouble_.minutes = shown_minutes_;
    trouble_.last_record_ms = seen_stamp_;
    // These may still describe the return of records after an earlier silence under the same
    // trouble.
    trouble_.records_back = false;
    trouble_.back_ms = 0;
    trouble_.silence_length.clear();
    emit silence_changed(shown_minutes_);
    emit trouble_changed();
}

void LinkSupervisor::end_silence(qint64 at, qint64 stamp)
{
    silent_ = false;
    const QString length = silence_length_text(at - quiet_since_);
    DiagnosticLog::instance().info(
        QStringLiteral("Records from the phone system arrive again after %1 of silence").arg(length));
    const auto settings = settings_->current();
    if (settings->auto_send)
        start_link_email_job(
            link_back_email(*settings, length, hooks_.host_name ? hooks_.host_name() : QHostInfo::localHostName()),
            settings, hooks_.smtp_options, hooks_.report_queue);
    emit silence_changed(0);
    // Already acknowledged during the silence: the return is logged, mailed and signalled, but no
    // trouble is shown again.
    if (trouble_.latched) {
        trouble_.records_back = true;
        trouble_.back_ms = stamp;
        trouble_.silence_length = length;
        emit trouble_changed();
    }
}

bool LinkSupervisor::acknowledge_trouble()
{
    if (!trouble_.latched)
        return false;
    const qint64 at = now();
    // Raised at 900,000 ms, a press at 900,999 is refused and one at 901,000 is taken.
    if (at - trouble_raised_at_ < TROUBLE_GUARD_MILLISECONDS)
        return false;
    DiagnosticLog::instance().info(
        silent_ ? QStringLiteral("Link trouble acknowledged; records from the phone system are still missing")
                : QStringLiteral("Link trouble acknowledged"));
    // silent_ stays as it is, so the same silence does not raise the trouble again; records must
    // come first, then a new silence of the full length.
    trouble_ = {};
    emit trouble_changed();
    return true;
}

} // namespace olvane
