#pragma once

#include "base/event_record.h"
#include "notify/smtp_delivery.h"
#include "notify/webhook.h"

#include <QObject>
#include <QTimer>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace olvane {

class MessageQueue;
class SettingsHolder;

// An event's text fields in one block of text: a hundred thousand unacknowledged calls must each cost a short
// record, not seventeen strings of their own.
class PackedEvent
{
public:
    PackedEvent() = default;
    explicit PackedEvent(const EventRecord& event);

    EventRecord unpacked() const;
    QString field(QString EventRecord::*member) const;

private:
    QString text_;
    // Where each field of EVENT_FIELDS ends in text_.
    std::array<quint32, EVENT_FIELDS.size()> ends_{};
    std::optional<qint64> id_;
};

// What the tracker uses from outside, so tests can hand in a manual clock and a recording bell.
struct AlertTrackerHooks
{
    std::function<qint64()> monotonic_ms; // default: the steady clock
    std::function<void()> ring;           // default: none (the program hands in the system bell)
    // Sounded with every bell, beside it (the alarm sound, which knows whether its option is on).
    std::function<void()> alarm;
    SmtpOptions smtp_options;
    WebhookOptions webhook_options;
    // Where the history list is told that a recorded acknowledgement changed its rows, and a failed escalation
    // e-mail is reported; null: nowhere (the failure is still logged).
    std::shared_ptr<MessageQueue> report_queue;
};

// How an acknowledgement came; one of the ENDED_BY_ texts of the acknowledgement record.
enum class AcknowledgedBy
{
    button,
    window_closed,
    list
};

// Where the operator is shown a call.
enum class Surface : std::uint8_t
{
    alert_window,
    waiting_window,
    active_list
};
inline constexpr std::size_t SURFACE_COUNT = 3;

// A press or close request on one call, as the surface it came on measured it.
struct Press
{
    quint64 key = 0;
    // How long the call had stood on that surface, at that place, when the press came; negative: not shown.
    qint64 on_surface_ms = 0;
};

enum class AcknowledgeResult
{
    acknowledged,
    // The press came too soon after the call took its place: it was meant for what stood there before.
    too_soon,
    // No such call is followed (acknowledged already, or the program closes).
    not_followed
};

// The one record of the calls not yet acknowledged, whether their alert window is open or they wait for one:
// repeats their bell, e-mails the escalation list once a call has waited too long (counted from its arrival),
// records each acknowledgement and posts new alerts to the webhook, each only while its option is on. The
// options are read from the settings in effect whenever they matter, so a saved change applies to alerts
// already open. The windows and lists that show the calls are views of it: they know a call by its key and
// tell the tracker when it is shown, withdrawn or acknowledged. One thread only (the one it was made on).
class AlertTracker : public QObject
{
    Q_OBJECT

public:
    // How often the calls are looked at; the repeat and escalation times are counted on the clock.
    static constexpr int TICK_MILLISECONDS = 1000;
    // A press or close request on a call that has stood on its surface, at its place, for less than this is
    // taken for one meant for what stood there before, and ignored.
    static constexpr qint64 PRESS_GUARD_MS = 1000;

    // The rule every surface's presses go by. guard_ms: 0 for the program's own acts; tests that press on
    // purpose shorten it.
    static bool deliberate(qint64 on_surface_ms, qint64 guard_ms = PRESS_GUARD_MS) { return on_surface_ms >= guard_ms; }

    AlertTracker(std::shared_ptr<const SettingsHolder> settings, QString database_file, AlertTrackerHooks hooks = {},
                 QObject* parent = nullptr);

