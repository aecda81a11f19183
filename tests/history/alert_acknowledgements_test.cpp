/*
 * Checks how acknowledgement times are kept in a table of their own inside the history file. Each
 * test makes the file, mostly by opening a HistoryDatabase, and then hands its path to free
 * functions that create the table, record and fetch. The schema is read over a separate SQLite
 * connection, which shows exactly when a table or column appears. Reading creates nothing,
 * recording makes a missing table, and a table made without the detail columns can be widened
 * later.
 */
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
    // Sorting by name gives the list a fixed order, which lets a test compare whole lists.
    sqlite3_prepare_v2(connection, "SELECT name, sql FROM sqlite_master WHERE type='table' ORDER BY name", -1,
                       &statement, nullptr);
    QStringList tables;
    while (sqlite3_step(statement) == SQLITE_ROW) {
        // SQLite's text pointers last only until the next step, so the text is copied into
        // QStrings within the loop.
        tables << QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0))) +
                      QStringLiteral(": ") +
                      QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(statement, 1)));
    }
    // The statement has to go first: sqlite3_close refuses to close a connection that still has
    // one open.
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
    // Taken after the insert, so any later difference comes from the acknowledgement calls alone.
    const QStringList before = schema(path);

    // Reading before the option was ever on creates nothing.
    EXPECT_EQ(fetch_acknowledgement(path, id), std::nullopt);
    EXPECT_EQ(schema(path), before);

    create_acknowledgement_table(path);
    EXPECT_EQ(fetch_acknowledgement(path, id), std::nullopt);
    record_acknowledgement(path, id, QStringLiteral("2025-03-04 02:06:10 PM"));
    // A second recording for the same event must neither fail nor replace the time: 02:06:10
    // stays, 03:00:00 is dropped.
    record_acknowledgement(path, id, QStringLiteral("2025-03-04 03:00:00 PM"));
    EXPECT_EQ(fetch_acknowledgement(path, id), QStringLiteral("2025-03-04 02:06:10 PM")) << "the first one is kept";
    // With the table present, an event without a row still reads as nullopt, the same answer as
    // with no table.
    EXPECT_EQ(fetch_acknowledgement(path, id + 1), std::nullopt);

    QStringList expected = before;
    // The new table goes to the front because its name sorts before the event table's. SQLite
    // keeps the CREATE text as written, so wording and spacing count in this comparison.
    expected.prepend(QStringLiteral("alert_acknowledgements: CREATE TABLE alert_acknowledgements (event_id INTEGER "
                                    "PRIMARY KEY, acknowledged_at TEXT NOT NULL)"));
    EXPECT_EQ(schema(path), expected);
    const std::optional<StoredRow> row = database.fetch_one(id);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->to_event().received_at, event.received_at);
    // The event table still has its 18 columns; the acknowledgement did not add one.
    EXPECT_EQ(row->columns->size(), 18);
}

