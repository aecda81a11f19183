/*
 * Runs HistoryDatabase against real SQLite files in temporary folders, from the first insert
 * through concurrent writers, locked files and files that cannot be used. The tests in the second
 * half cover the connection that inserts keep open in WAL mode: what others see meanwhile, what is
 * left once it closes, and what happens when the file is swapped underneath it. Where a result
 * must not depend on the class under test, the file is prepared or read with plain SQLite calls.
 * Inner blocks decide when objects close their connections, so moving a check across a brace
 * changes what it tests.
 */
#include "history/history_database.h"

#include "tests/support/temp_folder.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <set>
#include <thread>

namespace olvane {
namespace {

using testing::TempFolder;

// In the order of the table itself: tests look a name up here and use its position as the index
// into a row's values, so a column out of place would make them read the wrong cell.
const QStringList TABLE_COLUMNS = {
    QStringLiteral("id"),           QStringLiteral("received_at"),    QStringLiteral("source_ip"),
    QStringLiteral("dialed"),       QStringLiteral("result"),         QStringLiteral("failure_cause"),
    QStringLiteral("user_name"),    QStringLiteral("user_extension"), QStringLiteral("base_extension"),
    QStringLiteral("extension_id"), QStringLiteral("telephone_type"), QStringLiteral("module"),
    QStringLiteral("port"),         QStringLiteral("location"),       QStringLiteral("called_number"),
    QStringLiteral("elin"),         QStringLiteral("email_status"),   QStringLiteral("raw_message"),
};

// A second, independent connection, as another process would hold one.
class RawConnection
{
public:
    // sqlite3_open creates the file when there is none, which lets a test lay down a table before
    // the class ever sees the path. A constructor cannot hold a fatal assertion, so a failed open
    // is only recorded.
    explicit RawConnection(const QString& path) { EXPECT_EQ(sqlite3_open(path.toUtf8().constData(), &db_), SQLITE_OK); }
    ~RawConnection() { sqlite3_close(db_); }
    // A failure here ends this function but not the test that called it, which goes on with its
    // next statement.
    void exec(const char* sql)
    {
        char* message = nullptr;
        ASSERT_EQ(sqlite3_exec(db_, sql, nullptr, nullptr, &message), SQLITE_OK) << (message ? message : "");
    }

private:
    sqlite3* db_ = nullptr;
};

// Fills only some of the fields; the rest stay null strings. The status "Pending" is what the
// update tests expect to find in rows they did not touch.
EventRecord sample_event(const QString& dialed)
{
    EventRecord event;
    event.received_at = QStringLiteral("2025-03-07 09:15:02 AM");
    event.source_ip = QStringLiteral("10.0.0.5 (UDP)");
    event.dialed = dialed;
    event.result = QStringLiteral("Blocked");
    event.user_name = QStringLiteral("Front Desk");
    event.user_extension = QStringLiteral("201");
    event.email_status = QStringLiteral("Pending");
    event.raw_message = QStringLiteral("Emergency call to ") + dialed;
    return event;
}

TEST(HistoryDatabase, CreatesFileAndEmptyTable)
{
    TempFolder folder;
    const QString path = folder.file(QStringLiteral("Olvane_History.db"));
    HistoryDatabase database(path);
    EXPECT_TRUE(QFile::exists(path));
    EXPECT_TRUE(database.fetch_all().empty());
    EXPECT_EQ(database.count(), 0);

    const qint64 id = database.insert(sample_event(QStringLiteral("911")));
    // The first id is 1, on which the later tests build when they name rows by number.
    EXPECT_EQ(id, 1);
    const std::optional<StoredRow> row = database.fetch_one(id);
    ASSERT_TRUE(row);
    EXPECT_EQ(*row->columns, TABLE_COLUMNS);
    // The id must come back as a 64-bit integer, not as text.
    EXPECT_EQ(row->values.front().typeId(), QMetaType::LongLong);
}

TEST(HistoryDatabase, StoresAwkwardTextUnchanged)
{
    TempFolder folder;
    HistoryDatabase database(folder.file(QStringLiteral("h.db")));
    EventRecord event = sample_event(QStringLiteral("911"));
    event.location = QStringLiteral("Bldg \"A\"; floor 2\r\nroom 'B'");
    // This text would break out of a statement put together by pasting values in. It must be
    // stored as plain data, and the count of 1 at the end shows the table is still there.
    event.user_name = QStringLiteral("x'); DROP TABLE emergency_events; --");
    // The embedded NUL would cut the text short if it were handled as a C string anywhere on its
    // way in or out, and the emoji lies outside the 16-bit range, so it takes two QChars and four
    // UTF-8 bytes.
    event.raw_message =
        QStringLiteral("line one\nline two\ttab \u00e9 \U0001F6A8 nul:") + QChar(u'\0') + QStringLiteral(":end");
    event.failure_cause = QString(); // a missing field is stored as empty text, not NULL
    const qint64 id = database.insert(event);

    const std::optional<StoredRow> row = database.fetch_one(id);
    ASSERT_TRUE(row);
    // The expected record is the inserted one plus the id that the database assigned.
    EventRecord expected = event;
    expected.id = id;
    EXPECT_EQ(row->to_event(), expected);
    // Looked at separately because a null QString equals an empty one, so the comparison of whole
    // records cannot tell NULL from empty text.
    const auto failure_cause = row->values[std::size_t(TABLE_COLUMNS.indexOf(QStringLiteral("failure_cause")))];
    EXPECT_FALSE(failure_cause.isNull());
    EXPECT_EQ(database.count(), 1);
}

TEST(HistoryDatabase, ReadsNewestFirstAndUpdatesOnlyTheGivenRow)
{
    TempFolder folder;
    HistoryDatabase database(folder.file(QStringLiteral("h.db")));
    // The three rows get ids 1, 2 and 3 in this order, so "*711" is the newest and comes first
    // when read back.
    for (const char* dialed : {"911", "9911", "*711"})
        database.insert(sample_event(QString::fromLatin1(dialed)));

    // The middle row is updated, so that a statement touching its neighbours on either side would
    // be noticed.
    database.update_email_status(2, QStringLiteral("Failed: 535 authentication failed"));
    database.update_email_status(99, QStringLiteral("Sent")); // no such row: nothing happens

    const std::vector<StoredRow> rows = database.fetch_all();
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].id(), 3);
    EXPECT_EQ(rows[1].id(), 2);
    EXPECT_EQ(rows[2].id(), 1);
    EXPECT_EQ(rows[0].text(QStringLiteral("email_status")), QStringLiteral("Pending"));
    EXPECT_EQ(rows[1].text(QStringLiteral("email_status")), QStringLiteral("Failed: 535 authentication failed"));
    EXPECT_EQ(rows[2].text(QStringLiteral("email_status")), QStringLiteral("Pending"));
    EXPECT_EQ(rows[0].text(QStringLiteral("dialed")), QStringLiteral("*711"));

