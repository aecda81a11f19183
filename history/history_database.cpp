#include "history/history_database.h"

#include "base/background_thread.h"
#include "base/diagnostic_log.h"
#include "history/sqlite_handles.h"
#include "platform/file_identity.h"

#include <QCryptographicHash>
#include <QHash>

#include <sqlite3.h>

#include <array>
#include <chrono>
#include <limits>
#include <type_traits>
#include <utility>

namespace olvane {

namespace {

// Covers another process holding the file; within this process the mutex already serialises.
constexpr int BUSY_TIMEOUT_MS = 10'000;
// How long closing the kept connection waits for an operation in progress.
constexpr int CLOSE_WAIT_MS = 1'000;

// AUTOINCREMENT keeps SQLite from handing out the id of a deleted row again, so a higher id means
// a later insert. A NULL in received_at or raw_message fails with SQLITE_CONSTRAINT, which
// is_event_specific() recognises. IF NOT EXISTS leaves an existing table as it is, so a column
// added to this text does not reach files already made.
constexpr const char* CREATE_TABLE_SQL = "CREATE TABLE IF NOT EXISTS emergency_events ("
                                         "id INTEGER PRIMARY KEY AUTOINCREMENT, "
                                         "received_at TEXT NOT NULL, "
                                         "source_ip TEXT, "
                                         "dialed TEXT, "
                                         "result TEXT, "
                                         "failure_cause TEXT, "
                                         "user_name TEXT, "
                                         "user_extension TEXT, "
                                         "base_extension TEXT, "
                                         "extension_id TEXT, "
                                         "telephone_type TEXT, "
                                         "module TEXT, "
                                         "port TEXT, "
                                         "location TEXT, "
                                         "called_number TEXT, "
                                         "elin TEXT, "
                                         "email_status TEXT, "
                                         "raw_message TEXT NOT NULL)";

const QByteArray& insert_sql()
{
    // Never destroyed: a store thread may still insert while the process's statics are torn down.
    static const QByteArray& sql = *new QByteArray([] {
        QByteArray names;
        QByteArray marks;
        for (const auto& [name, field] : EVENT_FIELDS) {
            if (!names.isEmpty()) {
                names += ',';
                marks += ',';
            }
            names += name;
            marks += '?';
        }
        return "INSERT INTO emergency_events (" + names + ") VALUES (" + marks + ")";
    }());
    return sql;
}

const QString ID_COLUMN = QStringLiteral("id");

// Beside the history table, never in it: the table and its columns stay as every copy of the program
// knows them. It exists only while a journal may still name its keys.
constexpr const char* CREATE_KEYS_SQL = "CREATE TABLE IF NOT EXISTS stored_journal_keys (key TEXT PRIMARY KEY) "
                                        "WITHOUT ROWID";

bool has_key_table(sqlite::Connection& connection, const QString& operation)
{
    sqlite::Statement statement(
        connection, "SELECT 1 FROM sqlite_master WHERE type='table' AND name='stored_journal_keys'", operation);
    return statement.step();
}

// A key is recorded with a digest of what was stored under it, so a line that reuses another's key is not
// taken for it. The e-mail status is left out: it is the one column that changes after the row is stored.
QString recorded_key(const EventRecord& event, const QString& key)
{
    QCryptographicHash digest(QCryptographicHash::Sha256);
    for (const auto& [name, field] : EVENT_FIELDS) {
        if (field == &EventRecord::email_status)
            continue;
        const QByteArray value = (event.*field).toUtf8();
        digest.addData(QByteArray::number(value.size()) + ':');
        digest.addData(value);
    }
    return QString::fromLatin1(digest.result().toHex()) + QLatin1Char(' ') + key;
}

// Reads every remaining row of a SELECT * statement.
std::vector<StoredRow> read_rows(sqlite::Statement& statement)
{
    // One list of names serves all rows of the result, and becomes const before any row shares it.
    auto columns = std::make_shared<QStringList>();
    for (int i = 0; i < statement.column_count(); ++i)
        columns->append(statement.column_name(i));
    const std::shared_ptr<const QStringList> shared_columns = std::move(columns);

    std::vector<StoredRow> rows;
    while (statement.step()) {
        StoredRow row{shared_columns, {}};
        row.values.reserve(shared_columns->size());
        // The flag is true for the id column alone, which yields a number there and text in the
        // others.
        for (int i = 0; i < shared_columns->size(); ++i)
            row.values.push_back(statement.column_value(i, shared_columns->at(i) == ID_COLUMN));
        rows.push_back(std::move(row));
    }
    return rows;
}

// One operation: the lock, a connection of its own, a transaction committed when the body succeeds and
// rolled back when it throws; the body's statements end before the commit. `wait_ms` bounds both the wait
// for the lock and SQLite's busy time-out.
struct Mode
{
    sqlite::Transaction::Kind kind;
    int wait_ms;
    bool create = true; // a missing file is made anew
};

template <typename Before, typename Body>
auto run_operation(HistoryDatabase::OperationLock& lock, Before&& before, const QString& path, const QString& operation,
                   Mode mode, Body&& body)
{
    const int wait_ms = mode.wait_ms;
    const sqlite::Transaction::Kind kind = mode.kind;
    if (!lock.try_lock_for(std::chrono::milliseconds(wait_ms)))
        throw DatabaseError(
            QStringLiteral("Cannot %1: another operation on the history is still running").arg(operation), SQLITE_BUSY);
    struct Release
    {
        HistoryDatabase::OperationLock& lock;
        ~Release() { lock.unlock(); }
    } release{lock};
    before();
    sqlite::Connection connection(path, wait_ms, mode.create);
    sqlite::Transaction transaction(connection, kind, operation);
    if constexpr (std::is_void_v<decltype(body(connection))>) {
        body(connection);
        transaction.commit();
    } else {
        auto result = body(connection);
        transaction.commit();
        return result;
    }
}

std::string native_path(const QString& path)
{
    return path.toUtf8().toStdString();
}

// A deferred transaction takes no file lock until its first statement needs one, and a SELECT then
// asks only for a shared one.
Mode read_mode(int wait_ms)
{
    return Mode{sqlite::Transaction::Kind::Deferred, wait_ms};
}

} // namespace

// The kept connection and the file it has open, with the statements every insert uses prepared once.
class HistoryDatabase::Writer
{
public:
    Writer(const QString& path) : connection(path, BUSY_TIMEOUT_MS, true, true)
    {
        const QString operation = QStringLiteral("open the history for writing");
        // WAL while the writer is open: a commit is one sync of the log instead of the rollback journal's
        // three and its unlink. FULL syncs the log at every commit, so a committed row survives a power cut.
        // The file goes back to rollback mode, one file, when the writer closes.
        try {
            connection.execute("PRAGMA journal_mode=WAL", operation);
            connection.execute("PRAGMA synchronous=FULL", operation);
            sqlite::Transaction transaction(connection, sqlite::Transaction::Kind::Immediate, operation);
            // A no-op while the table exists; after the file was deleted or replaced it makes the history anew.
            connection.execute(CREATE_TABLE_SQL, operation);
            transaction.commit();
            identity = platform::file_identity(native_path(path));
            const QString store = QStringLiteral("store the event in the history");
            insert.emplace(connection, insert_sql().constData(), store);
            key_table.emplace(connection,
                              "SELECT 1 FROM sqlite_master WHERE type='table' AND name='stored_journal_keys'", store);
        } catch (...) {
            close();
            throw;
        }
    }

