#include "history/history_database.h"

#include "tests/support/child_process.h"
#include "tests/support/history_faults.h"
#include "tests/support/temp_folder.h"

#include <gtest/gtest.h>

#include <csignal>
#include <set>
#include <vector>

namespace olvane {
namespace {

EventRecord small_event(const QString& text)
{
    EventRecord event;
    event.received_at = QStringLiteral("2024-01-01 12:00:00 PM");
    event.raw_message = text;
    return event;
}

std::set<qint64> stored_ids(HistoryDatabase& database)
{
    const std::vector<qint64> ids = database.fetch_ids();
    return {ids.begin(), ids.end()};
}

// Starts the helper inserting a long stream, reads the ids it reports and kills it with SIGKILL after
// `kill_after` of them, in the middle of a later insert. Returns every id whose insert had returned.
std::vector<qint64> insert_until_killed(const QString& path, int kill_after)
{
    testing::ChildProcess helper(testing::fault_helper_path(),
                                 {QStringLiteral("insert"), path, QStringLiteral("100000")});
    EXPECT_TRUE(helper.started());
    std::vector<qint64> ids;
    while (static_cast<int>(ids.size()) < kill_after) {
        const auto line = helper.read_line(10000);
        if (!line)
            break;
        ids.push_back(line->toLongLong());
    }
    helper.kill();
    const auto ended = helper.wait(5000);
    EXPECT_TRUE(ended && ended->signal == SIGKILL) << "the helper must die mid-stream, not finish";
    // An id printed just before the kill was still in the pipe.
    while (const auto line = helper.read_line(0))
        ids.push_back(line->toLongLong());
    return ids;
}

TEST(HistoryFaults, KillingAWriterMidStreamKeepsEveryReturnedEventAndTheIdsRise)
{
    testing::TempFolder folder;
    const QString path = folder.file(QStringLiteral("history.db"));
    std::vector<qint64> returned;
    for (const int kill_after : {25, 60}) {
        const std::vector<qint64> round = insert_until_killed(path, kill_after);
        ASSERT_GE(static_cast<int>(round.size()), kill_after);
        for (const qint64 id : round) {
            EXPECT_TRUE(returned.empty() || id > returned.back()) << "id " << id << " after " << returned.back();
            returned.push_back(id);
        }

        // Opening rolls back the half-done insert; everything that returned is there.
        HistoryDatabase database(path);
        EXPECT_EQ(testing::integrity_check(path), QStringLiteral("ok"));
        const std::set<qint64> stored = stored_ids(database);
        for (const qint64 id : returned)
            EXPECT_TRUE(stored.count(id)) << "returned id " << id << " is missing";
        const qint64 next = database.insert(small_event(QStringLiteral("after the kill")));
        EXPECT_GT(next, *stored.rbegin());
        returned.push_back(next);
    }
}

TEST(HistoryFaults, AnotherProcessHoldingTheFileBrieflyOnlyDelaysAnInsert)
{
    testing::TempFolder folder;
    HistoryDatabase database(folder.file(QStringLiteral("history.db")));
    testing::HistoryLockHolder holder(database.path(), 1500);
    ASSERT_TRUE(holder.locked());
    // Well inside the busy time-out, so the insert waits and then succeeds.
    qint64 id = 0;
    EXPECT_NO_THROW(id = database.insert(small_event(QStringLiteral("Emergency while locked"))));
    EXPECT_EQ(stored_ids(database), std::set<qint64>{id});
}

// What a damaged file does to the history: a DatabaseError at the first operation that meets the damage,
// never a crash and never a silent empty history.
TEST(HistoryFaults, DamagedFilesFailWithADatabaseError)
{
    testing::TempFolder folder;
    const QString good_path = folder.file(QStringLiteral("good.db"));
    {
        HistoryDatabase good(good_path);
        for (int k = 0; k < 30; ++k)
            good.insert(small_event(QStringLiteral("Emergency %1 ").arg(k) + QString(3000, QLatin1Char('y'))));
    }
    const QByteArray good = testing::read_file(good_path);
    ASSERT_GT(good.size(), 16 * 4096);
    QByteArray overwritten = good;
    // Page 2 holds the root of the events table.
    overwritten.replace(4096, 4096, QByteArray(4096, '\xA5'));

    const struct
    {
        const char* name;
        QByteArray content;
        QString message;
    } cases[] = {
        {"text file", QByteArray("this is not a database at all\n").repeated(200),
         QStringLiteral("file is not a database")},
        {"first 100 bytes", good.left(100), QStringLiteral("database disk image is malformed")},
        {"cut in half", good.left(good.size() / 2 + 100), QStringLiteral("database disk image is malformed")},
        {"table root overwritten", overwritten, QStringLiteral("database disk image is malformed")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = folder.file(QString::fromLatin1(c.name) + QStringLiteral(".db"));
        testing::write_file(path, c.content);
        try {
            HistoryDatabase database(path);
            database.fetch_ids();
            ADD_FAILURE() << "no failure";
        } catch (const DatabaseError& failure) {
            EXPECT_TRUE(failure.text().contains(c.message)) << failure.text().toStdString();
        }
        EXPECT_EQ(testing::read_file(path), c.content) << "a damaged file is left as it was";
    }
}

} // namespace
} // namespace olvane
