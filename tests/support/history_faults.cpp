/*
 * Works on a history file from outside, through SQLite's C interface and a helper process. The SQL
 * functions each open a connection of their own, close it before returning and hand errors back as
 * text. HistoryLockHolder instead keeps a process running while the lock is wanted, steered
 * through its standard input and output.
 */
#include "tests/support/history_faults.h"

#include <sqlite3.h>

namespace olvane::testing {

QString fault_helper_path()
{
    return QString::fromUtf8(OLVANE_FAULT_HELPER);
}

QString run_sql(const QString& database_file, const QByteArray& sql)
{
    sqlite3* db = nullptr;
    QString failure;
    // sqlite3_open creates a missing file, unlike the read-only opens below, which fail on one.
    if (sqlite3_open(database_file.toUtf8().constData(), &db) != SQLITE_OK) {
        failure = QStringLiteral("cannot open: ") + QString::fromUtf8(sqlite3_errmsg(db));
    } else if (sqlite3_exec(db, sql.constData(), nullptr, nullptr, nullptr) != SQLITE_OK) {
        failure = QString::fromUtf8(sqlite3_errmsg(db));
        // Empty means success to the caller, so a failure without a message needs some text.
        if (failure.isEmpty())
            failure = QStringLiteral("failed");
    }
    sqlite3_close(db);
    return failure;
}

QStringList query_texts(const QString& database_file, const QByteArray& sql)
{
    sqlite3* db = nullptr;
    QStringList texts;
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_open_v2(database_file.toUtf8().constData(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(db, sql.constData(), -1, &statement, nullptr) != SQLITE_OK) {
        texts << QStringLiteral("failed: ") + QString::fromUtf8(sqlite3_errmsg(db));
    } else {
        while (sqlite3_step(statement) == SQLITE_ROW)
            texts << QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
    }
    // Finalize comes before close, since sqlite3_close refuses a connection with open statements;
    // on a null statement it does nothing.
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return texts;
}

QString integrity_check(const QString& database_file)
{
    sqlite3* db = nullptr;
    QString result;
    if (sqlite3_open_v2(database_file.toUtf8().constData(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        result = QStringLiteral("cannot open: ") + QString::fromUtf8(sqlite3_errmsg(db));
        // A failed open can still leave a handle to close, and its message has to be copied first.
        sqlite3_close(db);
        return result;
    }
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &statement, nullptr) != SQLITE_OK) {
        result = QStringLiteral("cannot check: ") + QString::fromUtf8(sqlite3_errmsg(db));
    } else {
        QStringList findings;
        while (sqlite3_step(statement) == SQLITE_ROW)
            findings << QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
        // One finding a row, so several problems come back as several lines.
        result = findings.join(QLatin1Char('\n'));
    }
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return result;
}

HistoryLockHolder::HistoryLockHolder(const QString& database_file, int hold_ms)
{
    QStringList arguments{QStringLiteral("lock"), database_file};
    // A hold time of 0 is passed on; only a negative one leaves the argument out.
    if (hold_ms >= 0)
        arguments << QString::number(hold_ms);
    process_ = std::make_unique<ChildProcess>(fault_helper_path(), arguments);
    // Blocks for up to ten seconds; a time-out or any other line leaves locked_ false.
    locked_ = process_->read_line(10000) == QByteArray("locked");
}

HistoryLockHolder::~HistoryLockHolder()
{
    release();
}

void HistoryLockHolder::release()
{
    // The end of its input tells the holder to let go; killing it would do the same, less politely.
    process_->close_input();
    if (!process_->wait(5000))
        process_->kill();
    locked_ = false;
}

} // namespace olvane::testing
