#pragma once

#include "notify/smtp_delivery.h"

#include <QObject>
#include <QTimer>

#include <functional>
#include <memory>

namespace olvane {

class SettingsHolder;

// What the supervisor reads from outside, so tests can hand in a manual clock.
struct LinkSupervisorHooks
{
    std::function<qint64()> monotonic_ms;    // default: the steady clock
    std::function<qint64()> last_arrival_ms; // wall clock of the latest data received, 0: none yet
    std::function<QString()> host_name;      // default: the system's
    SmtpOptions smtp_options;
    // Sounded when the silence is raised (the trouble sound, which knows whether its option is on).
    std::function<void()> trouble_sound;
};

// "45 min", "2 h 5 min", "less than a minute".
QString silence_length_text(qint64 milliseconds);
// The wall-clock time of the last record for the operator, or that none came since the program started.
QString last_record_text(qint64 wall_ms);

// Watches for silence on the link to the phone system while the option is on: once nothing at all has
// arrived for the set minutes it says so (signal, ERROR record, one e-mail when automatic e-mail is on),
// and again once data arrives. Silence is timed on the steady clock from the last change of the arrival
// stamp it saw, so a wall clock set back or forward never raises it. GUI thread only.
class LinkSupervisor : public QObject
{
    Q_OBJECT

public:
    static constexpr int CHECK_MILLISECONDS = 1000;

    LinkSupervisor(std::shared_ptr<const SettingsHolder> settings, LinkSupervisorHooks hooks,
                   QObject* parent = nullptr);

    // Checks once a second from now on.
    void start();
    // One look at the arrival stamp; the timer runs it, tests call it directly.
    void check();

    // Whole minutes of the silence that raised the fault; 0 while records arrive.
    int silent_minutes() const { return silent_ ? shown_minutes_ : 0; }

signals:
    // minutes: how long nothing arrived, shown while > 0; 0: records arrive (or supervision is off).
    void silence_changed(int minutes);

private:
    qint64 now() const;
    void raise_silence(qint64 at, int threshold_minutes);
    void end_silence(qint64 at);

    std::shared_ptr<const SettingsHolder> settings_;
    LinkSupervisorHooks hooks_;
    QTimer timer_;
    bool watching_ = false;
    bool silent_ = false;
    qint64 seen_stamp_ = 0;
    qint64 quiet_since_ = 0; // steady ms of the last change of the stamp, or of the start of watching
    int shown_minutes_ = 0;
};

} // namespace olvane
