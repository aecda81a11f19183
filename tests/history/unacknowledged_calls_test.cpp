/*
 * Builds a history around a mark, an acknowledgement and a 24-hour window, then checks which calls
 * are still reported as unacknowledged. The fixture inserts its calls in a fixed order, because
 * the mark is an event id and splits calls by when they were inserted. The tests then vary the
 * acknowledgement table, the id range, the extra ids and the limits of the query. Other tests
 * cover moving and clearing the mark, reading without changing the file, and parsing the time text
 * that the window depends on.
 */
#include "history/unacknowledged_calls.h"

#include "history/alert_acknowledgements.h"
#include "history/history_database.h"
#include "tests/support/temp_folder.h"

#include <gtest/gtest.h>

#include <vector>

namespace olvane {
namespace {

using testing::TempFolder;

// "Now" for these calls; the history holds calls of that afternoon and one of the day before.
const QDateTime NOW(QDate(2025, 3, 5), QTime(15, 0, 0));

// The location holds a semicolon and quotes, so comparing whole events also checks that such
// characters come back unchanged.
EventRecord call(const char* received_at, const char* user, const char* raw = "Emergency call blocked! Dialled:911")
{
    EventRecord event;
    event.received_at = QString::fromLatin1(received_at);
    event.dialed = QStringLiteral("911");
    event.user_name = QString::fromLatin1(user);
    event.location = QStringLiteral("Floor 2; \"east\" wing");
    event.raw_message = QString::fromLatin1(raw);
    return event;
}

// A call without an id becomes -1, which no stored id equals, so it fails the comparison instead
// of dropping out of the list.
std::vector<qint64> ids_of(const UnacknowledgedCalls& found)
{
    std::vector<qint64> ids;
    for (const EventRecord& event : found.calls)
        ids.push_back(event.id.value_or(-1));
    return ids;
}

// Each insert in the set-up stands for one reason to report a call or leave it out. The mark has
// to be set between the first and second insert, since it takes the next id as its start.
class UnacknowledgedCallsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        before_mark = database.insert(call("2025-03-05 01:00:00 PM", "before the option"));
        mark_reopen_start(path, false);
        acknowledged = database.insert(call("2025-03-05 01:10:00 PM", "acknowledged"));
        open = database.insert(call("2025-03-05 01:20:00 PM", "open"));
        // The two spellings show that full tests are recognised whatever their letter case.
        database.insert(call("2025-03-05 01:25:00 PM", "full test", "TEST ONLY - Emergency call blocked!"));
        database.insert(call("2025-03-05 01:26:00 PM", "full test", "test only - Emergency call blocked!"));
        // The window starts at 03:00:00 PM on March 4, so this call misses it by one second
        // although its id lies after the mark.
        database.insert(call("2025-03-04 02:59:59 PM", "a day and a second ago"));
        // A time that cannot be read gives no age to judge by, and the tests expect such a call to
        // be reported rather than dropped.
        odd_time = database.insert(call("yesterday", "time not readable"));
        newest = database.insert(call("2025-03-05 02:59:00 PM", "newest"));
    }

    // Covers the ids from the mark to `newest` and the 24 hours before `NOW`. A file without a
    // mark would give -1 as the first id.
    UnacknowledgedQuery query(int limit = 100)
    {
        UnacknowledgedQuery q;
        q.first_id = fetch_reopen_start(path).value_or(-1);
        q.last_id = newest;
        q.since = NOW.addSecs(-24 * 60 * 60);
        q.limit = limit;
        return q;
    }

    // Members are built in this order: the path needs the folder and the database needs the path.
    // Destruction runs backwards, so the database goes before its folder.
    TempFolder folder;
    const QString path = folder.file(QStringLiteral("history.db"));
    HistoryDatabase database{path};
    qint64 before_mark = 0, acknowledged = 0, open = 0, odd_time = 0, newest = 0;
};

TEST_F(UnacknowledgedCallsTest, OnlyRecentCallsSinceTheMarkWithoutARecordAndNoFullTests)
{
    EXPECT_EQ(fetch_reopen_start(path), before_mark + 1);
    // Without the acknowledgement table nothing was acknowledged.
    EXPECT_EQ(ids_of(fetch_unacknowledged_calls(path, query())),
              (std::vector<qint64>{newest, odd_time, open, acknowledged}));

    create_acknowledgement_table(path);
    // The same query now loses exactly this call, which shows that the record and not the range
    // removes it.
    record_acknowledgement(path, acknowledged, QStringLiteral("2025-03-05 01:11:00 PM"));
    const UnacknowledgedCalls found = fetch_unacknowledged_calls(path, query());
    ASSERT_EQ(ids_of(found), (std::vector<qint64>{newest, odd_time, open}));
    EXPECT_EQ(found.not_read, 0);
    // Only the id has to be added, since the other fields come from the same helper; the
    // comparison then covers the whole event.
    EventRecord expected = call("2025-03-05 02:59:00 PM", "newest");
    expected.id = newest;
    EXPECT_EQ(found.calls.front(), expected);
    EXPECT_EQ(found.raw_cut, (std::vector<bool>{false, false, false}));

    // Beyond the limit the oldest are counted, not read.
    const UnacknowledgedCalls limited = fetch_unacknowledged_calls(path, query(2));
    // Three calls qualify, the limit of 2 keeps the two newest, and `open` is the one counted in
    // `not_read`.
    EXPECT_EQ(ids_of(limited), (std::vector<qint64>{newest, odd_time}));
    EXPECT_EQ(limited.not_read, 1);
}