    EXPECT_FALSE(database.fetch_one(99).has_value());
    // Ids start at 1, so 0 is a natural "no row" value and must find nothing.
    EXPECT_FALSE(database.fetch_one(0).has_value());
    EXPECT_EQ(database.count(), 3);
}

TEST(HistoryDatabase, IdsRiseAcrossReopenAndAreNeverReused)
{
    TempFolder folder;
    const QString path = folder.file(QStringLiteral("h.db"));
    {
        // The block closes this object before the file is changed from outside and opened anew.
        HistoryDatabase database(path);
        EXPECT_EQ(database.insert(sample_event(QStringLiteral("911"))), 1);
        EXPECT_EQ(database.insert(sample_event(QStringLiteral("911"))), 2);
        EXPECT_EQ(database.insert(sample_event(QStringLiteral("911"))), 3);
    }
    // The temporary connection is closed again at the end of this statement. Deleting the highest
    // row is the telling case: SQLite without AUTOINCREMENT would hand out 3 again.
    RawConnection(path).exec("DELETE FROM emergency_events WHERE id=3");

    HistoryDatabase reopened(path);
    // Id 4 rather than 3; rows 1, 2 and 4 remain, hence the count of 3.
    EXPECT_EQ(reopened.insert(sample_event(QStringLiteral("911"))), 4);
    EXPECT_EQ(reopened.count(), 3);
}

