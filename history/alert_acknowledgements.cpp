#include "history/alert_acknowledgements.h"

#include "history/sqlite_handles.h"

namespace olvane {

namespace {

constexpr int BUSY_TIMEOUT_MS = 10'000;

constexpr const char* CREATE_SQL = "CREATE TABLE IF NOT EXISTS alert_acknowledgements ("
                                   "event_id INTEGER PRIMARY KEY, acknowledged_at TEXT NOT NULL)";

} // namespace

void create_acknowledgement_table(const QString& database_file)
{
    const QString operation = QStringLiteral("create the acknowledgement table");
    sqlite::Connection connection(database_file, BUSY_TIMEOUT_MS);
    connection.execute(CREATE_SQL, operation);
}

void record_acknowledgement(const QString& database_file, qint64 event_id, const QString& acknowledged_at)
{
    const QString operation = QStringLiteral("record the acknowledgement");
    sqlite::Connection connection(database_file, BUSY_TIMEOUT_MS);
    sqlite::Transaction transaction(connection, sqlite::Transaction::Kind::Immediate, operation);
    // The option may have been turned on in a file saved elsewhere, or the history file replaced since.
    connection.execute(CREATE_SQL, operation);
    sqlite::Statement insert(
        connection, "INSERT OR IGNORE INTO alert_acknowledgements (event_id,acknowledged_at) VALUES (?,?)", operation);
    insert.bind(1, event_id);
    insert.bind(2, acknowledged_at);
    insert.step();
    transaction.commit();
}

std::optional<QString> fetch_acknowledgement(const QString& database_file, qint64 event_id, int wait_ms)
{
    const QString operation = QStringLiteral("read the acknowledgement");
    sqlite::Connection connection(database_file, wait_ms);
    sqlite::Transaction transaction(connection, sqlite::Transaction::Kind::Deferred, operation);
    std::optional<QString> moment;
    {
        // Reading never creates the table: it stays absent until the recording is turned on.
        sqlite::Statement exists(
            connection, "SELECT 1 FROM sqlite_master WHERE type='table' AND name='alert_acknowledgements'", operation);
        if (!exists.step())
            return std::nullopt;
    }
    {
        sqlite::Statement select(connection, "SELECT acknowledged_at FROM alert_acknowledgements WHERE event_id=?",
                                 operation);
        select.bind(1, event_id);
        if (select.step())
            moment = select.column_value(0, false).toString();
    }
    transaction.commit();
    return moment;
}

} // namespace olvane
