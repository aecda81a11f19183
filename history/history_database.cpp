#include "history/history_database.h"

#include "history/sqlite_handles.h"

#include <array>
#include <limits>
#include <utility>

namespace olvane {

namespace {

// Covers another process holding the file; within this process the mutex already serialises.
constexpr int BUSY_TIMEOUT_MS = 10'000;

using Field = QString EventRecord::*;

// The stored columns after id, in table order, with the record field each one holds.
constexpr std::array<std::pair<const char*, Field>, 17> EVENT_COLUMNS{{
    {"received_at", &EventRecord::received_at},
    {"source_ip", &EventRecord::source_ip},
    {"dialed", &EventRecord::dialed},
    {"result", &EventRecord::result},
    {"failure_cause", &EventRecord::failure_cause},
    {"user_name", &EventRecord::user_name},
    {"user_extension", &EventRecord::user_extension},
    {"base_extension", &EventRecord::base_extension},
    {"extension_id", &EventRecord::extension_id},
    {"telephone_type", &EventRecord::telephone_type},
    {"module", &EventRecord::module},
    {"port", &EventRecord::port},
    {"location", &EventRecord::location},
    {"called_number", &EventRecord::called_number},
    {"elin", &EventRecord::elin},
    {"email_status", &EventRecord::email_status},
    {"raw_message", &EventRecord::raw_message},
}};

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
    static const QByteArray sql = [] {
        QByteArray names;
        QByteArray marks;
        for (const auto& [name, field] : EVENT_COLUMNS) {
            if (!names.isEmpty()) {
                names += ',';
                marks += ',';
            }
            names += name;
            marks += '?';
        }
        return "INSERT INTO emergency_events (" + names + ") VALUES (" + marks + ")";
    }();
    return sql;
}

const QString ID_COLUMN = QStringLiteral("id");

// Reads every remaining row of a SELECT * statement.
std::vector<StoredRow> read_rows(sqlite::Statement& statement)
{
    auto columns = std::make_shared<QStringList>();
    for (int i = 0; i < statement.column_count(); ++i)
        columns->append(statement.column_name(i));
    const std::shared_ptr<const QStringList> shared_columns = std::move(columns);

    std::vector<StoredRow> rows;
    while (statement.step()) {
        StoredRow row{shared_columns, {}};
        row.values.reserve(shared_columns->size());
        for (int i = 0; i < shared_columns->size(); ++i)
            row.values.push_back(statement.column_value(i, shared_columns->at(i) == ID_COLUMN));
        rows.push_back(std::move(row));
    }
    return rows;
}

} // namespace

QString StoredRow::text(const QString& column) const
{
    if (!columns)
        return {};
    const qsizetype index = columns->indexOf(column);
    if (index < 0 || std::size_t(index) >= values.size() || values[std::size_t(index)].isNull())
        return {};
    return values[std::size_t(index)].toString();
}

qint64 StoredRow::id() const
{
    if (!columns)
        return 0;
    const qsizetype index = columns->indexOf(ID_COLUMN);
    if (index < 0 || std::size_t(index) >= values.size())
        return 0;
    return values[std::size_t(index)].toLongLong();
}

EventRecord StoredRow::to_event() const
{
    EventRecord event;
    for (const auto& [name, field] : EVENT_COLUMNS)
        event.*field = text(QLatin1String(name));
    event.id = id();
    return event;
}

HistoryDatabase::HistoryDatabase(QString path) : path_(std::move(path))
{
    _initialize();
}

// No lock: this runs inside the constructor, before any other thread can see the object.
void HistoryDatabase::_initialize()
{
    const QString operation = QStringLiteral("create the history table");
    sqlite::Connection connection(path_, BUSY_TIMEOUT_MS);
    sqlite::Transaction transaction(connection, sqlite::Transaction::Kind::Immediate, operation);
    connection.execute(CREATE_TABLE_SQL, operation);
    transaction.commit();
}

qint64 HistoryDatabase::insert(const EventRecord& event)
{
    const QString operation = QStringLiteral("store the event in the history");
    std::lock_guard guard(lock_);
    sqlite::Connection connection(path_, BUSY_TIMEOUT_MS);
    sqlite::Transaction transaction(connection, sqlite::Transaction::Kind::Immediate, operation);
    qint64 id = 0;
    {
        sqlite::Statement statement(connection, insert_sql().constData(), operation);
        int index = 1;
        for (const auto& [name, field] : EVENT_COLUMNS)
            statement.bind(index++, event.*field);
        statement.step();
        id = connection.last_insert_id();
    }
    transaction.commit();
    return id;
}

void HistoryDatabase::update_email_status(qint64 event_id, const QString& status)
{
    const QString operation = QStringLiteral("update the e-mail status in the history");
    std::lock_guard guard(lock_);
    sqlite::Connection connection(path_, BUSY_TIMEOUT_MS);
    sqlite::Transaction transaction(connection, sqlite::Transaction::Kind::Immediate, operation);
    {
        sqlite::Statement statement(connection, "UPDATE emergency_events SET email_status=? WHERE id=?", operation);
        statement.bind(1, status);
        statement.bind(2, event_id);
        statement.step();
    }
    transaction.commit();
}