TEST(AlertAcknowledgements, WhoAndHowAreAddedToATableMadeWithoutThem)
{
    TempFolder folder;
    const QString path = folder.file(QStringLiteral("history.db"));
    HistoryDatabase database(path);
    // Recording without details makes the narrow table, which the next step widens.
    record_acknowledgement(path, 1, QStringLiteral("2025-03-04 02:06:10 PM"));
    // The closing parenthesis is left off on purpose: SQLite puts added columns before it in the
    // stored text, so the wide form is this text plus the two new columns.
    const QString old_table = QStringLiteral("alert_acknowledgements: CREATE TABLE alert_acknowledgements (event_id "
                                             "INTEGER PRIMARY KEY, acknowledged_at TEXT NOT NULL");

    create_acknowledgement_table(path, true);
    EXPECT_TRUE(schema(path).contains(old_table + QStringLiteral(", acknowledged_by TEXT, ended_by TEXT)")))
        << schema(path).join(QLatin1Char('\n')).toStdString();
    create_acknowledgement_table(path, true); // already there: nothing more
    record_acknowledgement(path, 2, QStringLiteral("2025-03-04 02:07:00 PM"),
                           AcknowledgementDetails{QStringLiteral("J\u00f6rg"), QLatin1String(ENDED_BY_WINDOW_CLOSED)});

    const std::optional<Acknowledgement> before = fetch_acknowledgement_record(path, 1);
    ASSERT_TRUE(before);
    EXPECT_EQ(before->acknowledged_at, QStringLiteral("2025-03-04 02:06:10 PM"));
    // The row written before the widening has no values in the new columns and reads back as
    // default details.
    EXPECT_EQ(before->details, AcknowledgementDetails{});
    const std::optional<Acknowledgement> after = fetch_acknowledgement_record(path, 2);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->details, (AcknowledgementDetails{QStringLiteral("J\u00f6rg"), QStringLiteral("window closed")}));
    EXPECT_EQ(fetch_acknowledgement(path, 2), QStringLiteral("2025-03-04 02:07:00 PM"));

    // Recording without the details still works on the wider table, and with them on a narrow one.
    record_acknowledgement(path, 3, QStringLiteral("later"));
    EXPECT_EQ(fetch_acknowledgement_record(path, 3)->details, AcknowledgementDetails{});
    // Both ends of the id range count: 2 and 3 are returned, and 1, which also has a row, is left
    // out.
    const std::map<qint64, QString> times = fetch_acknowledgement_times(path, 2, 3);
    EXPECT_EQ(times,
              (std::map<qint64, QString>{{2, QStringLiteral("2025-03-04 02:07:00 PM")}, {3, QStringLiteral("later")}}));

    TempFolder other;
    const QString narrow = other.file(QStringLiteral("history.db"));
    HistoryDatabase second(narrow);
    create_acknowledgement_table(narrow);
    // Details given for a narrow table must not be lost, so the columns have to be there by the
    // time the row is stored.
    record_acknowledgement(narrow, 7, QStringLiteral("now"),
                           AcknowledgementDetails{QStringLiteral("desk"), QLatin1String(ENDED_BY_BUTTON)});
    EXPECT_EQ(fetch_acknowledgement_record(narrow, 7)->details.how, QStringLiteral("button"));
}

TEST(AlertAcknowledgements, TheDetailsTableIsMadeWhole)
{
    TempFolder folder;
    const QString path = folder.file(QStringLiteral("history.db"));
    HistoryDatabase database(path);
    EXPECT_TRUE(fetch_acknowledgement_times(path, 0, 100).empty()) << "no table: nothing, and none made";
    create_acknowledgement_table(path, true);
    // This is the same text as the widened table has above, so both ways lead to one schema.
    EXPECT_TRUE(schema(path).contains(
        QStringLiteral("alert_acknowledgements: CREATE TABLE alert_acknowledgements (event_id INTEGER PRIMARY KEY, "
                       "acknowledged_at TEXT NOT NULL, acknowledged_by TEXT, ended_by TEXT)")));
}

TEST(AlertAcknowledgements, RecordingCreatesAMissingTable)
{
    TempFolder folder;
    const QString path = folder.file(QStringLiteral("history.db"));
    HistoryDatabase database(path);
    // No create call comes before this one.
    record_acknowledgement(path, 5, QStringLiteral("2025-03-04 02:06:10 PM"));
    EXPECT_EQ(fetch_acknowledgement(path, 5), QStringLiteral("2025-03-04 02:06:10 PM"));
}

TEST(AlertAcknowledgements, AnUnusableFileFailsLoudly)
{
    TempFolder folder;
    // 4096 bytes without an SQLite header. Fetching has to throw as well, since nullopt would pass
    // for an event that nobody has acknowledged.
    testing::write_file(folder.file(QStringLiteral("history.db")), QByteArray(4096, 'x'));
    EXPECT_THROW(record_acknowledgement(folder.file(QStringLiteral("history.db")), 1, QStringLiteral("now")),
                 DatabaseError);
    EXPECT_THROW(fetch_acknowledgement(folder.file(QStringLiteral("history.db")), 1), DatabaseError);
}

} // namespace
} // namespace olvane
