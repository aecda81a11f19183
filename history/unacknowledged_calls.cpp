/*
 * Keeps the mark from which calls may be reopened, and reads the calls that no acknowledgement
 * record covers. Each function given a database file opens its own connection and, but for the
 * single query for the newest id, works in one transaction, so its steps see one state of the
 * database. The main read gathers matching ids, sorts them, drops repeats, and only then reads the
 * newest ones up to the limit. The time parser serves it by telling which calls are too old.
 */
#include "history/unacknowledged_calls.h"

#include "history/sqlite_handles.h"

#include <QDate>
#include <QTime>

#include <algorithm>
#include <string>

namespace olvane {

namespace {

constexpr int BUSY_TIMEOUT_MS = 10'000;

// Nothing in the table itself limits it to one row; mark_reopen_start does, by deleting before it
// inserts.
constexpr const char* CREATE_START_SQL =
    "CREATE TABLE IF NOT EXISTS alert_reopen_start (first_event_id INTEGER NOT NULL)";
// The full test's record, by the mark its alert e-mail goes by too.
constexpr const char* TEST_MARK = "TEST ONLY";

bool table_exists(sqlite::Connection& connection, const char* name, const QString& operation)
{
    // Asked first because preparing SQL that names a missing table fails and would throw.
    sqlite::Statement exists(connection, "SELECT 1 FROM sqlite_master WHERE type='table' AND name=?", operation);
    exists.bind(1, QString::fromLatin1(name));
    return exists.step();
}

// The columns of a call as the alert and the monitor show it, the raw message cut, and its whole length.
std::string call_columns_sql()
{
    // The id is column 0 and the other fields follow in EVENT_FIELDS order; the cut raw message
    // and its length come last, wherever raw_message stands in that list. Parameter 1 is the
    // character count, parameter 2 the call's id.
    std::string sql = "SELECT id";
    for (const auto& [name, field] : EVENT_FIELDS) {
        if (std::string(name) != "raw_message")
            sql += std::string(",") + name;
    }
    return sql + ",substr(raw_message,1,?),length(raw_message) FROM emergency_events WHERE id=?";
}

} // namespace

void mark_reopen_start(const QString& database_file, bool replace, std::optional<qint64> first_event_id)
{
    const QString operation = QStringLiteral("mark where reopening starts");
    sqlite::Connection connection(database_file, BUSY_TIMEOUT_MS);
    // The write lock is held from the check to the insert, so no other writer can set a mark in
    // between.
    sqlite::Transaction transaction(connection, sqlite::Transaction::Kind::Immediate, operation);
    connection.execute(CREATE_START_SQL, operation);
    bool marked = false;
    {
        sqlite::Statement existing(connection, "SELECT 1 FROM alert_reopen_start", operation);
        marked = existing.step();
    }
    // Leaving without commit rolls back, which loses nothing: a table with a row in it was there
    // already.
    if (marked && !replace)
        return;
    connection.execute("DELETE FROM alert_reopen_start", operation);
    // Without a given id, the mark is one above the highest stored: 42 after 41, or 1 for an empty
    // table.
    if (first_event_id) {
        sqlite::Statement insert(connection, "INSERT INTO alert_reopen_start (first_event_id) VALUES (?)", operation);
        insert.bind(1, *first_event_id);
        insert.step();
    } else {
        // Ids rise strictly, so every call from now on has a higher one.
        connection.execute("INSERT INTO alert_reopen_start (first_event_id) "
                           "SELECT COALESCE(MAX(id),0)+1 FROM emergency_events",
                           operation);
    }
    transaction.commit();
}

void clear_reopen_start(const QString& database_file)
{
    const QString operation = QStringLiteral("clear where reopening starts");
    sqlite::Connection connection(database_file, BUSY_TIMEOUT_MS);
    sqlite::Transaction transaction(connection, sqlite::Transaction::Kind::Immediate, operation);
    if (!table_exists(connection, "alert_reopen_start", operation))
        return;
    connection.execute("DELETE FROM alert_reopen_start", operation);
    transaction.commit();
}

std::optional<qint64> fetch_reopen_start(const QString& database_file, int wait_ms)
{
    const QString operation = QStringLiteral("read where reopening starts");
    sqlite::Connection connection(database_file, wait_ms);
    sqlite::Transaction transaction(connection, sqlite::Transaction::Kind::Deferred, operation);
    if (!table_exists(connection, "alert_reopen_start", operation))
        return std::nullopt;
    std::optional<qint64> first;
    {
        sqlite::Statement select(connection, "SELECT MIN(first_event_id) FROM alert_reopen_start", operation);
        // MIN over an empty table still gives one row, holding NULL, which column_int64 would
        // return as 0, so NULL is tested first.
        if (select.step() && !select.column_value(0, true).isNull())
            first = select.column_int64(0);
    }
    transaction.commit();
    return first;
}

qint64 newest_event_id(const QString& database_file, int wait_ms)
{
    const QString operation = QStringLiteral("read the newest event id");
    sqlite::Connection connection(database_file, wait_ms);
    sqlite::Statement select(connection, "SELECT COALESCE(MAX(id),0) FROM emergency_events", operation);
    return select.step() ? select.column_int64(0) : 0;
}

UnacknowledgedCalls fetch_unacknowledged_calls(const QString& database_file, const UnacknowledgedQuery& query,
                                               int wait_ms)
{
    const QString operation = QStringLiteral("read the unacknowledged calls");
    sqlite::Connection connection(database_file, wait_ms);
    sqlite::Transaction transaction(connection, sqlite::Transaction::Kind::Deferred, operation);
    const bool acknowledgements = table_exists(connection, "alert_acknowledgements", operation);
    // Both forms take the same three parameters, so the binding below fits either. BETWEEN
    // includes both ends, and first_id 1 with last_id 0 matches nothing. The 9 is the length of
    // TEST_MARK and must change with it: a message starting "Test only" gives "TEST ONLY" and is
    // left out.
    const char* range_sql =
        acknowledgements
            ? "SELECT e.id,e.received_at FROM emergency_events e WHERE e.id BETWEEN ? AND ? "
              "AND upper(substr(e.raw_message,1,9))<>? "
              "AND NOT EXISTS (SELECT 1 FROM alert_acknowledgements a WHERE a.event_id=e.id) ORDER BY e.id DESC"
            : "SELECT e.id,e.received_at FROM emergency_events e WHERE e.id BETWEEN ? AND ? "
              "AND upper(substr(e.raw_message,1,9))<>? ORDER BY e.id DESC";
    std::vector<qint64> ids;
    const auto recent = [&](const QString& received_at) {
        const std::optional<QDateTime> time = parse_received_at(received_at);
        return !time || !query.since.isValid() || *time >= query.since;
    };
    {
        sqlite::Statement range(connection, range_sql, operation);
        range.bind(1, query.first_id);
        range.bind(2, query.last_id);
        range.bind(3, QString::fromLatin1(TEST_MARK));
        while (range.step()) {
            if (recent(range.column_value(1, false).toString()))
                ids.push_back(range.column_int64(0));
        }
        // The other ids one by one: few, and each may lie anywhere.
        range.reset();
        // With the id as both ends of the range, the same test and acknowledgement rules apply,
        // and an id not stored gives no row. The mark is bound again each time because reset
        // clears it.
        for (const qint64 id : query.other_ids) {
            range.bind(1, id);
            range.bind(2, id);
            range.bind(3, QString::fromLatin1(TEST_MARK));
            if (range.step() && recent(range.column_value(1, false).toString()))
                ids.push_back(range.column_int64(0));
            range.reset();
        }
    }
    // other_ids may repeat or lie inside the range, and std::unique drops only neighbours, so
    // sorting comes first: 9, 7 with 7, 12 becomes 12, 9, 7.
    std::sort(ids.begin(), ids.end(), std::greater<>());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());