TEST(HistoryDatabase, ExtendsAnExistingTableWithoutRecreatingIt)
{
    TempFolder folder;
    const QString path = folder.file(QStringLiteral("h.db"));
    {
        RawConnection raw(path);
        // The same columns as a new file gets, made by hand so that the class meets a table it did
        // not create.
        raw.exec("CREATE TABLE emergency_events (id INTEGER PRIMARY KEY AUTOINCREMENT, received_at TEXT NOT NULL,"
                 " source_ip TEXT, dialed TEXT, result TEXT, failure_cause TEXT, user_name TEXT,"
                 " user_extension TEXT, base_extension TEXT, extension_id TEXT, telephone_type TEXT, module TEXT,"
                 " port TEXT, location TEXT, called_number TEXT, elin TEXT, email_status TEXT,"
                 " raw_message TEXT NOT NULL)");
        // Names only three columns, so the others are NULL in these two rows, which get ids 1 and
        // 2.
        raw.exec("INSERT INTO emergency_events (received_at, dialed, raw_message) VALUES"
                 " ('2024-12-31 11:59:59 PM', '911', 'old one'), ('2025-01-01 12:00:01 AM', '911', 'old two')");
    }

    HistoryDatabase database(path);
    ASSERT_EQ(database.count(), 2);
    // The numbering continues after the rows already there, which also shows that the table was
    // not made again.
    EXPECT_EQ(database.insert(sample_event(QStringLiteral("911"))), 3);

    const std::vector<StoredRow> rows = database.fetch_all();
    ASSERT_EQ(rows.size(), 3u);
    // Rows come newest first, so the oldest, id 1, is the last of the three.
    EXPECT_EQ(rows[2].text(QStringLiteral("raw_message")), QStringLiteral("old one"));
    // Columns the earlier program left NULL read back as NULL, and as empty text.
    const auto location = rows[2].values[std::size_t(TABLE_COLUMNS.indexOf(QStringLiteral("location")))];
    EXPECT_TRUE(location.isNull());
    EXPECT_EQ(rows[2].to_event().location, QString());
}

TEST(HistoryDatabase, ConcurrentInsertsAllLandWithDistinctIds)
{
    TempFolder folder;
    HistoryDatabase database(folder.file(QStringLiteral("h.db")));
    constexpr int THREADS = 4;
    constexpr int PER_THREAD = 10;
    // One list for each thread, sized beforehand, so the threads share no list and need no lock of
    // their own. What they do share is the database object, and that is what is being tested.
    std::vector<std::vector<qint64>> ids(THREADS);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        // The thread number is captured by value because the loop goes on changing it while the
        // threads run.
        threads.emplace_back([&, t] {
            for (int i = 0; i < PER_THREAD; ++i)
                ids[std::size_t(t)].push_back(database.insert(sample_event(QString::number(t))));
        });
    }
    // The lists may be read only once their threads have ended.
    for (auto& thread : threads)
        thread.join();

    std::set<qint64> distinct;
    for (const auto& list : ids)
        distinct.insert(list.begin(), list.end());
    // The set drops duplicates, so 4 threads with 10 inserts each must leave 40 ids; one id given
    // out twice would leave 39.
    EXPECT_EQ(distinct.size(), std::size_t(THREADS * PER_THREAD));
    EXPECT_EQ(database.count(), THREADS * PER_THREAD);
}

