#include "history/alert_acknowledgements.h"

#include "history/history_database.h"
#include "tests/support/temp_folder.h"

#include <sqlite3.h>

#include <gtest/gtest.h>

namespace olvane {
namespace {

using testing::TempFolder;

// The schema as SQLite keeps it, one "name: sql" line per table.
QStringList schema(const QString& path)
{
    sqlite3* connection = nullptr;
    EXPECT_EQ(sqlite3_open(path.toUtf8().constData(), &connection), SQLITE_OK);
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(connection, "SELECT name, sql FROM sqlite_master WHERE type='table' ORDER BY name", -1,
                       &statement, nullptr);
    QStringList tables;
    while (sqlite3_step(statement) == SQLITE_ROW) {
        tables << QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0))) +
                      QStringLiteral(": ") +
                      QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(statement, 1)));
    }
    sqlite3_finalize(statement);
    sqlite3_close(connection);
    return tables;
}

TEST(AlertAcknowledgements, KeptBesideTheEventsWhichStayAsTheyAre)
{
    TempFolder folder;
    const QString path = folder.file(QStringLiteral("history.db"));
    HistoryDatabase database(path);
    EventRecord event;
    event.received_at = QStringLiteral("2025-03-04 02:05:09 PM");
    event.raw_message = QStringLiteral("911");
    const qint64 id = database.insert(event);
    const QStringList before = schema(path);

    // Reading before the option was ever on creates nothing.
    EXPECT_EQ(fetch_acknowledgement(path, id), std::nullopt);
    EXPECT_EQ(schema(path), before);

    create_acknowledgement_table(path);
    EXPECT_EQ(fetch_acknowledgement(path, id), std::nullopt);
    record_acknowledgement(path, id, QStringLiteral("2025-03-04 02:06:10 PM"));
    record_acknowledgement(path, id, QStringLiteral("2025-03-04 03:00:00 PM"));
    EXPECT_EQ(fetch_acknowledgement(path, id), QStringLiteral("2025-03-04 02:06:10 PM")) << "the first one is kept";
    EXPECT_EQ(fetch_acknowledgement(path, id + 1), std::nullopt);

    QStringList expected = before;
    expected.prepend(QStringLiteral("alert_acknowledgements: CREATE TABLE alert_acknowledgements (event_id INTEGER "
                                    "PRIMARY KEY, acknowledged_at TEXT NOT NULL)"));
    EXPECT_EQ(schema(path), expected);
    const std::optional<StoredRow> row = database.fetch_one(id);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->to_event().received_at, event.received_at);
    EXPECT_EQ(row->columns->size(), 18);
}

TEST(AlertAcknowledgements, RecordingCreatesAMissingTable)
{
    TempFolder folder;
    const QString path = folder.file(QStringLiteral("history.db"));
    HistoryDatabase database(path);
    record_acknowledgement(path, 5, QStringLiteral("2025-03-04 02:06:10 PM"));
    EXPECT_EQ(fetch_acknowledgement(path, 5), QStringLiteral("2025-03-04 02:06:10 PM"));
}

TEST(AlertAcknowledgements, AnUnusableFileFailsLoudly)
{
    TempFolder folder;
    testing::write_file(folder.file(QStringLiteral("history.db")), QByteArray(4096, 'x'));
    EXPECT_THROW(record_acknowledgement(folder.file(QStringLiteral("history.db")), 1, QStringLiteral("now")),
                 DatabaseError);
    EXPECT_THROW(fetch_acknowledgement(folder.file(QStringLiteral("history.db")), 1), DatabaseError);
}

} // namespace
} // namespace olvane
