#pragma once

#include "base/event_record.h"
#include "base/failure.h"

#include <QString>
#include <QStringList>
#include <QVariant>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

namespace olvane {

// A failure of the database engine, with SQLite's own description and its (extended) result code, 0 when
// the engine gave none.
class DatabaseError : public Failure
{
public:
    explicit DatabaseError(const QString& text, int code = 0) : Failure(text), code_(code) {}
    int code() const { return code_; }
    // The file is held by another process (or another operation here) past the time allowed.
    bool is_busy() const;
    // The failure lies in the event itself (too large, a constraint), not in the file: the same operation on
    // another event may well succeed.
    bool is_event_specific() const;

private:
    int code_;
};

// One row as read back: every column name in table order, with its value (id as qint64, the rest as
// QString, SQL NULL as a null QVariant).
struct StoredRow
{
    std::shared_ptr<const QStringList> columns;
    std::vector<QVariant> values;

    // The text of a column, empty for NULL or an unknown column.
    QString text(const QString& column) const;
    qint64 id() const;
    EventRecord to_event() const;
};

// The seven columns the history list shows, with the row's id; NULL reads as empty text.
struct HistoryListRow
{
    qint64 id = 0;
    QString received_at;
    QString dialed;
    QString user_extension;
    QString user_name;
    QString location;
    QString result;
    QString email_status;
};

// The history file, under one plain mutex, so it may be called from any thread. Inserts and e-mail status
// updates go through one connection kept open (no schema parsed, no table made and no statement prepared
// per event; WAL mode with synchronous FULL while it is open, rollback mode again once it closes); before
// each operation it checks that the file at the path is still the one it has open (another program may have
// deleted or replaced it), and otherwise closes it, and the next insert opens the new one and makes the
// table again. Every other operation opens, uses and closes its own connection.
class HistoryDatabase
{
public:
    // Creates the table when missing; throws DatabaseError when the file cannot be opened or created.
    explicit HistoryDatabase(QString path);
    // The same without waiting for a file another process holds, for a thread that must not wait: the table is
    // then left to make_table() (the first insert makes it too), and table_pending() holds until that worked.
    struct NoWait
    {
    };
    HistoryDatabase(QString path, NoWait);
    bool table_pending() const { return table_pending_.load(); }
    // Creates the table when missing, waiting at most wait_ms for the file; throws DatabaseError.
    void make_table(int wait_ms);
    // How long each try of make_history_table_when_free waits for the file.
    static constexpr int TABLE_RETRY_WAIT_MS = 1000;
    ~HistoryDatabase();
    HistoryDatabase(const HistoryDatabase&) = delete;
    HistoryDatabase& operator=(const HistoryDatabase&) = delete;

    const QString& path() const { return path_; }

    // How long a read waits for the file and for an operation in progress, 10 s unless set. The GUI sets a
    // short time, so a busy history never freezes the window; a read that runs out throws a busy
    // DatabaseError. Writes always wait the full 10 s.
    void set_read_wait_ms(int wait_ms) { read_wait_ms_ = wait_ms; }
    int read_wait_ms() const { return read_wait_ms_; }

    // Each throws DatabaseError on failure.
    qint64 insert(const EventRecord& event);
    // Stores the events in one transaction, in order, and returns their ids; all or none are stored. A
    // table that went missing (the file was deleted while running) is created again first.
    std::vector<qint64> insert_batch(const std::vector<const EventRecord*>& events);
    // As insert_batch, for events that may also stand in the journal beside the history. `journal_pending` is
    // asked last, just before the commit: while it holds, each key is recorded with a digest of its event in
    // the same transaction as its row, so a journal read again after a crash knows what is stored already;
    // otherwise the key table is dropped, so a history with no journal holds its one table only. An event
    // whose key is recorded for the same content is not stored again; its place holds nothing.
    std::vector<std::optional<qint64>> insert_keyed(const std::vector<const EventRecord*>& events,
                                                    const std::vector<QString>& keys,
                                                    const std::function<bool()>& journal_pending);
    // Drops the key table once no journal needs it, waiting at most `wait_ms` for the file; throws
    // DatabaseError when it could not.
    void drop_journal_keys(int wait_ms);
    void update_email_status(qint64 event_id, const QString& status);
    // Closes the kept connection, waiting at most a second for an operation in progress; a later insert
    // opens it again. Never throws.
    void close_writer();
    std::vector<StoredRow> fetch_all();
    std::optional<StoredRow> fetch_one(qint64 event_id);
    // Number of stored events, without reading them.
    long long count();

    // The list reads only what it shows: every id once per refresh, then the rows of a page as it scrolls.
    // Every id, newest first.
    std::vector<qint64> fetch_ids();
    // Up to `limit` rows with an id of at most `max_id`, newest first.
    std::vector<HistoryListRow> fetch_list_rows(qint64 max_id, int limit);

    // The highest id stored, or nothing for an empty history.
    std::optional<qint64> newest_id();
    // The lowest and the highest id stored, or nothing for an empty history; two index look-ups, whatever the
    // history's size.
    std::optional<std::pair<qint64, qint64>> id_range();
    // Every row with an id of at most `max_id`, oldest first, read `chunk_rows` at a time, each chunk in an
    // operation of its own, so a long export neither holds all rows in memory nor keeps inserts waiting.
    void for_each_row(qint64 max_id, int chunk_rows, const std::function<void(const StoredRow&)>& visit);
    // The same, each chunk waiting up to `wait_ms` for the file instead of the read wait: for a reader off the
    // GUI thread that may wait longer than the GUI's reads.
    void for_each_row(qint64 max_id, int chunk_rows, const std::function<void(const StoredRow&)>& visit, int wait_ms);

private:
    void _initialize(int wait_ms);

public:
    // A plain, non-recursive lock whose wait can be bounded (made of a mutex and a condition variable, which
    // every thread checker understands, unlike some timed mutexes).
    class OperationLock
    {
    public:
        bool try_lock_for(std::chrono::milliseconds timeout);
        void unlock();

    private:
        std::mutex mutex_;
        std::condition_variable released_;
        bool held_ = false;
    };

private:
    class Writer;
    // Under lock_: the kept connection to the file now at the path.
    Writer& writer();
    void close_writer_locked() noexcept;
    // Under lock_: closes the kept connection when the file at the path is no longer the one it has open.
    void forget_replaced_writer_locked() noexcept;
    // An insert: the lock, the kept connection, one transaction committed when the body succeeds.
    template <typename Body> auto write_operation(const QString& operation, Body&& body);

    QString path_;
    OperationLock lock_;
    std::unique_ptr<Writer> writer_;
    std::atomic<int> read_wait_ms_;
    std::atomic<bool> table_pending_ = false;
};

// Makes the table of a history opened with NoWait on a thread of its own (history_table) once the file is
// free, trying again until closing is set; a failure other than a busy file is logged and ends it.
void make_history_table_when_free(std::shared_ptr<HistoryDatabase> database,
                                  std::shared_ptr<const std::atomic<bool>> closing);

} // namespace olvane