TEST_F(UnacknowledgedCallsTest, OtherIdsJoinTheRangeOnceEachAndTheRawMessageIsReadUpToItsLimit)
{
    create_acknowledgement_table(path);
    record_acknowledgement(path, acknowledged, QStringLiteral("2025-03-05 01:11:00 PM"));
    UnacknowledgedQuery q = query();
    // The range now ends before `newest`, which can only come in through the other ids.
    q.last_id = open;
    // `acknowledged` stays out even when asked for by id, `open` is also in the range but appears
    // once, and the last id belongs to no row.
    q.other_ids = {newest, acknowledged, open, newest + 1000};
    // Nine characters are just the word "Emergency", so both messages are cut and both flags are
    // set.
    q.raw_characters = 9;
    const UnacknowledgedCalls found = fetch_unacknowledged_calls(path, q);
    ASSERT_EQ(ids_of(found), (std::vector<qint64>{newest, open}));
    EXPECT_EQ(found.calls[0].raw_message, QStringLiteral("Emergency"));
    EXPECT_EQ(found.raw_cut, (std::vector<bool>{true, true}));
}

TEST_F(UnacknowledgedCallsTest, TheMarkStaysUnlessReplacedAndReadingChangesNoByteOfTheFile)
{
    mark_reopen_start(path, false);
    EXPECT_EQ(fetch_reopen_start(path), before_mark + 1) << "an earlier mark stays";
    // Replacing without an id moves the mark behind the newest event, so no stored call lies in
    // its range; the next call uses the given id 3 as it is.
    mark_reopen_start(path, true);
    EXPECT_EQ(fetch_reopen_start(path), newest + 1);
    mark_reopen_start(path, true, 3);
    EXPECT_EQ(fetch_reopen_start(path), 3);
    clear_reopen_start(path);
    EXPECT_EQ(fetch_reopen_start(path), std::nullopt);

    // This history never had a mark or an acknowledgement table, so the lookups and the clearing
    // must cope without creating either.
    TempFolder other;
    const QString plain = other.file(QStringLiteral("plain.db"));
    HistoryDatabase plain_history(plain);
    plain_history.insert(call("2025-03-05 01:20:00 PM", "open"));
    const QByteArray bytes = testing::read_file(plain);
    EXPECT_EQ(fetch_reopen_start(plain), std::nullopt);
    EXPECT_EQ(newest_event_id(plain), 1);
    // The first id and the start of the window keep their defaults, and the call is still found.
    UnacknowledgedQuery q;
    q.last_id = 1;
    q.limit = 10;
    EXPECT_EQ(fetch_unacknowledged_calls(plain, q).calls.size(), 1u);
    clear_reopen_start(plain);
    EXPECT_EQ(testing::read_file(plain), bytes);
}

// On this clock 12 AM is midnight and 12 PM is noon, so hours 00 and 13 are refused. February 30
// and a "T" separator are refused as well.
TEST(ReceivedAtText, IsReadOnTheTwelveHourClockAndAnythingElseIsRefused)
{
    const struct
    {
        const char* text;
        QDateTime expected;
    } cases[] = {
        {"2025-03-05 12:00:00 AM", QDateTime(QDate(2025, 3, 5), QTime(0, 0, 0))},
        {"2025-03-05 12:30:15 PM", QDateTime(QDate(2025, 3, 5), QTime(12, 30, 15))},
        {"2025-03-05 01:00:00 PM", QDateTime(QDate(2025, 3, 5), QTime(13, 0, 0))},
        {"2025-03-05 11:59:59 PM", QDateTime(QDate(2025, 3, 5), QTime(23, 59, 59))},
        {"2025-03-05 13:00:00 PM", QDateTime()},
        {"2025-03-05 00:10:00 AM", QDateTime()},
        {"2025-02-30 01:00:00 AM", QDateTime()},
        {"2025-03-05 01:00:00 XM", QDateTime()},
        {"2025-03-05T01:00:00 AM", QDateTime()},
        {"", QDateTime()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const std::optional<QDateTime> parsed = parse_received_at(QString::fromLatin1(c.text));
        // An invalid expected time stands for text that must be refused. The check below compares
        // values only if both sides have one, so a mismatch is reported without reading an empty
        // optional.
        EXPECT_EQ(parsed.has_value(), c.expected.isValid());
        if (parsed && c.expected.isValid()) {
            EXPECT_EQ(*parsed, c.expected);
        }
    }
}

} // namespace
} // namespace olvane