    ~Writer() { close(); }

    void close() noexcept
    {
        insert.reset();
        update_status.reset();
        key_table.reset();
        find_key.reset();
        record_key.reset();
        // Checkpoints and removes -wal and -shm. Refused while another connection has the file open (a
        // reader elsewhere): the file then stays in WAL mode with both beside it, which our other
        // connections never remove, so that a reader who may not create them can still open it.
        sqlite3_exec(connection.get(), "PRAGMA journal_mode=DELETE", nullptr, nullptr, nullptr);
    }

    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    bool has_key_table()
    {
        const bool found = key_table->step();
        key_table->reset();
        return found;
    }

    sqlite::Connection connection;
    std::optional<platform::FileIdentity> identity;
    std::optional<sqlite::Statement> insert;
    std::optional<sqlite::Statement> update_status;
    std::optional<sqlite::Statement> key_table;
    // Made while a journal needs the key table; dropped with it.
    std::optional<sqlite::Statement> find_key;
    std::optional<sqlite::Statement> record_key;
};

HistoryDatabase::Writer& HistoryDatabase::writer()
{
    const std::optional<platform::FileIdentity> now = platform::file_identity(native_path(path_));
    if (writer_ && now && writer_->identity == now)
        return *writer_;
    close_writer_locked();
    writer_ = std::make_unique<Writer>(path_);
    return *writer_;
}

void HistoryDatabase::forget_replaced_writer_locked() noexcept
{
    // A connection of our own to a file that replaced the kept one would read through the kept one's -wal
    // and -shm, which belong to the file it replaced: close those first.
    if (writer_ && platform::file_identity(native_path(path_)) != writer_->identity)
        close_writer_locked();
}

void HistoryDatabase::close_writer_locked() noexcept
{
    if (!writer_)
        return;
    writer_.reset();
}

void HistoryDatabase::close_writer()
{
    if (!lock_.try_lock_for(std::chrono::milliseconds(CLOSE_WAIT_MS)))
        return;
    close_writer_locked();
    lock_.unlock();
}

template <typename Body> auto HistoryDatabase::write_operation(const QString& operation, Body&& body)
{
    if (!lock_.try_lock_for(std::chrono::milliseconds(BUSY_TIMEOUT_MS)))
        throw DatabaseError(
            QStringLiteral("Cannot %1: another operation on the history is still running").arg(operation), SQLITE_BUSY);
    struct Release
    {
        OperationLock& lock;
        ~Release() { lock.unlock(); }
    } release{lock_};
    try {
        Writer& kept = writer();
        sqlite::Transaction transaction(kept.connection, sqlite::Transaction::Kind::Immediate, operation);
        auto result = body(kept);
        transaction.commit();
        return result;
    } catch (const DatabaseError& failure) {
        // Whatever went wrong with the file (a table dropped, the disk, the file moved), the next write starts
        // from a connection of its own; a busy file or a refused event says nothing against this one.
        if (!failure.is_busy() && !failure.is_event_specific())
            close_writer_locked();
        throw;
    }
}

// The predicate is checked before waiting and after each wake-up, so a spurious wake-up does not
// grant the lock and a timeout of 0 is a single try. mutex_ guards only held_ and is free again on
// return; held_ alone marks the ownership during the operation.
bool HistoryDatabase::OperationLock::try_lock_for(std::chrono::milliseconds timeout)
{
    std::unique_lock lock(mutex_);
    if (!released_.wait_for(lock, timeout, [&] { return !held_; }))
        return false;
    held_ = true;
    return true;
}

void HistoryDatabase::OperationLock::unlock()
{
    {
        // The inner scope frees mutex_ before the notification, so the woken thread need not block
        // on it. Waking one waiter is enough, since only one can take the lock.
        std::lock_guard lock(mutex_);
        held_ = false;
    }
    released_.notify_one();
}

bool DatabaseError::is_busy() const
{
    // Extended codes keep the primary code in their low byte: SQLITE_BUSY_SNAPSHOT is 517, and 517
    // & 0xff is 5, SQLITE_BUSY. Comparing code_ directly would miss such variants.
    return (code_ & 0xff) == SQLITE_BUSY || (code_ & 0xff) == SQLITE_LOCKED;
}

bool DatabaseError::is_event_specific() const
{
    // The mask serves the same purpose here: SQLITE_CONSTRAINT_NOTNULL is 1299, which reduces to
    // 19, SQLITE_CONSTRAINT. Codes not listed, including 0, count as trouble with the file or the
    // engine.
    switch (code_ & 0xff) {
    case SQLITE_TOOBIG:
    case SQLITE_CONSTRAINT:
    case SQLITE_MISMATCH:
    case SQLITE_RANGE:
        return true;
    default:
        return false;
    }
}

// A row without columns, an unknown name, a missing value and NULL all give the same empty text,
// so a caller cannot tell them apart.
QString StoredRow::text(const QString& column) const
{
    if (!columns)
        return {};
    const qsizetype index = columns->indexOf(column);
    if (index < 0 || std::size_t(index) >= values.size() || values[std::size_t(index)].isNull())
        return {};
    return values[std::size_t(index)].toString();
}

// Returns 0 when the row has no id column or no value for it; ids that SQLite assigns in this
// table begin at 1.
qint64 StoredRow::id() const
{
    if (!columns)
        return 0;
    const qsizetype index = columns->indexOf(ID_COLUMN);
    if (index < 0 || std::size_t(index) >= values.size())
        return 0;
    return values[std::size_t(index)].toLongLong();
}

// Goes by column name, so the order of the table does not matter: a column missing from the row
// leaves its field empty, and one unknown to EVENT_FIELDS is dropped.
EventRecord StoredRow::to_event() const
{
    EventRecord event;
    for (const auto& [name, field] : EVENT_FIELDS)
        event.*field = text(QLatin1String(name));
    event.id = id();
    return event;
}

HistoryDatabase::HistoryDatabase(QString path) : path_(std::move(path)), read_wait_ms_(BUSY_TIMEOUT_MS)
{
    _initialize(BUSY_TIMEOUT_MS);
}

HistoryDatabase::HistoryDatabase(QString path, NoWait) : path_(std::move(path)), read_wait_ms_(BUSY_TIMEOUT_MS)
{
    try {
        _initialize(0);
    } catch (const DatabaseError& failure) {
        if (!failure.is_busy())
            throw;
        table_pending_ = true;
    }
}

void HistoryDatabase::make_table(int wait_ms)
{
    _initialize(wait_ms);
    table_pending_ = false;
}

HistoryDatabase::~HistoryDatabase()
{
    close_writer();
}

// No lock: a connection of its own, and the file's lock orders it with every other; a table made meanwhile
// leaves nothing to do.
void HistoryDatabase::_initialize(int wait_ms)
{
    const QString operation = QStringLiteral("create the history table");
    sqlite::Connection connection(path_, wait_ms);
    sqlite::Transaction transaction(connection, sqlite::Transaction::Kind::Immediate, operation);
    connection.execute(CREATE_TABLE_SQL, operation);
    transaction.commit();
}

qint64 HistoryDatabase::insert(const EventRecord& event)
{
    // front() is valid because one event in gives exactly one id back, or an exception.
    return insert_batch({&event}).front();
}

std::vector<qint64> HistoryDatabase::insert_batch(const std::vector<const EventRecord*>& events)
{
    const QString operation = QStringLiteral("store the event in the history");
    if (events.empty())
        return {};
    return write_operation(operation, [&](Writer& kept) {
        sqlite::Statement& statement = *kept.insert;
        std::vector<qint64> ids;
        ids.reserve(events.size());
        for (const EventRecord* event : events) {
            int index = 1;
            for (const auto& [name, field] : EVENT_FIELDS)
                statement.bind(index++, event->*field);
            statement.step();
            statement.reset();
            ids.push_back(kept.connection.last_insert_id());
        }
        return ids;
    });
}

std::vector<std::optional<qint64>> HistoryDatabase::insert_keyed(const std::vector<const EventRecord*>& events,
                                                                 const std::vector<QString>& keys,
                                                                 const std::function<bool()>& journal_pending)
{
    const QString operation = QStringLiteral("store the event in the history");
    if (events.empty())
        return {};
    return write_operation(operation, [&](Writer& kept) {
        sqlite::Connection& connection = kept.connection;
        const bool had_keys = kept.has_key_table();
        if (had_keys && !kept.find_key)
            // A bare key was recorded by a version that kept no digest.
            kept.find_key.emplace(connection, "SELECT 1 FROM stored_journal_keys WHERE key IN (?, ?)", operation);
        else if (!had_keys)
            kept.find_key.reset();
        sqlite::Statement& statement = *kept.insert;
        std::vector<std::optional<qint64>> ids;
        ids.reserve(events.size());
        // The digest of an event is worked out only where it is needed: against a recorded key, for a key
        // met twice in one batch, or to record it.
        std::vector<std::optional<QString>> digests(events.size());
        const auto digest = [&](std::size_t k) -> const QString& {
            if (!digests[k])
                digests[k] = recorded_key(*events[k], keys[k]);
            return *digests[k];
        };
        QHash<QString, std::vector<std::size_t>> stored_here; // bare key: the events stored under it so far
        std::vector<std::size_t> to_record;
        for (std::size_t k = 0; k < events.size(); ++k) {
            if (k < keys.size() && !keys[k].isEmpty()) {
                bool stored_before = false;
                if (const auto same = stored_here.find(keys[k]); same != stored_here.end())
                    for (const std::size_t earlier : *same)
                        stored_before = stored_before || digest(earlier) == digest(k);
                if (!stored_before && had_keys) {
                    kept.find_key->bind(1, digest(k));
                    kept.find_key->bind(2, keys[k]);
                    stored_before = kept.find_key->step();
                    kept.find_key->reset();
                }
                if (stored_before) {
                    ids.emplace_back(); // by a run that ended before its journal was done
                    continue;
                }
                stored_here[keys[k]].push_back(k);
                to_record.push_back(k);
            }
            int index = 1;
            for (const auto& [name, field] : EVENT_FIELDS)
                statement.bind(index++, events[k]->*field);
            statement.step();
            statement.reset();
            ids.emplace_back(connection.last_insert_id());
        }
        // Asked only now: a journal made while the rows went in must find their keys.
        if (journal_pending && journal_pending()) {
            if (!had_keys) {
                connection.execute(CREATE_KEYS_SQL, operation);
                kept.record_key.reset();
            }
            if (!kept.record_key)
                kept.record_key.emplace(connection, "INSERT OR IGNORE INTO stored_journal_keys (key) VALUES (?)",
                                        operation);
            for (const std::size_t k : to_record) {
                kept.record_key->bind(1, digest(k));
                kept.record_key->step();
                kept.record_key->reset();
            }
        } else if (had_keys) {
            kept.find_key.reset();
            kept.record_key.reset();
            connection.execute("DROP TABLE stored_journal_keys", operation);
        }
        return ids;
    });
}

void HistoryDatabase::drop_journal_keys(int wait_ms)
{
    const QString operation = QStringLiteral("forget the keys of a finished journal");
    // Deferred: a history without the table is only read. A missing file is not made here.
    run_operation(
        lock_, [this] { forget_replaced_writer_locked(); }, path_, operation,
        Mode{sqlite::Transaction::Kind::Deferred, wait_ms, false},
        [&](sqlite::Connection& connection) {
            if (has_key_table(connection, operation))
                connection.execute("DROP TABLE stored_journal_keys", operation);
        });
}

void HistoryDatabase::update_email_status(qint64 event_id, const QString& status)
{
    const QString operation = QStringLiteral("update the e-mail status in the history");
    write_operation(operation, [&](Writer& kept) {
        if (!kept.update_status)
            kept.update_status.emplace(kept.connection, "UPDATE emergency_events SET email_status=? WHERE id=?",
                                       operation);
        sqlite::Statement& statement = *kept.update_status;
        statement.bind(1, status);
        statement.bind(2, event_id);
        statement.step();
        statement.reset();
        return true;
    });
}

std::vector<StoredRow> HistoryDatabase::fetch_all()
{
    const QString operation = QStringLiteral("read the history");
    return run_operation(
        lock_, [this] { forget_replaced_writer_locked(); }, path_, operation, read_mode(read_wait_ms_),
        [&](sqlite::Connection& connection) {
            sqlite::Statement statement(connection, "SELECT * FROM emergency_events ORDER BY id DESC", operation);
            return read_rows(statement);
        });
}

std::optional<StoredRow> HistoryDatabase::fetch_one(qint64 event_id)
{
    const QString operation = QStringLiteral("read the event from the history");
    std::vector<StoredRow> rows = run_operation(
        lock_, [this] { forget_replaced_writer_locked(); }, path_, operation, read_mode(read_wait_ms_),
        [&](sqlite::Connection& connection) {
            sqlite::Statement statement(connection, "SELECT * FROM emergency_events WHERE id=?", operation);
            statement.bind(1, event_id);
            return read_rows(statement);
        });
    if (rows.empty())
        return std::nullopt;
    return std::move(rows.front());
}

long long HistoryDatabase::count()
{
    const QString operation = QStringLiteral("count the history");
    return run_operation(
        lock_, [this] { forget_replaced_writer_locked(); }, path_, operation, read_mode(read_wait_ms_),
        [&](sqlite::Connection& connection) -> long long {
            sqlite::Statement statement(connection, "SELECT count(*) FROM emergency_events", operation);
            return statement.step() ? statement.column_int64(0) : 0;
        });
}

std::vector<qint64> HistoryDatabase::fetch_ids()
{
    const QString operation = QStringLiteral("read the history");
    return run_operation(
        lock_, [this] { forget_replaced_writer_locked(); }, path_, operation, read_mode(read_wait_ms_),
        [&](sqlite::Connection& connection) {
            sqlite::Statement statement(connection, "SELECT id FROM emergency_events ORDER BY id DESC", operation);
            std::vector<qint64> ids;
            while (statement.step())
                ids.push_back(statement.column_int64(0));
            return ids;
        });
}

std::vector<HistoryListRow> HistoryDatabase::fetch_list_rows(qint64 max_id, int limit)
{
    const QString operation = QStringLiteral("read the history");
    return run_operation(
        lock_, [this] { forget_replaced_writer_locked(); }, path_, operation, read_mode(read_wait_ms_),
        [&](sqlite::Connection& connection) {
            sqlite::Statement statement(connection,
                                        "SELECT id, received_at, dialed, user_extension, user_name, location, result, "
                                        "email_status FROM emergency_events WHERE id<=? ORDER BY id DESC LIMIT ?",
                                        operation);
            statement.bind(1, max_id);
            statement.bind(2, static_cast<qint64>(limit));
            const auto text = [&statement](int column) {
                const QVariant value = statement.column_value(column, false);
                return value.isNull() ? QString() : value.toString();
            };
            std::vector<HistoryListRow> rows;
            while (statement.step()) {
                rows.push_back(
                    {statement.column_int64(0), text(1), text(2), text(3), text(4), text(5), text(6), text(7)});
            }
            return rows;
        });
}

std::optional<qint64> HistoryDatabase::newest_id()
{
    const QString operation = QStringLiteral("read the history");
    return run_operation(
        lock_, [this] { forget_replaced_writer_locked(); }, path_, operation, read_mode(read_wait_ms_),
        [&](sqlite::Connection& connection) -> std::optional<qint64> {
            sqlite::Statement statement(connection, "SELECT max(id) FROM emergency_events", operation);
            if (!statement.step())
                return std::nullopt;
            const QVariant value = statement.column_value(0, true);
            if (value.isNull())
                return std::nullopt;
            return value.toLongLong();
        });
}

std::optional<std::pair<qint64, qint64>> HistoryDatabase::id_range()
{
    const QString operation = QStringLiteral("read the history");
    return run_operation(
        lock_, [this] { forget_replaced_writer_locked(); }, path_, operation, read_mode(read_wait_ms_),
        [&](sqlite::Connection& connection) -> std::optional<std::pair<qint64, qint64>> {
            // Each subquery is one look-up at an end of the table.
            sqlite::Statement statement(connection,
                                        "SELECT (SELECT min(id) FROM emergency_events), "
                                        "(SELECT max(id) FROM emergency_events)",
                                        operation);
            if (!statement.step())
                return std::nullopt;
            const QVariant oldest = statement.column_value(0, true);
            const QVariant newest = statement.column_value(1, true);
            if (oldest.isNull() || newest.isNull())
                return std::nullopt;
            return std::pair{oldest.toLongLong(), newest.toLongLong()};
        });
}

void HistoryDatabase::for_each_row(qint64 max_id, int chunk_rows, const std::function<void(const StoredRow&)>& visit)
{
    for_each_row(max_id, chunk_rows, visit, read_wait_ms_);
}

void HistoryDatabase::for_each_row(qint64 max_id, int chunk_rows, const std::function<void(const StoredRow&)>& visit,
                                   int wait_ms)
{
    const QString operation = QStringLiteral("read the history");
    qint64 after = std::numeric_limits<qint64>::min();
    for (;;) {
        const std::vector<StoredRow> rows = run_operation(
            lock_, [this] { forget_replaced_writer_locked(); }, path_, operation, read_mode(wait_ms),
            [&](sqlite::Connection& connection) {
                sqlite::Statement statement(
                    connection, "SELECT * FROM emergency_events WHERE id>? AND id<=? ORDER BY id ASC LIMIT ?",
                    operation);
                statement.bind(1, after);
                statement.bind(2, max_id);
                statement.bind(3, static_cast<qint64>(chunk_rows));
                return read_rows(statement);
            });
        // Outside the lock: a slow visitor (a file write) keeps no insert waiting.
        for (const StoredRow& row : rows)
            visit(row);
        if (rows.size() < static_cast<std::size_t>(chunk_rows))
            return;
        after = rows.back().id();
    }
}

void make_history_table_when_free(std::shared_ptr<HistoryDatabase> database,
                                  std::shared_ptr<const std::atomic<bool>> closing)
{
    start_background_thread("history_table", [database = std::move(database), closing = std::move(closing)] {
        while (!closing->load()) {
            try {
                database->make_table(HistoryDatabase::TABLE_RETRY_WAIT_MS);
                return;
            } catch (const DatabaseError& failure) {
                if (!failure.is_busy()) {
                    DiagnosticLog::instance().warning(
                        QStringLiteral("The history table could not be made: %1").arg(failure.text()));
                    return;
                }
            }
        }
    });
}

} // namespace olvane
