/*
 * Stores numbered events in a fresh history and checks the ways of reading them back. The id list
 * and the list pages run from the newest id down, while the streamed read and the CSV export run
 * from the oldest up to a given newest id. Ids start at 1 in a new file, so the id of each row
 * equals the number its event was built from.
 */
#include "history/history_database.h"

#include "history/csv_export.h"

#include "tests/support/temp_folder.h"

#include <QBuffer>

#include <gtest/gtest.h>

namespace olvane {
namespace {

// Odd numbers get the status "Sent" and even ones a null string, so neighbouring rows differ in a
// field that may be empty.
EventRecord numbered_event(int n)
{
    EventRecord event;
    event.received_at = QStringLiteral("2025-03-04 02:05:%1 PM").arg(n % 60, 2, 10, QLatin1Char('0'));
    event.dialed = QStringLiteral("911");
    event.user_extension = QString::number(n);
    event.user_name = QStringLiteral("User %1").arg(n);
    event.result = QStringLiteral("Emergency Call");
    event.email_status = n % 2 ? QStringLiteral("Sent") : QString();
    event.raw_message = QStringLiteral("raw %1").arg(n);
    return event;
}

TEST(HistoryList, PagesCoverEveryRowNewestFirstWithoutRawMessages)
{
    testing::TempFolder folder;
    HistoryDatabase database(folder.file(QStringLiteral("history.db")));
    for (int n = 1; n <= 10; ++n)
        database.insert(numbered_event(n));

    EXPECT_EQ(database.fetch_ids(), (std::vector<qint64>{10, 9, 8, 7, 6, 5, 4, 3, 2, 1}));
    // The first argument is the highest id of the page and belongs to it: 7 with a size of 3 gives
    // 7, 6 and 5. Row 1 is therefore event 6, whose status is empty.
    const auto page = database.fetch_list_rows(7, 3);
    ASSERT_EQ(page.size(), 3u);
    EXPECT_EQ(page[0].id, 7);
    EXPECT_EQ(page[0].user_name, QStringLiteral("User 7"));
    EXPECT_EQ(page[0].email_status, QStringLiteral("Sent"));
    EXPECT_EQ(page[1].email_status, QString());
    EXPECT_EQ(page[2].id, 5);
    EXPECT_TRUE(database.fetch_list_rows(0, 5).empty());
}

TEST(HistoryList, StreamedExportMatchesTheWholeReadAndStopsAtTheNewestId)
{
    testing::TempFolder folder;
    HistoryDatabase database(folder.file(QStringLiteral("history.db")));
    for (int n = 1; n <= 7; ++n) {
        EventRecord event = numbered_event(n);
        event.raw_message = QStringLiteral("line one, \"quoted\"\nline %1").arg(n);
        database.insert(event);
    }
    QBuffer whole;
    whole.open(QIODevice::WriteOnly);
    HistoryCsvWriter writer(whole, QStringLiteral("Site"));
    const std::vector<StoredRow> rows = database.fetch_all();
    // The whole read is walked backwards because the export writes the oldest row first.
    for (auto row = rows.rbegin(); row != rows.rend(); ++row)
        ASSERT_TRUE(writer.add(*row));
    ASSERT_TRUE(writer.finish());
    const QString streamed = folder.file(QStringLiteral("streamed.csv"));
    // Taken before event 8 is inserted, so the export has a fixed upper end of 7.
    const qint64 newest = *database.newest_id();
    // Rows that arrive after the export was asked for stay out, and small chunks change nothing.
    database.insert(numbered_event(8));
    std::vector<qint64> visited;
    // With chunks of 3, the seven rows need more than one chunk, which would show a row skipped or
    // repeated at a chunk border.
    database.for_each_row(newest, 3, [&](const StoredRow& row) { visited.push_back(row.id()); });
    EXPECT_EQ(visited, (std::vector<qint64>{1, 2, 3, 4, 5, 6, 7}));
    // A result that tests as true would mean failure here.
    ASSERT_FALSE(export_history_csv(streamed, database, newest, QStringLiteral("Site")));
    EXPECT_EQ(testing::read_file(streamed), whole.data());

    HistoryDatabase empty(folder.file(QStringLiteral("empty.db")));
    EXPECT_FALSE(empty.newest_id().has_value());
}

} // namespace
} // namespace olvane
