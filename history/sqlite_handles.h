#pragma once

#include <QString>
#include <QVariant>

struct sqlite3;
struct sqlite3_stmt;

namespace olvane::sqlite {

// Thin owners of SQLite handles, so every path out of an operation finalizes its statements, ends its
// transaction and closes its connection. A connection is used on the thread that opened it only.
// Every failure throws DatabaseError: "Cannot {operation}: {SQLite's message}", with SQLite's result code.

class Connection
{
public:
    // Opens (creating when missing, unless `create` is off) the file with the given busy time-out.
    // Unless `owns_wal` (the history's writer), closing the connection never removes the file's -wal and
    // -shm: only the writer does, as it puts the file back in rollback mode. A file in WAL mode without
    // them cannot be opened by a reader who may not create files beside it (another user).
    Connection(const QString& path, int busy_timeout_ms, bool create = true, bool owns_wal = false);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    sqlite3* get() const { return db_; }
    // Runs SQL that takes no parameters and returns no rows.
    void execute(const char* sql, const QString& operation);
    qint64 last_insert_id() const;
    [[noreturn]] void fail(const QString& operation) const;

private:
    sqlite3* db_ = nullptr;
};

class Statement
{
public:
    Statement(Connection& connection, const char* sql, QString operation);
    ~Statement();
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    // Parameters count from 1, as in SQLite. A null QString binds the empty text, never NULL.
    void bind(int index, const QString& text);
    void bind(int index, qint64 value);
    // True while a row is ready to be read, false once the statement is done.
    bool step();
    // Ready to run again with new parameters.
    void reset();

    int column_count() const;
    QString column_name(int column) const;
    // NULL as a null QVariant, INTEGER as qint64 when asked, everything else as text.
    QVariant column_value(int column, bool integer_as_number) const;
    // An INTEGER column read directly, for reads of many rows.
    qint64 column_int64(int column) const;

private:
    Connection& connection_;
    sqlite3_stmt* statement_ = nullptr;
    QString operation_;
};

// BEGIN on construction; ROLLBACK on destruction unless commit() succeeded.
class Transaction
{
public:
    enum class Kind
    {
        Deferred,  // reads
        Immediate, // writes: takes the write lock up front, so the busy time-out covers it
    };
    Transaction(Connection& connection, Kind kind, const QString& operation);
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;

    void commit();

private:
    Connection& connection_;
    QString operation_;
    bool open_ = false;
};

} // namespace olvane::sqlite