TEST(HistoryDatabase, UnusableFilesFailAtConstruction)
{
    TempFolder folder;
    const QString garbage = folder.file(QStringLiteral("not_a_database.db"));
    testing::write_file(garbage, QByteArray(4096, 'x'));
    const QString directory = folder.file(QStringLiteral("a_folder"));
    ASSERT_TRUE(QDir().mkdir(directory));

    // Three ways to be unusable: content without the SQLite header, a directory at the path, and a
    // file whose parent folder does not exist. The constructor must report each one rather than
    // leave it to the first insert.
    const struct
    {
        QString path;
        const char* message;
    } cases[] = {
        {garbage, "file is not a database"},
        {directory, "unable to open database file"},
        {folder.file(QStringLiteral("missing/h.db")), "unable to open database file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.toStdString());
        try {
            HistoryDatabase database(c.path);
            // Reached only when the constructor did not throw.
            ADD_FAILURE() << "no DatabaseError";
        } catch (const DatabaseError& error) {
            EXPECT_TRUE(error.text().contains(QLatin1String(c.message))) << error.text().toStdString();
        }
    }
    // The file that was refused must keep its bytes, since it may be something of the user's that
    // was named by mistake.
    EXPECT_EQ(testing::read_file(garbage), QByteArray(4096, 'x'));
}

// Waits out the full 10-second busy time-out once.
TEST(HistoryDatabase, FileLockedByAnotherConnectionFailsLoudlyAndStoresNothing)
{
    TempFolder folder;
    const QString path = folder.file(QStringLiteral("h.db"));
    HistoryDatabase database(path);
    // One row goes in first, so the connection for inserts is already open when the lock is taken,
    // and the count afterwards has something to compare with.
    database.insert(sample_event(QStringLiteral("911")));
    {
        RawConnection other(path);
        // Holds the write lock from a second connection until the rollback below, so the insert
        // waits and then gives up.
        other.exec("BEGIN EXCLUSIVE");
        try {
            database.insert(sample_event(QStringLiteral("9911")));
            ADD_FAILURE() << "insert succeeded on a locked file";
        } catch (const DatabaseError& error) {
            EXPECT_TRUE(error.text().contains(QLatin1String("database is locked"))) << error.text().toStdString();
        }
        other.exec("ROLLBACK");
    }
    // The failed call released the mutex and left nothing behind.
    EXPECT_EQ(database.count(), 1);
    // Id 2 shows that the failed insert used up no number either.
    EXPECT_EQ(database.insert(sample_event(QStringLiteral("911"))), 2);
}

} // namespace
} // namespace olvane

namespace olvane {
namespace {

// Every row as a separate reader sees it: read-only, as a site's own tools open the history.
QStringList read_only_rows(const QString& path)
{
    // Failures are returned as a row of text instead of being asserted, so a comparison in the
    // calling test prints the reason.
    QStringList rows;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.toUtf8().constData(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        // SQLite usually hands back a handle even when opening fails, and that handle must be
        // closed as well.
        sqlite3_close(db);
        return {QStringLiteral("cannot open")};
    }
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT id, dialed, email_status FROM emergency_events ORDER BY id", -1, &statement,
                           nullptr) != SQLITE_OK)
        rows << QStringLiteral("cannot read: ") + QString::fromUtf8(sqlite3_errmsg(db));
    // After a failed prepare the statement is null and the loop is skipped. The two texts go in
    // through one arg() call, so a percent sign in the dialed number is not replaced by the
    // status. A row looks like "1 911 Pending".
    while (statement && sqlite3_step(statement) == SQLITE_ROW)
        rows << QStringLiteral("%1 %2 %3")
                    .arg(sqlite3_column_int64(statement, 0))
                    .arg(QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(statement, 1))),
                         QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(statement, 2))));
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return rows;
}