    // A call has arrived and its bell has rung; it waits for its window (window_opened). Its clock starts now.
    // Returns the key it is followed by. earlier_run: a call an earlier run left unacknowledged, shown again at
    // start; its webhook post went out back then.
    quint64 alert_opened(std::optional<qint64> event_id, const EventRecord& event, bool earlier_run = false);
    // The waiting call of key has its window now; its clock goes on from its arrival.
    void window_opened(quint64 key);
    // The window of key closes without an acknowledgement; the call waits for one again.
    void window_withdrawn(quint64 key);
    // The window of key went without the operator closing it: the call is no longer followed, and not
    // acknowledged either.
    void window_gone(quint64 key);
    // The one acknowledge operation of every surface: a window's ACKNOWLEDGE and title bar close (how: button,
    // window_closed), a list row's ACKNOWLEDGE and "Acknowledge Selected" (list). A press that is not deliberate is
    // ignored; the calls of the others stop being followed, are recorded (how, and who with the details option) and
    // told (acknowledged). Closing their windows and taking them off the waiting list is the surfaces' part. Returns
    // the keys acknowledged, in the order given.
    std::vector<quint64> acknowledge(const std::vector<Press>& presses, AcknowledgedBy how,
                                     qint64 guard_ms = PRESS_GUARD_MS);
    AcknowledgeResult acknowledge(const Press& press, AcknowledgedBy how, qint64 guard_ms = PRESS_GUARD_MS);
    // The program acknowledges the call of key as its window did (how), unguarded.
    void acknowledge(quint64 key, AcknowledgedBy how);
    // An operator elsewhere acknowledged the call of key (a console of the service): recorded with that
    // operator's user name and way (an ENDED_BY_ text) rather than this process's user.
    void acknowledge_for(quint64 key, const QString& user, const QString& how);
    // The call of key is shown on surface from now on; the first time of each surface is kept.
    void shown(quint64 key, Surface surface);
    // The waiting call of key left the waiting list unopened: it is still followed, rung and escalated, until
    // the operator has seen the count of such calls (unlisted_seen).
    void unlisted(quint64 key);
    void unlisted_seen();
    // While held, the count is published once at the release, not for each of many calls arriving together.
    void hold_count(bool hold);
    // Rings and escalates what is due. Run by the timer while calls are followed; tests call it directly.
    void tick();
    // Stops following every alert without acknowledging any (the program closes).
    void forget_all();
    // These calls are acknowledged as in the list of active alerts, unguarded.
    void acknowledge_from_list(const std::vector<quint64>& keys);
    // Stops the repeated bell for the set minutes without acknowledging anything, while the repeat is on and
    // calls are unacknowledged. A new call ends it.
    void silence();
    // How much longer the bell is silenced; 0 while it is not.
    qint64 silence_left_ms() const;
    // The clock each call's arrived_ms is counted on.
    qint64 clock_ms() const { return now(); }

    // Calls with their window open.
    int open_count() const;
    // Every call not acknowledged: open, waiting, and counted beyond the waiting list.
    // Whether the stored call with this id is still unacknowledged here.
    bool holds_event(qint64 event_id) const;
    int unacknowledged_count() const;
    // What the monitor shows: the unacknowledged calls while the repeat option is on, else 0.
    int waiting_count() const;

    struct Alert
    {
        // Its window is open.
        bool window_open = false;
        // It had a window, which is open or went without an acknowledgement.
        bool had_window = false;
        std::optional<qint64> event_id;
        // Without its raw message once the call is stored.
        PackedEvent fields;
        qint64 arrived_ms = 0;
        // When the call itself came, on the same clock: for a call from an earlier run, before this run
        // began (its repeat and escalation still count from arrived_ms, its showing here).
        qint64 came_ms = 0;
        qint64 last_ring_ms = 0;
        bool escalated = false;
        // Set at the acknowledgement, so an escalation e-mail still waiting for its attempt stays unsent; made
        // with the escalation, the only one to wait on it.
        std::shared_ptr<std::atomic<bool>> acknowledged;
        // Left the waiting list unopened; it can no longer get a window.
        bool unlisted = false;
        // Left unacknowledged by an earlier run; its clock started when it was shown again.
        bool earlier_run = false;
        // A test record, marked as one in every view while the option to mark tests was on as it came.
        bool test = false;
        // When each surface first showed it, on the clock; -1: not yet.
        std::array<qint64, SURFACE_COUNT> first_shown_ms{-1, -1, -1};

        EventRecord event() const { return fields.unpacked(); }
    };
    // Every followed call by key, oldest first.
    const std::map<quint64, Alert>& alerts() const { return alerts_; }

signals:
    void waiting_count_changed(int count);
    // The unacknowledged calls changed (one came, went, or got its window); once for calls arriving together.
    void unacknowledged_changed();
    // The bell was silenced, or rings again (the time ran out, a call came, or none is left).
    void silence_changed(bool silenced);
    // The call of key was acknowledged (in its window or in the list).
    void acknowledged(quint64 key);

private:
    // how: one of the ENDED_BY_ texts of the acknowledgement record; user: empty for this process's user.
    void acknowledge_keys(const std::vector<quint64>& keys, const QString& how, const QString& user = {});
    static const char* ended_by(AcknowledgedBy how);
    void end_silence();
    // Drops the calls whose window went unacknowledged; true when one was dropped.
    bool prune();
    // Publishes that the calls changed, and the count.
    void publish_change();
    void publish_count();
    qint64 now() const;

    std::shared_ptr<const SettingsHolder> settings_;
    QString database_file_;
    AlertTrackerHooks hooks_;
    std::map<quint64, Alert> alerts_;
    quint64 next_key_ = 1;
    QTimer timer_;
    int published_count_ = 0;
    bool count_held_ = false;
    bool changed_ = false;
    bool silenced_ = false;
    qint64 silenced_until_ms_ = 0;
};

} // namespace olvane
