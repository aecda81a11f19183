#pragma once

#include "tests/support/child_process.h"

#include <QString>
#include <QStringList>

#include <memory>

namespace olvane::testing {

// The helper program beside the tests (tests/helpers/history_fault_helper.cpp).
QString fault_helper_path();

// Runs SQL straight on a history file, past the program's own code (to stage a fault or a large history);
// empty when it worked, else SQLite's message.
QString run_sql(const QString& database_file, const QByteArray& sql);

// The first column of every row a query gives, as text, read past the program's own code; the error's text
// alone when it fails.
QStringList query_texts(const QString& database_file, const QByteArray& sql);
// Every table, index and trigger of the file, by name.
inline QStringList schema_names(const QString& database_file)
{
    return query_texts(database_file, "SELECT name FROM sqlite_master ORDER BY name");
}

// What SQLite's "PRAGMA integrity_check" says about the file: "ok" when it is sound.
QString integrity_check(const QString& database_file);

// Another process that holds the write lock of a history file until release(), destruction or, when
// given, the hold time has passed.
class HistoryLockHolder
{
public:
    explicit HistoryLockHolder(const QString& database_file, int hold_ms = -1);
    ~HistoryLockHolder();
    HistoryLockHolder(const HistoryLockHolder&) = delete;
    HistoryLockHolder& operator=(const HistoryLockHolder&) = delete;

    // True once the other process has the lock.
    bool locked() const { return locked_; }
    void release();

private:
    std::unique_ptr<ChildProcess> process_;
    bool locked_ = false;
};

} // namespace olvane::testing
