#pragma once

#include "notify/smtp_delivery.h"

#include <QObject>
#include <QTimer>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace olvane {

class MessageQueue;
class PhoneSystemLink;
class SettingsHolder;

// What the supervisor reads from outside, so tests can hand in a manual clock.
struct LinkSupervisorHooks
{
    std::function<qint64()> monotonic_ms;    // default: the steady clock
    std::function<qint64()> last_arrival_ms; // wall clock of the latest record from the phone system, 0: none yet
    std::function<QString()> host_name;      // default: the system's
    // The trouble's own sound, rung every TROUBLE_RING_MILLISECONDS until acknowledged; default: none (the
    // program hands in the bell).
    std::function<void()> ring_trouble;
    // Given the operator's phone system addresses while supervising, again whenever the setting changes.
    std::function<void(const std::vector<std::uint32_t>&)> name_addresses;
    SmtpOptions smtp_options;
    // Where a failed link e-mail is reported (the program's UI queue); null: only logged.
    std::shared_ptr<MessageQueue> report_queue;
};

// The hooks that read the intake's record of the phone system (its last record, the addresses it is given);
// the clock, sound, mail and queue are the caller's to add.
LinkSupervisorHooks supervising(const std::shared_ptr<PhoneSystemLink>& link);

// The link trouble as the operator is shown it: raised by a silence, latched until acknowledged.
struct LinkTrouble
{
    bool latched = false;
    int minutes = 0;           // of the silence, as last counted
    qint64 last_record_ms = 0; // wall clock of the last record before the silence; 0: none since the start
    bool records_back = false; // records arrive again (the trouble stays until acknowledged)
    qint64 back_ms = 0;        // wall clock of the record that ended the silence
    QString silence_length;    // how long the silence lasted, once records came back

    bool operator==(const LinkTrouble&) const = default;
};

// "45 min", "2 h 5 min", "less than a minute".
QString silence_length_text(qint64 milliseconds);
// The wall-clock time of the last record for the operator, or that none came since the program started.
QString last_record_text(qint64 wall_ms);
// "1 minute", "15 minutes".
QString minutes_text(int minutes);
// The trouble window's lines: the silence, then, once records are back, their return.
QStringList link_trouble_lines(const LinkTrouble& trouble);

// Watches for silence on the link to the phone system while the option is on: once no record has come for
// the set minutes it raises a trouble (signals, ERROR record, one e-mail when automatic e-mail is on, the
// trouble's sound every few seconds), and says so again once records arrive; the trouble stays latched, and
// its sound rings on, until the operator acknowledges it. Silence is timed on the steady clock from the last
// change of the arrival stamp it saw, so a wall clock set back or forward never raises it. One thread only.
class LinkSupervisor : public QObject
{
    Q_OBJECT

public:
    static constexpr int CHECK_MILLISECONDS = 1000;
    static constexpr qint64 TROUBLE_RING_MILLISECONDS = 5000;
    // A press on "Acknowledge Trouble" this soon after the trouble appeared was meant for what was there before.
    static constexpr qint64 TROUBLE_GUARD_MILLISECONDS = 1000;

    LinkSupervisor(std::shared_ptr<const SettingsHolder> settings, LinkSupervisorHooks hooks,
                   QObject* parent = nullptr);

    // Checks once a second from now on.
    void start();
    // One look at the arrival stamp; the timer runs it, tests call it directly.
    void check();

    // Whole minutes of the silence that raised the fault; 0 while records arrive.
    int silent_minutes() const { return silent_ ? shown_minutes_ : 0; }
    const LinkTrouble& trouble() const { return trouble_; }
    // The operator has seen the trouble: it ends, and its sound stops. False (and nothing changes) when
    // none is latched or it appeared less than TROUBLE_GUARD_MILLISECONDS ago.
    bool acknowledge_trouble();

signals:
    // minutes: how long nothing arrived, shown while > 0; 0: records arrive (or supervision is off).
    void silence_changed(int minutes);
    // trouble() changed: raised, counted on, records back, acknowledged or supervision turned off.
    void trouble_changed();

private:
    qint64 now() const;
    void raise_silence(qint64 at, int threshold_minutes);
    void end_silence(qint64 at, qint64 stamp);
    void apply_addresses(const QString& addresses);
    void ring_if_due(qint64 at);

    std::shared_ptr<const SettingsHolder> settings_;
    LinkSupervisorHooks hooks_;
    QTimer timer_;
    bool watching_ = false;
    bool silent_ = false;
    qint64 seen_stamp_ = 0;
    qint64 quiet_since_ = 0; // steady ms of the last change of the stamp, or of the start of watching
    int shown_minutes_ = 0;
    LinkTrouble trouble_;
    qint64 trouble_raised_at_ = 0; // steady ms
    qint64 last_ring_at_ = 0;      // steady ms
    std::optional<QString> applied_addresses_;
};

} // namespace olvane