QString journal_mode(const QString& path)
{
    sqlite3* db = nullptr;
    sqlite3_open_v2(path.toUtf8().constData(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* statement = nullptr;
    QString mode;
    if (sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW)
        mode = QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return mode;
}

// SQLite names its side files by adding a suffix to the database's full name, as in
// "history.db-wal".
bool beside(const QString& path, const char* suffix)
{
    return QFile::exists(path + QLatin1String(suffix));
}

// Inserts go through a connection kept open, in WAL mode while it is: whoever else opens the file sees every
// committed row at once, and once it closes the history is one file in rollback mode again, as every other
// tool knows it.
TEST(HistoryKeptWriter, EveryCommittedRowIsSeenByOtherConnectionsAndTheFileIsOneAfterClosing)
{
    TempFolder folder;
    const QString path = folder.file(QStringLiteral("history.db"));
    {
        HistoryDatabase database(path);
        const qint64 first = database.insert(sample_event(QStringLiteral("911")));
        const qint64 second = database.insert(sample_event(QStringLiteral("9911")));
        // Read while the inserting connection is still open, so the rows may so far be in the -wal
        // file only; a reader on its own must find them there.
        EXPECT_EQ(read_only_rows(path), (QStringList{QStringLiteral("%1 911 Pending").arg(first),
                                                     QStringLiteral("%1 9911 Pending").arg(second)}));
        // The program's own short-lived connections: an acknowledgement-like update, the GUI's reads, and a
        // second object as a reopening makes one.
        database.update_email_status(first, QStringLiteral("Sent"));
        ASSERT_TRUE(database.fetch_one(second).has_value());
        EXPECT_EQ(database.fetch_one(first)->text(QStringLiteral("email_status")), QStringLiteral("Sent"));
        HistoryDatabase reopened(path);
        EXPECT_EQ(reopened.fetch_all().size(), 2u);
        const qint64 third = reopened.insert(sample_event(QStringLiteral("933")));
        // Ids carry on across both objects: the second one continues after the first one's rows,
        // and the next insert through the first continues after that.
        EXPECT_EQ(third, second + 1);
        EXPECT_EQ(database.insert(sample_event(QStringLiteral("112"))), third + 1);
        EXPECT_EQ(read_only_rows(path).size(), 4);
        EXPECT_EQ(read_only_rows(path).front(), QStringLiteral("%1 911 Sent").arg(first));
        // The short-lived connections opened and closed above must not have ended WAL mode while
        // the kept connections are in use.
        EXPECT_EQ(journal_mode(path), QStringLiteral("wal"));
        EXPECT_TRUE(beside(path, "-wal"));
    }
    // Closed: every row is in the file itself, in the mode it always had, with nothing beside it.
    EXPECT_EQ(journal_mode(path), QStringLiteral("delete"));
    // Any of these left behind would mean that copying the one file might miss rows.
    for (const char* suffix : {"-wal", "-shm", "-journal"})
        EXPECT_FALSE(beside(path, suffix)) << suffix;
    EXPECT_EQ(read_only_rows(path).size(), 4);

    // Closed and written again: the kept connection comes back.
    HistoryDatabase database(path);
    database.insert(sample_event(QStringLiteral("911")));
    // Closes the kept connection but leaves the object usable: the next insert opens it again.
    // That insert makes six rows, four from the block above and two from here.
    database.close_writer();
    EXPECT_EQ(journal_mode(path), QStringLiteral("delete"));
    EXPECT_FALSE(beside(path, "-wal"));
    database.insert(sample_event(QStringLiteral("911")));
    EXPECT_EQ(read_only_rows(path).size(), 6);
}

// Another program deletes the history, or puts another in its place: the next insert notices by the file's
// identity and writes to the file now at the path, made anew with its table when there is none.
TEST(HistoryKeptWriter, AFileDeletedOrReplacedWhileOpenIsNoticedAtTheNextInsert)
{
    struct Case
    {
        const char* name;
        bool replace;
        // Both the number of rows and the id of the row inserted last. After a deletion the new
        // file starts over with id 1; after a replacement the row follows the three already in the
        // other file and gets id 4.
        int rows_after;
    };
    for (const Case& c : {Case{"deleted", false, 1}, Case{"replaced", true, 4}}) {
        TempFolder folder;
        const QString path = folder.file(QStringLiteral("history.db"));
        const QString other = folder.file(QStringLiteral("other.db"));
        {
            // Closed at the end of the block, so that other.db is a single complete file when it
            // is moved; rows still in a -wal file would be left behind under the old name.
            HistoryDatabase elsewhere(other);
            for (int k = 0; k < 3; ++k)
                elsewhere.insert(sample_event(QStringLiteral("elsewhere")));
        }
        HistoryDatabase database(path);
        database.insert(sample_event(QStringLiteral("911")));
        database.insert(sample_event(QStringLiteral("911")));
        // On Unix-like systems an open file lives on after its name is removed, so inserts through
        // the kept connection would still succeed but go to a file that nobody can open.
        ASSERT_TRUE(QFile::remove(path)) << c.name;
        if (c.replace) {
            ASSERT_TRUE(QFile::rename(other, path)) << c.name;
        }
        // A read of our own before that insert reads the file now there, not through the kept one's -wal.
        if (c.replace) {
            // Three are the rows of the replacement; two would mean that the old file was still
            // being read.
            EXPECT_EQ(database.count(), 3);
        }
        const qint64 id = database.insert(sample_event(QStringLiteral("after")));
        EXPECT_EQ(id, c.rows_after) << c.name;
        // Read through a separate connection, which can only see the file now at the path. A row
        // written to the removed file would be missing here even though insert() returned an id.
        const QStringList rows = read_only_rows(path);
        ASSERT_EQ(rows.size(), c.rows_after) << c.name;
        EXPECT_EQ(rows.back(), QStringLiteral("%1 after Pending").arg(id)) << c.name;
        // The object's own reads must agree with what the outside reader found.
        EXPECT_EQ(database.fetch_all().size(), std::size_t(c.rows_after)) << c.name;
    }
}

} // namespace
} // namespace olvane
