#pragma once

#include "base/event_record.h"
#include "notify/smtp_delivery.h"
#include "notify/webhook.h"

#include <QObject>
#include <QPointer>
#include <QTimer>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace olvane {

class AlertWindow;
class SettingsHolder;

// What the tracker uses from outside, so tests can hand in a manual clock and a recording bell.
struct AlertTrackerHooks
{
    std::function<qint64()> monotonic_ms; // default: the steady clock
    std::function<void()> ring;           // default: the system bell
    SmtpOptions smtp_options;
    WebhookOptions webhook_options;
};

// Follows every open alert window until it is acknowledged: repeats its bell, e-mails the escalation list
// once it has waited too long, records its acknowledgement and posts new alerts to the webhook, each only
// while its option is on. The options are read from the settings in effect whenever they matter, so a saved
// change applies to alerts already open. GUI thread only.
class AlertTracker : public QObject
{
    Q_OBJECT

public:
    // How often open alerts are looked at; the repeat and escalation times are counted on the clock.
    static constexpr int TICK_MILLISECONDS = 1000;

    AlertTracker(std::shared_ptr<const SettingsHolder> settings, QString database_file, AlertTrackerHooks hooks = {},
                 QObject* parent = nullptr);

    // A new alert window is open (its own bell has just rung); window is null for a call that waits for one.
    void alert_opened(AlertWindow* window, std::optional<qint64> event_id, const EventRecord& event);
    // Follows a window opened later for a call that had to wait; its webhook post went out on arrival.
    void track(AlertWindow* window, std::optional<qint64> event_id, const EventRecord& event);
    // Rings and escalates what is due. Run by the timer while alerts are open; tests call it directly.
    void tick();
    // Brings every open alert window to the front.
    void show_all();
    // Stops following every alert without acknowledging any (the program closes).
    void forget_all();

    int open_count() const;
    // What the monitor shows: the open alerts while the repeat option is on, else 0.
    int waiting_count() const;

signals:
    void waiting_count_changed(int count);

private:
    struct OpenAlert
    {
        QPointer<AlertWindow> window;
        std::optional<qint64> event_id;
        // Without its raw message once the call is stored.
        EventRecord event;
        qint64 opened_ms = 0;
        qint64 last_ring_ms = 0;
        bool escalated = false;
    };

    void acknowledge(AlertWindow* window);
    void prune();
    void publish_count();
    qint64 now() const;

    std::shared_ptr<const SettingsHolder> settings_;
    QString database_file_;
    AlertTrackerHooks hooks_;
    std::vector<OpenAlert> alerts_;
    QTimer timer_;
    int published_count_ = 0;
};

} // namespace olvane
