/*
 * Checks the CSV export at three levels: the record writer fed with rows built by hand, the export
 * of a database to a device, and the export to a named file. StoredHistory supplies a real
 * database in a temporary folder, and its newest id is handed to each export along with the
 * customer site. Expected output is spelled out as bytes, so the byte order mark, the CRLF record
 * ends and the quoting are all pinned. The later tests make the device or the file system refuse
 * the data, and check both the error text and what is left behind.
 */
#include "history/csv_export.h"

#include "history/alert_acknowledgements.h"

#include "tests/support/failing_device.h"
#include "tests/support/temp_folder.h"

#include <QBuffer>
#include <QDir>

#include <gtest/gtest.h>

namespace olvane {
namespace {

using testing::TempFolder;

// Rows as the history gives them to the export: oldest first, the column names shared.
std::vector<StoredRow> small_history()
{
    const auto columns = std::make_shared<const QStringList>(
        QStringList{QStringLiteral("id"), QStringLiteral("received_at"), QStringLiteral("location"),
                    QStringLiteral("email_status"), QStringLiteral("raw_message")});
    const auto row = [&](qint64 id, QVariant received, QVariant location, QVariant status, QVariant raw) {
        return StoredRow{columns, {QVariant::fromValue(id), received, location, status, raw}};
    };
    // Each row brings its own quoting cases: a comma beside non-ASCII letters, then a comma and
    // quotation marks, then a leading space and bare LF and CRLF within a cell. Row 2 has a null
    // variant as its location and row 3 a null string as its status; both must come out as empty
    // cells without quotes.
    return {
        row(1, QStringLiteral("2025-03-07 09:15:00 AM"), QStringLiteral("B\u00e4r, Stra\u00dfe"),
            QStringLiteral("Sent"), QStringLiteral("plain")),
        row(2, QStringLiteral("2025-03-07 09:16:00 AM"), QVariant(), QStringLiteral("Failed: 550 no, really"),
            QStringLiteral("he said \"911\"")),
        row(3, QStringLiteral("2025-03-07 09:17:00 AM"), QStringLiteral(" Lobby"), QString(),
            QStringLiteral("multi\nline\r\nend")),
    };
}

// A history file holding the given events, and the id of its newest row.
struct StoredHistory
{
    // Declared before the database because members are built in this order and destroyed in
    // reverse: the folder must exist before the file is opened, and the database must be closed
    // before the folder goes.
    TempFolder folder;
    HistoryDatabase database{folder.file(QStringLiteral("history.db"))};
    // Stays 0 when no events are asked for, which the empty export relies on.
    qint64 newest = 0;

    explicit StoredHistory(int events)
    {
        for (int n = 1; n <= events; ++n) {
            EventRecord event;
            // The minute is 14 + n, so event 1 is at 09:15 and event 3 at 09:17. It stays a valid
            // time up to 45 events.
            event.received_at = QStringLiteral("2025-03-07 09:%1:00 AM").arg(14 + n);
            // Event 2 alone has a location, one that needs both quoting and UTF-8; the others
            // leave the cell empty.
            event.location = n == 2 ? QStringLiteral("B\u00e4r, Stra\u00dfe") : QString();
            event.raw_message = QStringLiteral("he said \"911\"\nline %1").arg(n);
            newest = database.insert(event);
        }
    }

