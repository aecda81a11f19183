#pragma once

#include "base/event_record.h"

#include <QDateTime>
#include <QObject>
#include <QString>
#include <QTimer>

#include <functional>
#include <memory>
#include <vector>

namespace olvane {

// What the reopening uses from outside, so tests can set the wall clock and stand in for the journal.
class EventStore;

struct EarlierAlertsHooks
{
    std::function<QDateTime()> now; // default: the wall clock
    // Appends the ids of the events stored from an earlier run's journal since the last call; true once
    // the journal is read to its end. Default: no journal.
    std::function<bool(std::vector<qint64>&)> take_replayed;
    int poll_ms = 200;
    // How long the first reading waits for an earlier run's journal; the calls it still holds follow later.
    int journal_wait_ms = 10'000;
    // The newest calls shown again; older ones are counted and logged, and the history holds them all. As
    // many as the monitor keeps entries.
    int max_reopened = 5000;
};

// The hooks whose replayed ids come from the store's reading of an earlier run's journal.
EarlierAlertsHooks reopening_from(std::shared_ptr<EventStore> store);

// Shows again, once at start, the alerts an earlier run left unacknowledged: the calls of the last day with
// no acknowledgement record, among those stored before this run listened and those its journal held (stored
// only now). Their repeat and escalation are counted from the moment they are shown again. The history is
// read on a thread of its own, so a long read never holds up the window; the result comes back to the GUI
// thread through a poll. One thread only (the one it was made on).
class EarlierAlerts : public QObject
{
    Q_OBJECT

public:
    // Where the calls are shown again.
    class Screen
    {
    public:
        virtual ~Screen() = default;
        // Calls an earlier run left unacknowledged, newest first; raw_cut: whose raw message is only its start;
        // note: their count, or why none could be read.
        virtual void reopen_alerts(const std::vector<EventRecord>& calls, const std::vector<bool>& raw_cut,
                                   const QString& note) = 0;
    };

    static constexpr qint64 LOOKBACK_SECONDS = 24 * 60 * 60;

    EarlierAlerts(Screen& screen, QString database_file, EarlierAlertsHooks hooks = {}, QObject* parent = nullptr);
    ~EarlierAlerts() override;
    Q_DISABLE_COPY_MOVE(EarlierAlerts)

    // Before the listeners start: every call stored after this is this run's own. Returns at once.
    void start();
    bool finished() const { return finished_; }

    // "N emergency calls from an earlier run are not acknowledged", and how many were only counted.
    static QString count_text(qint64 shown, qint64 not_shown);

signals:
    void done();

private:
    struct Round;

    void poll();
    void begin_round(std::vector<qint64> replayed, bool with_range);
    void show_round(Round& round);
    void finish();

    Screen& screen_;
    QString database_file_;
    EarlierAlertsHooks hooks_;
    QTimer poll_timer_;
    qint64 last_id_ = 0;
    bool started_ = false;
    bool first_round_begun_ = false;
    bool journal_read_ = false;
    bool finished_ = false;
    // No mark was found: reopening starts with this run, and nothing is shown again.
    bool first_run_ = false;
    bool first_round_shown_ = false;
    qint64 waited_ms_ = 0;
    std::vector<qint64> replayed_;
    std::shared_ptr<Round> round_;
};

} // namespace olvane
