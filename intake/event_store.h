#pragma once

#include "base/email_status.h"
#include "base/event_record.h"

#include <QByteArray>
#include <QString>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace olvane {

namespace platform {
class RegularFileReader;
}

class HistoryDatabase;
class MessageQueue;

// The storing stage. Accepted events are written in arrival order by a thread of its own ("store"), all
// the events that are waiting in one transaction, so a burst costs one commit, not one per event. Whoever
// announces an event waits for its row at most a deadline (500 ms): an event whose insert has not finished
// by then is announced without its id and stored when the history allows; the store thread then writes
// its WARNING record and asks the history list to catch up.
//
// Events the history will not take (locked past its busy time-out, disk full, file gone) are kept, in
// order, in memory and in a journal file beside the history, and stored once the history takes writes
// again (retried every second while any are kept), so neither a fault nor a restart loses them. The keep
// is bounded; an event beyond it is reported as lost (it has been announced and logged all the same).
//
// Every event carries a key. While a journal exists, the key is recorded in the history in the same
// transaction as its row, so a journal read again after a crash stores each of its events exactly once;
// with no journal the history holds no keys. The journal is only appended to, and removed once everything
// it holds is stored. A journal from an earlier run is read back by the
// store thread a slice at a time, between the live groups, so no journal delays a live event.
class EventStore : public std::enable_shared_from_this<EventStore>
{
public:
    static constexpr std::chrono::milliseconds DEADLINE{500};
    static constexpr std::chrono::milliseconds RETRY_INTERVAL{1000};
    static constexpr std::size_t MAX_KEPT_EVENTS = 10'000;
    static constexpr std::size_t MAX_KEPT_BYTES = 64 * 1024 * 1024;
    // The longest journal line read back: the keep's bound, far beyond any event the program writes (a
    // payload is at most a few MiB); a longer line is set aside unread.
    static constexpr std::size_t MAX_JOURNAL_LINE_BYTES = MAX_KEPT_BYTES;
    // A replay writes the record of each event it stores, up to this many; the summary counts them all.
    static constexpr long long MAX_REPLAY_RECORDS = 100;
    // What one round stores of the events that waited, besides the live groups.
    static constexpr std::size_t SLICE_EVENTS = 500;
    static constexpr std::size_t SLICE_BYTES = 4 * 1024 * 1024;
    // How long closing waits for the history before it journals what is still waiting.
    static constexpr std::chrono::milliseconds CLOSE_DEADLINE{2000};
    // Then how long it waits for the store thread to end and close the history.
    static constexpr std::chrono::milliseconds CLOSE_STOP_WAIT{1500};

    // One event with what its log records name.
    struct Entry
    {
        EventRecord event;
        QString source_ip; // bare address
        QString protocol;
    };

    // What had become of an event when its announcer stopped waiting.
    struct Outcome
    {
        enum class State
        {
            stored, // the row is committed: id is set
            late,   // the insert has not finished yet; it will be stored when the history allows
            kept,   // the history refused it; it is kept and stored once the history takes writes again
            lost    // refused and not kept (the event itself cannot be stored, or the keep is full)
        };
        State state = State::late;
        std::optional<qint64> id;
        QString failure; // for kept and lost
        // For late and kept: where the e-mail job leaves the status of the row stored later.
        std::shared_ptr<LateRowStatus> late_row;
    };

    // The journal is the history's path with ".unsaved" appended; events it holds from an earlier run are
    // stored by the store thread.
    static std::shared_ptr<EventStore> create(std::shared_ptr<HistoryDatabase> database,
                                              std::shared_ptr<MessageQueue> messages);
    ~EventStore();
    EventStore(const EventStore&) = delete;
    EventStore& operator=(const EventStore&) = delete;

    // Hands the events to the store thread and waits until their rows are committed, the history refused
    // them, or the deadline passed. One outcome per event, in order. After closing, the events go straight
    // into the journal.
    std::vector<Outcome> store(std::vector<Entry> entries, std::chrono::milliseconds deadline = DEADLINE);

    // Events kept in memory or read from an earlier run's journal and not yet stored.
    std::size_t kept_events() const;
    // Waits until nothing is waiting or kept and an earlier run's journal is read to its end (tests).
    bool wait_until_stored(std::chrono::milliseconds timeout);
    // Moves the ids of the events stored so far from an earlier run's journal into ids (those alerts were
    // shown without an id). True once the journal is read to its end.
    bool take_replayed_ids(std::vector<qint64>& ids);
    // Ends the store thread after the work it holds (kept events stay in the journal); does not wait.
    void stop();
    // The program closes: waits at most `deadline` for what is waiting to be stored, then writes what is
    // still not stored to the journal and ends the store thread. Returns how many events it journaled.
    std::size_t flush_on_close(std::chrono::milliseconds deadline = CLOSE_DEADLINE);
    // Tests: waits until the store thread has ended.
    bool wait_stopped(std::chrono::milliseconds timeout);

    static QString journal_path(const QString& database_path);

