/*
 * Wraps SQLite's C handles in C++ objects, so that connections, statements and unfinished
 * transactions are released or rolled back when their scope ends. A failed open, prepare, bind,
 * step or SQL command becomes a DatabaseError carrying the operation's description, SQLite's
 * message and its result code. Statements and transactions work on the Connection they are given,
 * so it must outlive them.
 */
#include "history/sqlite_handles.h"

#include "history/history_database.h"

#include <sqlite3.h>

namespace olvane::sqlite {

namespace {

[[noreturn]] void throw_error(const QString& operation, const char* message, int code)
{
    throw DatabaseError(QStringLiteral("Cannot %1: %2").arg(operation, QString::fromUtf8(message)), code);
}

} // namespace

Connection::Connection(const QString& path, int busy_timeout_ms, bool create, bool owns_wal)
{
    const QString operation = QStringLiteral("open the history database \"%1\"").arg(path);
    // Without the create flag a missing file is an error, not a new empty database.
    const int rc = sqlite3_open_v2(path.toUtf8().constData(), &db_,
                                   SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0), nullptr);
    if (rc != SQLITE_OK) {
        // The handle exists even after most failures and holds the message; it must still be closed.
        const QString message = QString::fromUtf8(db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc));
        // The message was copied first because its memory belongs to the handle closed here.
        sqlite3_close_v2(db_);
        db_ = nullptr;
        throw_error(operation, message.toUtf8().constData(), rc);
    }
    sqlite3_busy_timeout(db_, busy_timeout_ms);
    // A value of 1 leaves the WAL file in place when the last connection closes; 0, for the owner,
    // lets SQLite delete it.
    int keep_wal = owns_wal ? 0 : 1;
    sqlite3_file_control(db_, "main", SQLITE_FCNTL_PERSIST_WAL, &keep_wal);
}

Connection::~Connection()
{
    sqlite3_close_v2(db_);
}

void Connection::execute(const char* sql, const QString& operation)
{
    char* message = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) != SQLITE_OK) {
        const QString text = QString::fromUtf8(message ? message : sqlite3_errmsg(db_));
        sqlite3_free(message);
        throw_error(operation, text.toUtf8().constData(), sqlite3_extended_errcode(db_));
    }
}

qint64 Connection::last_insert_id() const
{
    return sqlite3_last_insert_rowid(db_);
}

void Connection::fail(const QString& operation) const
{
    throw_error(operation, sqlite3_errmsg(db_), sqlite3_extended_errcode(db_));
}

Statement::Statement(Connection& connection, const char* sql, QString operation)
    : connection_(connection), operation_(std::move(operation))
{
    if (sqlite3_prepare_v2(connection_.get(), sql, -1, &statement_, nullptr) != SQLITE_OK)
        connection_.fail(operation_);
}

Statement::~Statement()
{
    sqlite3_finalize(statement_);
}

void Statement::bind(int index, const QString& text)
{
    const QByteArray utf8 = text.toUtf8();
    // A null pointer would bind NULL, which the NOT NULL columns refuse.
    const char* data = utf8.isEmpty() ? "" : utf8.constData();
    // The size counts UTF-8 bytes, so "é" is 2, and SQLITE_TRANSIENT makes SQLite copy them, as
    // the buffer dies on return.
    if (sqlite3_bind_text(statement_, index, data, int(utf8.size()), SQLITE_TRANSIENT) != SQLITE_OK)
        connection_.fail(operation_);
}

void Statement::bind(int index, qint64 value)
{
    if (sqlite3_bind_int64(statement_, index, value) != SQLITE_OK)
        connection_.fail(operation_);
}

// True means a row is ready to read, false that the statement has finished; a plain INSERT gives
// false on its first step.
bool Statement::step()
{
    const int rc = sqlite3_step(statement_);
    if (rc == SQLITE_ROW)
        return true;
    if (rc == SQLITE_DONE)
        return false;
    // Reset before throwing: a statement kept for the next operation must not stay in its failed state.
    const QByteArray message = sqlite3_errmsg(connection_.get());
    const int code = sqlite3_extended_errcode(connection_.get());
    sqlite3_reset(statement_);
    throw_error(operation_, message.constData(), code);
}

void Statement::reset()
{
    // The step's own failure was already thrown; reset only makes the statement ready again.
    sqlite3_reset(statement_);
    // A reset alone keeps the old bindings, and a parameter left unbound next time would silently
    // reuse its last value.
    sqlite3_clear_bindings(statement_);
}

int Statement::column_count() const
{
    return sqlite3_column_count(statement_);
}

QString Statement::column_name(int column) const
{
    return QString::fromUtf8(sqlite3_column_name(statement_, column));
}

// NULL stays a null QVariant, distinct from empty text. Without integer_as_number an integer 42
// comes back as the text "42".
QVariant Statement::column_value(int column, bool integer_as_number) const
{
    switch (sqlite3_column_type(statement_, column)) {
    case SQLITE_NULL:
        return {};
    case SQLITE_INTEGER:
        if (integer_as_number)
            return QVariant::fromValue<qint64>(sqlite3_column_int64(statement_, column));
        break;
    default:
        break;
    }
    // The text must be fetched before the byte count, since this call may convert the value and so
    // change its size.
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement_, column));
    return QString::fromUtf8(text, sqlite3_column_bytes(statement_, column));
}

Transaction::Transaction(Connection& connection, Kind kind, const QString& operation)
    : connection_(connection), operation_(operation)
{
    // IMMEDIATE takes the write lock now, so a busy file fails here and not at a later write.
    connection_.execute(kind == Kind::Immediate ? "BEGIN IMMEDIATE" : "BEGIN", operation_);
    open_ = true;
}

Transaction::~Transaction()
{
    // The result is ignored: a destructor must not throw, and SQLite may already have rolled back
    // after a serious error.
    if (open_)
        sqlite3_exec(connection_.get(), "ROLLBACK", nullptr, nullptr, nullptr);
}

void Transaction::commit()
{
    connection_.execute("COMMIT", operation_);
    // Reached only when COMMIT succeeded; after a failure the flag stays set and the destructor
    // rolls back.
    open_ = false;
}

qint64 Statement::column_int64(int column) const
{
    return sqlite3_column_int64(statement_, column);
}

} // namespace olvane::sqlite