std::vector<StoredRow> HistoryDatabase::fetch_all()
{
    const QString operation = QStringLiteral("read the history");
    std::lock_guard guard(lock_);
    sqlite::Connection connection(path_, BUSY_TIMEOUT_MS);
    sqlite::Transaction transaction(connection, sqlite::Transaction::Kind::Deferred, operation);
    std::vector<StoredRow> rows;
    {
        sqlite::Statement statement(connection, "SELECT * FROM emergency_events ORDER BY id DESC", operation);
        rows = read_rows(statement);
    }
    transaction.commit();
    return rows;
}

std::optional<StoredRow> HistoryDatabase::fetch_one(qint64 event_id)
{
    const QString operation = QStringLiteral("read the event from the history");
    std::lock_guard guard(lock_);
    sqlite::Connection connection(path_, BUSY_TIMEOUT_MS);
    sqlite::Transaction transaction(connection, sqlite::Transaction::Kind::Deferred, operation);
    std::vector<StoredRow> rows;
    {
        sqlite::Statement statement(connection, "SELECT * FROM emergency_events WHERE id=?", operation);
        statement.bind(1, event_id);
        rows = read_rows(statement);
    }
    transaction.commit();
    if (rows.empty())
        return std::nullopt;
    return std::move(rows.front());
}

long long HistoryDatabase::count()
{
    const QString operation = QStringLiteral("count the history");
    std::lock_guard guard(lock_);
    sqlite::Connection connection(path_, BUSY_TIMEOUT_MS);
    sqlite::Transaction transaction(connection, sqlite::Transaction::Kind::Deferred, operation);
    long long total = 0;
    {
        sqlite::Statement statement(connection, "SELECT count(*) FROM emergency_events", operation);
        if (statement.step())
            total = statement.column_value(0, true).toLongLong();
    }
    transaction.commit();
    return total;
}

std::vector<qint64> HistoryDatabase::fetch_ids()
{
    const QString operation = QStringLiteral("read the history");
    std::lock_guard guard(lock_);
    sqlite::Connection connection(path_, BUSY_TIMEOUT_MS);
    sqlite::Transaction transaction(connection, sqlite::Transaction::Kind::Deferred, operation);
    std::vector<qint64> ids;
    {
        sqlite::Statement statement(connection, "SELECT id FROM emergency_events ORDER BY id DESC", operation);
        while (statement.step())
            ids.push_back(statement.column_int64(0));
    }
    transaction.commit();
    return ids;
}

std::vector<HistoryListRow> HistoryDatabase::fetch_list_rows(qint64 max_id, int limit)
{
    const QString operation = QStringLiteral("read the history");
    std::lock_guard guard(lock_);
    sqlite::Connection connection(path_, BUSY_TIMEOUT_MS);
    sqlite::Transaction transaction(connection, sqlite::Transaction::Kind::Deferred, operation);
    std::vector<HistoryListRow> rows;
    {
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
        while (statement.step()) {
            rows.push_back({statement.column_value(0, true).toLongLong(), text(1), text(2), text(3), text(4), text(5),
                            text(6), text(7)});
        }
    }
    transaction.commit();
    return rows;
}

std::optional<qint64> HistoryDatabase::newest_id()
{
    const QString operation = QStringLiteral("read the history");
    std::lock_guard guard(lock_);
    sqlite::Connection connection(path_, BUSY_TIMEOUT_MS);
    sqlite::Transaction transaction(connection, sqlite::Transaction::Kind::Deferred, operation);
    std::optional<qint64> newest;
    {
        sqlite::Statement statement(connection, "SELECT max(id) FROM emergency_events", operation);
        if (statement.step()) {
            const QVariant value = statement.column_value(0, true);
            if (!value.isNull())
                newest = value.toLongLong();
        }
    }
    transaction.commit();
    return newest;
}

void HistoryDatabase::for_each_row(qint64 max_id, int chunk_rows, const std::function<void(const StoredRow&)>& visit)
{
    const QString operation = QStringLiteral("read the history");
    qint64 after = std::numeric_limits<qint64>::min();
    for (;;) {
        std::vector<StoredRow> rows;
        {
            std::lock_guard guard(lock_);
            sqlite::Connection connection(path_, BUSY_TIMEOUT_MS);
            sqlite::Transaction transaction(connection, sqlite::Transaction::Kind::Deferred, operation);
            {
                sqlite::Statement statement(
                    connection, "SELECT * FROM emergency_events WHERE id>? AND id<=? ORDER BY id ASC LIMIT ?",
                    operation);
                statement.bind(1, after);
                statement.bind(2, max_id);
                statement.bind(3, static_cast<qint64>(chunk_rows));
                rows = read_rows(statement);
            }
            transaction.commit();
        }
        for (const StoredRow& row : rows)
            visit(row);
        if (rows.size() < static_cast<std::size_t>(chunk_rows))
            return;
        after = rows.back().id();
    }
}

} // namespace olvane