    UnacknowledgedCalls found;
    // A negative limit is raised to 0 before the cast, which would make it huge. Five ids with a
    // limit of 3 give read 3 and not_read 2.
    const std::size_t read = std::min(ids.size(), static_cast<std::size_t>(std::max(query.limit, 0)));
    found.not_read = static_cast<qint64>(ids.size() - read);
    const std::string select_sql = call_columns_sql();
    sqlite::Statement select(connection, select_sql.c_str(), operation);
    for (std::size_t i = 0; i < read; ++i) {
        select.bind(1, qint64(query.raw_characters));
        select.bind(2, ids[i]);
        if (select.step()) {
            EventRecord event;
            event.id = select.column_int64(0);
            // This must walk EVENT_FIELDS just as call_columns_sql does, or values land in the
            // wrong fields; afterwards column stands at the cut raw message and column + 1 at its
            // whole length.
            int column = 1;
            for (const auto& [name, field] : EVENT_FIELDS) {
                if (std::string(name) != "raw_message")
                    event.*field = select.column_value(column++, false).toString();
            }
            event.raw_message = select.column_value(column, false).toString();
            const qint64 length = select.column_value(column + 1, true).toLongLong();
            found.raw_cut.push_back(length > event.raw_message.size());
            found.calls.push_back(std::move(event));
        }
        select.reset();
    }
    transaction.commit();
    return found;
}

std::optional<QDateTime> parse_received_at(const QString& text)
{
    // "YYYY-MM-DD hh:mm:ss AM": 22 characters, the hour on the 12-hour clock.
    if (text.size() != 22 || text[4] != QLatin1Char('-') || text[7] != QLatin1Char('-') ||
        text[10] != QLatin1Char(' ') || text[13] != QLatin1Char(':') || text[16] != QLatin1Char(':') ||
        text[19] != QLatin1Char(' '))
        return std::nullopt;
    const auto number = [&](int from, int length, bool& ok) { return text.mid(from, length).toInt(&ok); };
    bool ok[6] = {};
    const int year = number(0, 4, ok[0]);
    const int month = number(5, 2, ok[1]);
    const int day = number(8, 2, ok[2]);
    int hour = number(11, 2, ok[3]);
    const int minute = number(14, 2, ok[4]);
    const int second = number(17, 2, ok[5]);
    const QString half = text.mid(20, 2);
    if (!std::all_of(std::begin(ok), std::end(ok), [](bool good) { return good; }) || hour < 1 || hour > 12 ||
        (half != QLatin1String("AM") && half != QLatin1String("PM")))
        return std::nullopt;
    // 12 AM becomes 0, 12 PM stays 12 and 09 PM becomes 21. The range check above must come first,
    // since 13 would pass here as 1.
    hour = hour % 12 + (half == QLatin1String("PM") ? 12 : 0);
    const QDate date(year, month, day);
    const QTime time(hour, minute, second);
    // Refuses what the digits alone allow, such as month 13, 30 February or minute 60.
    if (!date.isValid() || !time.isValid())
        return std::nullopt;
    return QDateTime(date, time);
}

} // namespace olvane