    // Uses EXPECT rather than ASSERT, since a fatal assertion can only stand in a function that
    // returns void. After a failure the bytes written so far are still returned.
    QByteArray csv(const QString& customer_site)
    {
        QBuffer buffer;
        buffer.open(QIODevice::WriteOnly);
        EXPECT_TRUE(write_history_csv(buffer, database, newest, customer_site));
        return buffer.data();
    }
};

// The literal is broken after \x9F on purpose: a hex escape takes in as many hex digits as follow,
// so the "e" of the street name would become part of it. Note that " Lobby" keeps its leading
// space without quotes, while commas, quotation marks and line breaks cause quoting and inner
// quotation marks are doubled.
const QByteArray SMALL_HISTORY_CSV =
    "\xEF\xBB\xBF"
    "customer_site,id,received_at,location,email_status,raw_message\r\n"
    "\"Acme \"\"North\"\"\",1,2025-03-07 09:15:00 AM,\"B\xC3\xA4r, Stra\xC3\x9F"
    "e\",Sent,plain\r\n"
    "\"Acme \"\"North\"\"\",2,2025-03-07 09:16:00 AM,,\"Failed: 550 no, really\","
    "\"he said \"\"911\"\"\"\r\n"
    "\"Acme \"\"North\"\"\",3,2025-03-07 09:17:00 AM, Lobby,,\"multi\nline\r\nend\"\r\n";

TEST(CsvExport, WritesTheRecordsByteForByte)
{
    QBuffer buffer;
    buffer.open(QIODevice::WriteOnly);
    HistoryCsvWriter writer(buffer, QStringLiteral("Acme \"North\""));
    for (const StoredRow& row : small_history())
        ASSERT_TRUE(writer.add(row));
    ASSERT_TRUE(writer.finish());
    // Compared as std::string so that a failure prints readable text.
    EXPECT_EQ(buffer.data().toStdString(), SMALL_HISTORY_CSV.toStdString());
}

TEST(CsvExport, FileHeaderFollowsTheStoredColumns)
{
    StoredHistory history(1);
    const QString path = history.folder.file(QStringLiteral("export.csv"));
    const std::optional<QString> error =
        export_history_csv(path, history.database, history.newest, QStringLiteral("Not configured"));
    ASSERT_FALSE(error) << error->toStdString();
    // The customer site comes first, then the table's 18 columns in their stored order. Fifteen
    // empty columns lie between received_at and raw_message, which makes 16 commas in a row.
    const QByteArray expected =
        "\xEF\xBB\xBF"
        "customer_site,id,received_at,source_ip,dialed,result,failure_cause,user_name,"
        "user_extension,base_extension,extension_id,telephone_type,module,port,location,"
        "called_number,elin,email_status,raw_message\r\n"
        "Not configured,1,2025-03-07 09:15:00 AM,,,,,,,,,,,,,,,,\"he said \"\"911\"\"\nline 1\"\r\n";
    EXPECT_EQ(testing::read_file(path), expected);
}

TEST(CsvExport, AcknowledgementsFollowAsTheLastColumnsOnlyWhenAskedFor)
{
    StoredHistory history(3);
    // Taken before anything is acknowledged, so that the comparison below shows the
    // acknowledgements in the database do not leak into an export that did not ask for them.
    const QByteArray plain = history.csv(QStringLiteral("Acme"));
    record_acknowledgement(history.database.path(), 2, QStringLiteral("2025-03-07 09:20:00 AM"),
                           AcknowledgementDetails{QStringLiteral("nurse"), QLatin1String(ENDED_BY_BUTTON)});
    // Given without details, to cover an acknowledgement of which only the time is known.
    record_acknowledgement(history.database.path(), 3, QStringLiteral("2025-03-07 09:21:00 AM"));
    EXPECT_EQ(history.csv(QStringLiteral("Acme")), plain) << "without the option the file is as before";

    QBuffer buffer;
    buffer.open(QIODevice::WriteOnly);
    ASSERT_TRUE(write_history_csv(buffer, history.database, history.newest, QStringLiteral("Acme"), true));
    // Splitting at LF alone leaves the CR at the end of each record, which is why the expected
    // pieces end in \r.
    const QList<QByteArray> records = buffer.data().split('\n');
    EXPECT_TRUE(records.at(0).endsWith(",email_status,raw_message,acknowledged_at,acknowledged_by,acknowledged_how\r"))
        << records.at(0).toStdString();
    // Each raw message holds one line end: records 2, 4 and 6 end the rows; where who and how were not kept
    // their cells are empty.
    EXPECT_EQ(records.at(2), "line 1\",,,\r");
    EXPECT_EQ(records.at(4), "line 2\",2025-03-07 09:20:00 AM,nurse,button\r");
    EXPECT_EQ(records.at(6), "line 3\",2025-03-07 09:21:00 AM,,\r");
}

TEST(CsvExport, EmptyHistoryGivesTheHeaderAlone)
{
    // With no rows there are no column names to write either, so the header is just the export's
    // own customer_site column.
    StoredHistory history(0);
    EXPECT_EQ(history.csv(QStringLiteral("x")), QByteArray("\xEF\xBB\xBF"
                                                           "customer_site\r\n"));
}

TEST(CsvExport, DeviceThatFillsUpReportsItsError)
{
    StoredHistory history(3);
    const QByteArray whole = history.csv(QStringLiteral("Acme \"North\""));
    // The capacities stop the export at different points: before the first byte, inside the 3-byte
    // mark, right after it, within the header line, and one byte short of the end. The last one
    // catches a writer that ignores the result of its final write.
    for (const qint64 capacity : {qint64(0), qint64(2), qint64(3), qint64(40), whole.size() - 1}) {
        SCOPED_TRACE(capacity);
        testing::FailingDevice device(capacity);
        EXPECT_FALSE(write_history_csv(device, history.database, history.newest, QStringLiteral("Acme \"North\"")));
        EXPECT_EQ(device.errorString(), QStringLiteral("No space left on device"));
        // What did reach the device must be an exact prefix of the full export, with nothing
        // skipped or reordered.
        EXPECT_EQ(device.written(), whole.left(capacity));
    }
    // Room for exactly the whole export is enough, so the failure at one byte less was due to that
    // byte.
    testing::FailingDevice roomy(whole.size());
    EXPECT_TRUE(write_history_csv(roomy, history.database, history.newest, QStringLiteral("Acme \"North\"")));
    EXPECT_EQ(roomy.written(), whole);
}

TEST(CsvExport, TargetsThatCannotBeWrittenGiveTheSystemsText)
{
    StoredHistory history(1);
    TempFolder& folder = history.folder;
    const QString directory = folder.file(QStringLiteral("a_folder"));
    ASSERT_TRUE(QDir().mkdir(directory));
    const QString plain_file = folder.file(QStringLiteral("plain"));
    testing::write_file(plain_file, "keep");

    // Two targets that cannot become a file: one is itself a directory, the other has a plain file
    // where its parent directory should be. The wording depends on the system, so only a non-empty
    // text is required.
    for (const QString& path : {directory, plain_file + QStringLiteral("/export.csv")}) {
        SCOPED_TRACE(path.toStdString());
        const std::optional<QString> error =
            export_history_csv(path, history.database, history.newest, QStringLiteral("x"));
        ASSERT_TRUE(error);
        EXPECT_FALSE(error->isEmpty());
    }
    // The refused export must not have replaced or altered what stood in its way.
    EXPECT_TRUE(QFileInfo(directory).isDir());
    EXPECT_EQ(testing::read_file(plain_file), QByteArray("keep"));
}

TEST(CsvExport, FailedWriteLeavesTheEarlierFileWholeAndNoPartialFile)
{
    if (!testing::FileSizeLimit::supported())
        GTEST_SKIP() << "no per-process file size limit here";
    StoredHistory history(3);
    TempFolder& folder = history.folder;
    const QString path = folder.file(QStringLiteral("export.csv"));
    const QByteArray earlier = "\xEF\xBB\xBF"
                               "customer_site,id\r\nOld,1\r\n";
    // Written before the limit is set; at 28 bytes it is also clearly different from any new
    // export.
    testing::write_file(path, earlier);

    std::optional<QString> error;
    {
        // The header line alone is longer than 64 bytes, so the export must hit the limit. The
        // limit lasts only for this block, because closing the database's writer further down may
        // need to write to its file as well.
        const testing::FileSizeLimit limit(64);
        error = export_history_csv(path, history.database, history.newest, QStringLiteral("Acme \"North\""));
    }
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, QStringLiteral("File too large"));
    EXPECT_EQ(testing::read_file(path), earlier);
    // Closing the history's writer makes it one file again, so whatever else lies there is the export's.
    history.database.close_writer();
    // Hidden files are listed too, so a temporary file left under a dotted name would show up. The
    // names come back sorted, which fixes the order expected here.
    EXPECT_EQ(QDir(folder.path()).entryList(QDir::Files | QDir::Hidden),
              (QStringList{QStringLiteral("export.csv"), QStringLiteral("history.db")}));
}

TEST(CsvExport, DefaultFileNameCarriesTheDate)
{
    // Month and day are padded to two digits, so that the names sort by date.
    EXPECT_EQ(default_export_file_name(QDate(2025, 3, 7)), QStringLiteral("Olvane_History_2025-03-07.csv"));
    EXPECT_EQ(default_export_file_name(QDate(2031, 12, 24)), QStringLiteral("Olvane_History_2031-12-24.csv"));
}

} // namespace
} // namespace olvane
