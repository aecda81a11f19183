/*
 * Stores and reads one row per acknowledged alert, keyed by event id, in a table inside the
 * history's SQLite file. Recording starts an immediate transaction, brings the table to the shape
 * it needs and then inserts, so it does not depend on the table having been created first. A read
 * checks in a deferred transaction which table and columns are present and picks its SELECT from
 * that. No state is kept between calls; the file alone holds it.
 */
#include "history/alert_acknowledgements.h"

#include "history/sqlite_handles.h"

namespace olvane {

namespace {

constexpr int BUSY_TIMEOUT_MS = 10'000;

constexpr const char* CREATE_SQL = "CREATE TABLE IF NOT EXISTS alert_acknowledgements ("
                                   "event_id INTEGER PRIMARY KEY, acknowledged_at TEXT NOT NULL)";
constexpr const char* CREATE_WITH_DETAILS_SQL =
    "CREATE TABLE IF NOT EXISTS alert_acknowledgements ("
    "event_id INTEGER PRIMARY KEY, acknowledged_at TEXT NOT NULL, acknowledged_by TEXT, ended_by TEXT)";

bool table_exists(sqlite::Connection& connection, const QString& operation)
{
    sqlite::Statement exists(
        connection, "SELECT 1 FROM sqlite_master WHERE type='table' AND name='alert_acknowledgements'", operation);
    return exists.step();
}

struct DetailColumns
{
    bool by = false;
    bool ended = false;
};

DetailColumns detail_columns(sqlite::Connection& connection, const QString& operation)
{
    sqlite::Statement columns(connection, "PRAGMA table_info(alert_acknowledgements)", operation);
    DetailColumns found;
    while (columns.step()) {
        const QString name = columns.column_value(1, false).toString();
        found.by = found.by || name == QLatin1String("acknowledged_by");
        found.ended = found.ended || name == QLatin1String("ended_by");
    }
    return found;
}

// Inside a write transaction: the table with the details' columns, whatever it held before.
void ensure_details(sqlite::Connection& connection, const QString& operation)
{
    // Makes all four columns when the table is absent, and changes nothing when it exists, even
    // with two columns. That is why the columns are looked up afterwards: a new table needs no
    // ALTER, one made by CREATE_SQL needs both.
    connection.execute(CREATE_WITH_DETAILS_SQL, operation);
    const DetailColumns found = detail_columns(connection, operation);
    // SQLite refuses to add a column that is already there, so each one is added only when
    // missing. Rows stored earlier keep their moment and get NULL in the new column.
    if (!found.by)
        connection.execute("ALTER TABLE alert_acknowledgements ADD COLUMN acknowledged_by TEXT", operation);
    if (!found.ended)
        connection.execute("ALTER TABLE alert_acknowledgements ADD COLUMN ended_by TEXT", operation);
}

} // namespace

void create_acknowledgement_table(const QString& database_file, bool with_details)
{
    const QString operation = QStringLiteral("create the acknowledgement table");
    sqlite::Connection connection(database_file, BUSY_TIMEOUT_MS);
    // A single statement is atomic by itself, so this path needs no explicit transaction. A table
    // that already has the columns of the details keeps them.
    if (!with_details) {
        connection.execute(CREATE_SQL, operation);
        return;
    }
    // Takes the write lock before the columns are looked up. Otherwise another connection could
    // change the table between the look-up and the ALTER that relies on it.
    sqlite::Transaction transaction(connection, sqlite::Transaction::Kind::Immediate, operation);
    ensure_details(connection, operation);
    transaction.commit();
}

void record_acknowledgement(const QString& database_file, qint64 event_id, const QString& acknowledged_at,
                            const std::optional<AcknowledgementDetails>& details)
{
    const QString operation = QStringLiteral("record the acknowledgement");
    sqlite::Connection connection(database_file, BUSY_TIMEOUT_MS);
    sqlite::Transaction transaction(connection, sqlite::Transaction::Kind::Immediate, operation);
    // The option may have been turned on in a file saved elsewhere, or the history file replaced since.
    if (!details) {
        connection.execute(CREATE_SQL, operation);
        // event_id is the primary key, so OR IGNORE drops a second row for an event without an
        // error: with event 42 stored at 10:00, a call for 42 at 10:05 leaves 10:00 in place. On a
        // table that has the columns of the details, those stay NULL.
        sqlite::Statement insert(connection,
                                 "INSERT OR IGNORE INTO alert_acknowledgements (event_id,acknowledged_at) VALUES (?,?)",
                                 operation);
        insert.bind(1, event_id);
        insert.bind(2, acknowledged_at);
        insert.step();
    } else {
        ensure_details(connection, operation);
        // The same rule holds here: details given for an event already recorded without them are
        // not filled in later.
        sqlite::Statement insert(connection,
                                 "INSERT OR IGNORE INTO alert_acknowledgements "
                                 "(event_id,acknowledged_at,acknowledged_by,ended_by) VALUES (?,?,?,?)",
                                 operation);
        insert.bind(1, event_id);
        insert.bind(2, acknowledged_at);
        insert.bind(3, details->user);
        insert.bind(4, details->how);
        insert.step();
    }
    transaction.commit();
}

std::optional<Acknowledgement> fetch_acknowledgement_record(const QString& database_file, qint64 event_id, int wait_ms)
{
    const QString operation = QStringLiteral("read the acknowledgement");
    sqlite::Connection connection(database_file, wait_ms);
    // One transaction around the checks and the SELECT gives them the same view of the file, so
    // the columns found are still there when the query names them.
    sqlite::Transaction transaction(connection, sqlite::Transaction::Kind::Deferred, operation);
    // Reading never creates the table: it stays absent until the recording is turned on.
    if (!table_exists(connection, operation))
        return std::nullopt;
    const DetailColumns columns = detail_columns(connection, operation);
    // The longer SELECT names both columns and could not be prepared with one missing, so a table
    // with just one of them is read as if it had none.
    const bool details = columns.by && columns.ended;
    std::optional<Acknowledgement> found;
    {
        sqlite::Statement select(connection,
                                 details ? "SELECT acknowledged_at,acknowledged_by,ended_by FROM "
                                           "alert_acknowledgements WHERE event_id=?"
                                         : "SELECT acknowledged_at FROM alert_acknowledgements WHERE event_id=?",
                                 operation);
        select.bind(1, event_id);
        if (select.step()) {
            found = Acknowledgement{select.column_value(0, false).toString(), {}};
            if (details)
                found->details = {select.column_value(1, false).toString(), select.column_value(2, false).toString()};
        }
    }
    transaction.commit();
    return found;
}

std::optional<QString> fetch_acknowledgement(const QString& database_file, qint64 event_id, int wait_ms)
{
    if (std::optional<Acknowledgement> found = fetch_acknowledgement_record(database_file, event_id, wait_ms))
        return found->acknowledged_at;
    return std::nullopt;
}

std::map<qint64, QString> fetch_acknowledgement_times(const QString& database_file, qint64 first_id, qint64 last_id,
                                                      int wait_ms)
{
    std::map<qint64, QString> times;
    for (auto& [id, record] : fetch_acknowledgement_records(database_file, first_id, last_id, wait_ms))
        times.emplace(id, std::move(record.acknowledged_at));
    return times;
}

std::map<qint64, Acknowledgement> fetch_acknowledgement_records(const QString& database_file, qint64 first_id,
                                                                qint64 last_id, int wait_ms)
{
    const QString operation = QStringLiteral("read the acknowledgements");
    sqlite::Connection connection(database_file, wait_ms);
    sqlite::Transaction transaction(connection, sqlite::Transaction::Kind::Deferred, operation);
    std::map<qint64, Acknowledgement> records;
    if (!table_exists(connection, operation))
        return records;
    const DetailColumns columns = detail_columns(connection, operation);
    const bool details = columns.by && columns.ended;
    {
        // BETWEEN includes both ends: 10 and 12 select the events 10, 11 and 12. A first id above
        // the last selects nothing.
        sqlite::Statement select(connection,
                                 details ? "SELECT event_id,acknowledged_at,acknowledged_by,ended_by FROM "
                                           "alert_acknowledgements WHERE event_id BETWEEN ? AND ?"
                                         : "SELECT event_id,acknowledged_at FROM alert_acknowledgements "
                                           "WHERE event_id BETWEEN ? AND ?",
                                 operation);
        select.bind(1, first_id);
        select.bind(2, last_id);
        while (select.step()) {
            Acknowledgement record{select.column_value(1, false).toString(), {}};
            if (details)
                record.details = {select.column_value(2, false).toString(), select.column_value(3, false).toString()};
            records.emplace(select.column_int64(0), std::move(record));
        }
    }
    transaction.commit();
    return records;
}

// Each part depends on its own field, so a moment of 10:00 gives "10:00 by desk1 (button)", "10:00
// by desk1", "10:00 (button)" or just "10:00".
QString acknowledgement_text(const Acknowledgement& acknowledgement)
{
    QString text = acknowledgement.acknowledged_at;
    if (!acknowledgement.details.user.isEmpty())
        text += QStringLiteral(" by ") + acknowledgement.details.user;
    if (!acknowledgement.details.how.isEmpty())
        text += QStringLiteral(" (") + acknowledgement.details.how + QLatin1Char(')');
    return text;
}

} // namespace olvane
