#pragma once

#include "base/event_record.h"

#include <QString>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace olvane {

class HistoryDatabase;
class MessageQueue;

// The storing stage. Accepted events are written in arrival order by a thread of its own ("store"), all
// the events that are waiting in one transaction, so a burst costs one commit, not one per event. Whoever
// announces an event waits for its row at most a deadline (500 ms): an event whose insert has not finished
// by then is announced without its id and stored when the history allows; the store thread then writes
// its WARNING record and asks the history list to catch up.
//
// Events the history will not take (locked past its busy time-out, disk full, file gone) are kept, in
// order, in memory and in a journal file beside the history, and stored first once the history takes
// writes again (retried every second while any are kept), so neither a fault nor a restart loses them.
// The keep is bounded; an event beyond it is reported as lost (it has been announced and logged all the
// same).
class EventStore : public std::enable_shared_from_this<EventStore>
{
public:
    static constexpr std::chrono::milliseconds DEADLINE{500};
    static constexpr std::chrono::milliseconds RETRY_INTERVAL{1000};
    static constexpr std::size_t MAX_KEPT_EVENTS = 10'000;
    static constexpr std::size_t MAX_KEPT_BYTES = 64 * 1024 * 1024;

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
    };

    // The journal is the history's path with ".unsaved" appended; events it holds from an earlier run are
    // kept and stored first.
    static std::shared_ptr<EventStore> create(std::shared_ptr<HistoryDatabase> database,
                                              std::shared_ptr<MessageQueue> messages);
    EventStore(const EventStore&) = delete;
    EventStore& operator=(const EventStore&) = delete;

    // Hands the events to the store thread and waits until their rows are committed, the history refused
    // them, or the deadline passed. One outcome per event, in order.
    std::vector<Outcome> store(std::vector<Entry> entries, std::chrono::milliseconds deadline = DEADLINE);

    std::size_t kept_events() const;
    // Waits until nothing is waiting or kept (tests and benches).
    bool wait_until_stored(std::chrono::milliseconds timeout);
    // Ends the store thread after the work it holds (kept events stay in the journal); does not wait.
    void stop();
    // Tests: waits until the store thread has ended.
    bool wait_stopped(std::chrono::milliseconds timeout);

    static QString journal_path(const QString& database_path);

private:
    struct Ticket
    {
        std::vector<Entry> entries;
        std::vector<Outcome> outcomes;
        bool done = false;
        bool abandoned = false; // the announcer stopped waiting: the store thread reports what follows
    };
    struct Kept
    {
        Entry entry;
        std::size_t bytes;
    };

    EventStore(std::shared_ptr<HistoryDatabase> database, std::shared_ptr<MessageQueue> messages);
    void store_loop();
    // Writes kept events, then the tickets' ones, in one transaction where possible; fills the outcomes
    // and moves what the history refused into the keep.
    void write(std::vector<std::shared_ptr<Ticket>>& tickets);
    void keep(Entry entry, Outcome& outcome, const QString& failure);
    // Not bounded again: for an event admitted once, put back after a failed retry or read from the journal.
    void restore(Kept kept);

public:
    // The ERROR record of an event the history refused ("Emergency event could not be saved").
    static void log_refused(const Outcome& outcome, const Entry& entry);

private:
    void load_journal();
    // A journal that cannot be read whole is moved aside, so that nothing later overwrites it.
    void set_journal_aside(const QString& reason);
    void append_journal(const std::vector<const Entry*>& entries);
    void rewrite_journal();

    std::shared_ptr<HistoryDatabase> database_;
    std::shared_ptr<MessageQueue> messages_;
    const QString journal_path_;

    mutable std::mutex mutex_;
    std::condition_variable work_;
    std::condition_variable done_;
    std::vector<std::shared_ptr<Ticket>> waiting_;
    bool writing_ = false;
    bool stopping_ = false;
    bool stopped_ = false;
    // Only the store thread changes these (and load_journal before it starts); others read the count.
    std::deque<Kept> kept_;
    std::size_t kept_bytes_ = 0;
};

} // namespace olvane