    // The record of an event's outcome as it is announced: the WARNING with its id, the WARNING of one
    // announced before its row is committed, or the ERROR of one the history refused.
    static void log_outcome(const Outcome& outcome, const Entry& entry);

private:
    struct Ticket
    {
        std::vector<Entry> entries;
        std::vector<QString> keys;
        std::vector<std::shared_ptr<LateRowStatus>> late_rows;
        std::vector<Outcome> outcomes;
        bool done = false;
        bool abandoned = false; // the announcer stopped waiting: the store thread reports what follows
        bool journaled = false; // under journal_mutex_: its events are in the journal already
        // Under journal_mutex_: per event, stored or refused for itself, so never for a journal to keep.
        std::vector<char> settled;
        // Under journal_mutex_: the store thread's round for it is over.
        bool written = false;
        // Under journal_mutex_: journaled by its announcer, whose alert went out before its round ended.
        bool journaled_early = false;
        // Under journal_mutex_: per event, announced while neither the journal nor the log took it.
        std::vector<char> unsafe;
    };
    struct Kept
    {
        Entry entry;
        QString key;
        std::size_t bytes = 0;
        bool journaled = false;
        std::shared_ptr<LateRowStatus> late_row; // when its alert went out before its row
        bool unsafe = false;                     // announced while nothing on disk held it
    };
    struct Replay;

    EventStore(std::shared_ptr<HistoryDatabase> database, std::shared_ptr<MessageQueue> messages);
    void store_loop();
    bool has_backlog_locked() const;
    // Writes a slice of what waited and the tickets' events in one transaction where possible; fills the
    // outcomes and moves what the history refused into the keep.
    void write(std::vector<std::shared_ptr<Ticket>>& tickets);
    void keep(Entry entry, const QString& key, Outcome& outcome, const QString& failure);
    void restore_front(Kept kept);
    // At and after closing: the events of the tickets not journaled yet and the unjournaled kept ones go to
    // the journal, since nothing stores them any more. How many, or none when the journal refused them.
    std::optional<std::size_t> journal_at_close(const std::vector<std::shared_ptr<Ticket>>& tickets,
                                                const std::vector<Kept>& unjournaled);

    // An announcer that stops waiting: what its round has not stored yet goes to the journal before the
    // alert, so a crash from now on cannot lose it.
    void journal_before_announcing(Ticket& ticket);
    // Announced calls that nothing on disk holds: the count changes, and the operator is told.
    void change_unsafe(long long delta);

    void open_journal();
    // Reads lines of the earlier run's journal until a slice waits to be stored or the journal ends.
    void read_journal_slice();
    void set_line_aside(const QByteArray& line);
    // Asked by an insert just before its commit: whether a journal may name its events, so that their keys
    // must be recorded. When none does, closing waits for that commit before it journals anything.
    bool journal_pending_for_commit();
    void end_commit();
    // Once the journal is gone, its keys go from the history as well.
    void drop_journal_keys();
    // After a round: the e-mail statuses of rows stored after their alert's job had ended.
    void write_late_statuses();
    void finish_replay_if_done();
    // A journal that cannot be read whole is moved aside, so that nothing later overwrites it.
    void set_journal_aside(const QString& reason);
    // Appends whole lines or nothing; false (reported) when the journal cannot be written. Under
    // journal_mutex_.
    bool append_journal_locked(const QByteArray& lines, const QString& context);
    void remove_journal_when_done();

    std::shared_ptr<HistoryDatabase> database_;
    std::shared_ptr<MessageQueue> messages_;
    const QString journal_path_;

    mutable std::mutex mutex_;
    std::condition_variable work_;
    std::condition_variable done_;
    std::vector<std::shared_ptr<Ticket>> waiting_;
    std::vector<std::shared_ptr<Ticket>> in_flight_;
    bool writing_ = false;
    bool stopping_ = false;
    bool stopped_ = false;
    bool journal_opened_ = false;      // the earlier run's journal has been looked at
    bool replaying_ = false;           // and is still being read
    std::size_t kept_count_ = 0;       // kept_ and the replay's pending slice, for other threads
    std::vector<qint64> replayed_ids_; // stored from the earlier run's journal, not yet taken

    // Only the store thread changes these.
    std::deque<Kept> kept_;
    std::size_t kept_bytes_ = 0;
    std::unique_ptr<Replay> replay_;
    bool history_refused_ = false; // the last round failed on the file: wait before the next try
    std::vector<std::pair<qint64, QString>> late_statuses_;

    // Every change to the journal file, from the store thread or the closing one.
    std::mutex journal_mutex_;
    std::condition_variable commit_ended_;
    bool journal_present_ = false;
    bool unkeyed_commit_ = false; // an insert that records no keys is committing
    // Tickets their announcers journaled whose round is not over: the journal is needed until it is.
    std::size_t early_journaled_ = 0;
    // The journal holds what closing wrote, or could not be moved aside: it is never removed now.
    bool keep_journal_file_ = false;

    std::mutex unsafe_mutex_;
    long long unsafe_calls_ = 0;
};

} // namespace olvane
