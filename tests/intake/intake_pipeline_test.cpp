/*
 * Runs the intake pipeline on a real history file in a temporary folder and checks what each
 * record leaves behind: a stored row, a message on the queue, an alert job and log lines. One
 * fixture drives handle_message with a clock the test sets by hand; the other passes arrival times
 * itself or calls examine, filter and announce one after another. Both read results by draining
 * the shared message queue, so a message taken once is no longer there for the next read. The
 * failure tests put a folder in place of the history file, and follow refused events through the
 * store and its journal into the next pipeline made on the same path.
 */
#include "intake/intake_pipeline.h"

#include "base/message_queue.h"
#include "history/history_database.h"
#include "intake/full_test.h"
#include "notify/notification_settings.h"
#include "tests/support/history_faults.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_folder.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace olvane {
namespace {

// The expected values in the tests, such as dialed *711 and extension 238, are parsed from this
// record, so a change to its text changes them too.
const QByteArray TEST_RECORD(FULL_TEST_RECORD);

// What the pipeline handed to the alert job starter, recorded instead of sending anything.
struct StartedJob
{
    // Empty when the event had no row in the history at the time its job started.
    std::optional<qint64> id;
    EventRecord event;
    // Counted inside the starter callback itself, so it shows the order: 1 means the event's
    // message was on the queue before the job began.
    std::size_t messages_queued_before;
};

// The members are declared in an order that matters: the temporary folder comes first and is
// therefore destroyed last, after the database and the pipeline that use files in it.
class IntakePipelineTest : public ::testing::Test
{
protected:
    void SetUp() override { make_pipeline(false); }

    // Can be called again inside a test to switch automatic e-mail on. It replaces the settings
    // and the pipeline but keeps the database and the queue, and the new pipeline knows nothing of
    // records the former one accepted.
    void make_pipeline(bool auto_send)
    {
        NotificationSettings settings;
        settings.auto_send = auto_send;
        holder = std::make_shared<SettingsHolder>(settings);
        // The clock lambda reads the fixture's member at each call, so a test moves time by
        // assigning to now. The 60 seconds passed last are not the duplicate window, which the
        // timeline test below finds to be 8 seconds.
        pipeline = std::make_shared<IntakePipeline>(
            database, messages, auto_send_in_effect(holder),
            [this](std::optional<qint64> id, const EventRecord& event, std::shared_ptr<LateRowStatus>) {
                // The event's own message must already be queued when its job starts.
                jobs.push_back({id, event, pending_messages()});
            },
            [this] { return now; }, std::chrono::seconds(60));
    }

    // Every message posted so far, the ones already taken included.
    std::size_t pending_messages()
    {
        for (auto& message : messages->take_all())
            taken.push_back(std::move(message));
        // Counts messages of every kind, not only events, so a new kind of message posted before
        // the job would change the number the tests expect.
        return taken.size();
    }

    // Cumulative: it returns every event since the start of the test, because drained messages are
    // kept in taken. The tests compare running totals on that basis.
    std::vector<EventMessage> events()
    {
        for (auto& message : messages->take_all())
            taken.push_back(std::move(message));
        std::vector<EventMessage> found;
        for (const UiMessage& message : taken)
            if (const auto* event = std::get_if<EventMessage>(&message))
                found.push_back(*event);
        return found;
    }

    testing::TempFolder folder;
    testing::LogCapture log;
    std::shared_ptr<HistoryDatabase> database =
        std::make_shared<HistoryDatabase>(folder.file(QStringLiteral("history.db")));
    std::shared_ptr<MessageQueue> messages = std::make_shared<MessageQueue>();
    std::shared_ptr<SettingsHolder> holder;
    std::shared_ptr<IntakePipeline> pipeline;
    std::vector<StartedJob> jobs;
    // Shared by pending_messages and events, so that either one can drain the queue without hiding
    // messages from the other.
    std::vector<UiMessage> taken;
    // Seconds on the pipeline's monotonic scale. The start value has no meaning of its own; only
    // differences count.
    double now = 1000.0;
};

TEST_F(IntakePipelineTest, AcceptedEventIsStoredLoggedAndPostedWithoutEmail)
{
    pipeline->handle_message(TEST_RECORD, QStringLiteral("127.0.0.1"), QStringLiteral("UDP"));

    const auto rows = database->fetch_all();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].text(QStringLiteral("source_ip")), QStringLiteral("127.0.0.1 (UDP)"));
    EXPECT_EQ(rows[0].text(QStringLiteral("email_status")), QStringLiteral("Not enabled"));
    EXPECT_EQ(rows[0].text(QStringLiteral("dialed")), QStringLiteral("*711"));
    EXPECT_EQ(rows[0].text(QStringLiteral("raw_message")), QString::fromUtf8(TEST_RECORD));

    const auto posted = events();
    ASSERT_EQ(posted.size(), 1u);
    // The message carries the id of the row, so the insert must be finished before the message is
    // posted.
    EXPECT_EQ(posted[0].id, rows[0].id());
    EXPECT_EQ(posted[0].event.source_ip, QStringLiteral("127.0.0.1 (UDP)"));
    EXPECT_TRUE(jobs.empty());
    // The whole list is compared, so a second warning for the same event would fail the test as
    // well.
    EXPECT_EQ(log.messages(QStringLiteral("WARNING")),
              QStringList{QStringLiteral("Emergency event id=%1 source=127.0.0.1 protocol=UDP dialed=*711 "
                                         "extension=238 result=Blocked / Failed")
                              .arg(rows[0].id())});
}

TEST_F(IntakePipelineTest, AutomaticEmailMarksPendingAndStartsTheJobAfterTheEventMessage)
{
    make_pipeline(true);
    pipeline->handle_message(TEST_RECORD, QStringLiteral("10.1.2.3"), QStringLiteral("TCP"));

    ASSERT_EQ(jobs.size(), 1u);
    // Exactly one message, the event's own, was waiting when the job started. A starter called
    // before the post would give 0.
    EXPECT_EQ(jobs[0].messages_queued_before, 1u);
    EXPECT_EQ(jobs[0].event.email_status, QStringLiteral("Pending"));
    EXPECT_EQ(jobs[0].event.source_ip, QStringLiteral("10.1.2.3 (TCP)"));
    // The job gets the id of the stored row, which it needs to write the e-mail's outcome back to
    // that row.
    EXPECT_EQ(jobs[0].id, database->fetch_all().at(0).id());
}

TEST_F(IntakePipelineTest, RoutineTrafficIsCountedSilentlyAndBlankPayloadsChangeNothing)
{
    pipeline->handle_message("<134>Dec 20 10:00:00 ipo kernel: link up on eth0", QStringLiteral("10.0.0.1"),
                             QStringLiteral("UDP"));
    pipeline->handle_message(QByteArray(), QStringLiteral("10.0.0.1"), QStringLiteral("UDP"));
    // The length is given because the bytes include two NULs, at which a plain C string would end:
    // four white-space characters and two NULs make 6.
    pipeline->handle_message(QByteArray(" \t\r\n\0\0", 6), QStringLiteral("10.0.0.1"), QStringLiteral("UDP"));

    // Only the kernel line counts as discarded. The empty payload and the one of blanks and NULs
    // are dropped before the count.
    EXPECT_EQ(pipeline->discarded_messages(), 1);
    EXPECT_TRUE(events().empty());
    EXPECT_TRUE(database->fetch_all().empty());
    EXPECT_TRUE(log.text().isEmpty());
}

TEST_F(IntakePipelineTest, RepeatsInsideTheWindowAreSuppressedWithoutRenewingIt)
{
    // Sent every 5 s: accepted at 0, suppressed at 5, accepted at 10, suppressed
    // at 15.
    const std::vector<std::pair<double, bool>> timeline = {{0, true},   {5, false},  {10, true},
                                                           {15, false}, {18, false}, {18.001, true}};
    std::size_t expected_events = 0;
    // At 10 s only 5 s have passed since the suppressed copy but 10 s since the accepted one, so
    // acceptance there proves that a suppressed copy does not extend the window. The copy at 18 s
    // is exactly 8 s after the one accepted at 10 s and is still a duplicate; at 18.001 s it is
    // not. The window is thus 8 s, its end included.
    for (const auto& [offset, accepted] : timeline) {
        now = 1000.0 + offset;
        pipeline->handle_message(TEST_RECORD, QStringLiteral("127.0.0.1"), QStringLiteral("UDP"));
        expected_events += accepted ? 1 : 0;
        EXPECT_EQ(events().size(), expected_events) << "at " << offset << " s";
    }
    // The three suppressed copies are those at 5, 15 and 18 s, each with its own log line.
    EXPECT_EQ(log.messages(QStringLiteral("INFO"))
                  .count(QStringLiteral("Duplicate emergency record suppressed from 127.0.0.1/UDP")),
              3);
}

TEST_F(IntakePipelineTest, FingerprintIsAddressAndCollapsedText)
{
    const QByteArray spaced = "  Emergency   call   from   extension 201  ";
    const QByteArray plain = "Emergency call from extension 201";
    pipeline->handle_message(plain, QStringLiteral("10.0.0.1"), QStringLiteral("UDP"));
    // The clock stands still, so this copy is inside the window. It differs in spacing and
    // protocol but not in sender, which shows that the protocol is no part of the fingerprint.
    pipeline->handle_message(spaced, QStringLiteral("10.0.0.1"), QStringLiteral("TCP"));
    EXPECT_EQ(events().size(), 1u) << "blanks and outer white space do not make a new record";
    EXPECT_EQ(log.messages(QStringLiteral("INFO")),
              QStringList{QStringLiteral("Duplicate emergency record suppressed from 10.0.0.1/TCP")});

    pipeline->handle_message(plain, QStringLiteral("10.0.0.2"), QStringLiteral("UDP"));
    EXPECT_EQ(events().size(), 2u) << "another sender is another event";
}

// The look-up of a fingerprint and its recording must be one step under a lock. If they were
// separate, two threads could both find the record new and both store it. Automatic e-mail stays
// off here, so the starter does not touch the unguarded jobs vector from several threads.
TEST_F(IntakePipelineTest, ConcurrentCopiesOfOneRecordBecomeOneEvent)
{
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back(
            [this] { pipeline->handle_message(TEST_RECORD, QStringLiteral("127.0.0.1"), QStringLiteral("UDP")); });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(database->fetch_all().size(), 1u);
    EXPECT_EQ(events().size(), 1u);
}

TEST_F(IntakePipelineTest, EventThatCannotBeStoredStillReachesTheOperatorAndTheEmailJob)
{
    make_pipeline(true);
    // The history file turns into a folder: every later connection fails.
    const QString path = database->path();
    // The file exists already because the database made it when it was constructed, so the removal
    // must succeed before a folder can take its name.
    ASSERT_TRUE(QFile::remove(path));
    ASSERT_TRUE(QDir().mkpath(path));

    pipeline->handle_message(TEST_RECORD, QStringLiteral("127.0.0.1"), QStringLiteral("UDP"));

    const auto posted = events();
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_FALSE(posted[0].id.has_value());
    EXPECT_EQ(posted[0].event.dialed, QStringLiteral("*711"));
    ASSERT_EQ(jobs.size(), 1u);
    // Without a row there is no id to give, yet the job must still start: the alert matters more
    // than the history.
    EXPECT_FALSE(jobs[0].id.has_value());
    EXPECT_EQ(log.messages(QStringLiteral("ERROR")), QStringList{QStringLiteral("Emergency event could not be saved")});
    // With no row to look up, the log is where the call's details remain readable, so they must be
    // written there too.
    EXPECT_TRUE(log.text().contains(QStringLiteral("dialed=*711 extension=238")));

    // The intake goes on: a second, different record is handled the same way.
    pipeline->handle_message("911 call from extension 300", QStringLiteral("127.0.0.1"), QStringLiteral("UDP"));
    EXPECT_EQ(events().size(), 2u);
}

} // namespace
} // namespace olvane

namespace olvane {
namespace {

// The named stages one at a time, on a real history file.
class IntakeStagesTest : public ::testing::Test
{
protected:
    // Takes the history as a parameter, unlike the first fixture, so that a test can replace the
    // file on disk between two pipelines or start a second one on the same path. The starter and
    // the clock are left empty; where times matter, the tests pass them through at().
    std::shared_ptr<IntakePipeline> make_pipeline(std::shared_ptr<HistoryDatabase> history)
    {
        return std::make_shared<IntakePipeline>(std::move(history), messages, auto_send_in_effect(holder),
                                                IntakePipeline::AlertJobStarter{}, IntakePipeline::Clock{},
                                                std::chrono::seconds(60));
    }
    // Not cumulative, unlike the method of the same name in the first fixture: it returns only
    // events posted since the last call, and other messages taken on the way are lost. Call it
    // once and keep the result.
    std::vector<EventMessage> events()
    {
        std::vector<EventMessage> found;
        for (auto& message : messages->take_all())
            if (auto* event = std::get_if<EventMessage>(&message))
                found.push_back(std::move(*event));
        return found;
    }
    // The extension is the only part that varies, so two calls with different numbers are
    // different records, and a repeated number from one sender is a possible duplicate.
    static QByteArray call(int extension)
    {
        return "Emergency call blocked! Dialled:911 Usr:" + QByteArray::number(extension) +
               ":\"Desk\" Extn:" + QByteArray::number(extension) + ":12:TDM:M1P2";
    }
    // Joins the two times of an arrival: the wall time gives received_at, and the monotonic
    // seconds are what the duplicate window is measured on.
    static Arrival at(const QDateTime& wall, double monotonic) { return Arrival{wall.toMSecsSinceEpoch(), monotonic}; }

    testing::TempFolder folder;
    testing::LogCapture log;
    QString path = folder.file(QStringLiteral("history.db"));
    std::shared_ptr<MessageQueue> messages = std::make_shared<MessageQueue>();
    std::shared_ptr<SettingsHolder> holder = std::make_shared<SettingsHolder>(NotificationSettings{});
};

TEST_F(IntakeStagesTest, TheArrivalGivesReceivedAtAndTheDuplicateWindow)
{
    auto database = std::make_shared<HistoryDatabase>(path);
    auto pipeline = make_pipeline(database);
    const QDateTime first(QDate(2024, 3, 5), QTime(14, 7, 9));
    // Handled long after they came, in a burst: the window is measured between arrivals.
    pipeline->handle_message(call(201), QStringLiteral("10.0.0.1"), QStringLiteral("UDP"), at(first, 100));
    // 10 s after the accepted arrival at 100 this is past the 8 s window, so it is a new event.
    // The next one, at 115, is only 5 s after this one and is suppressed. Had the time of handling
    // been used, both would have fallen inside the window.
    pipeline->handle_message(call(201), QStringLiteral("10.0.0.1"), QStringLiteral("UDP"), at(first.addSecs(10), 110));
    pipeline->handle_message(call(201), QStringLiteral("10.0.0.1"), QStringLiteral("UDP"), at(first.addSecs(15), 115));

    const auto posted = events();
    ASSERT_EQ(posted.size(), 2u);
    EXPECT_EQ(posted[0].event.received_at, QStringLiteral("2024-03-05 02:07:09 PM"));
    EXPECT_EQ(posted[1].event.received_at, QStringLiteral("2024-03-05 02:07:19 PM"));
    // The row must carry the same arrival time as the message, not the time of the insert.
    EXPECT_EQ(database->fetch_one(*posted[1].id)->text(QStringLiteral("received_at")),
              QStringLiteral("2024-03-05 02:07:19 PM"));
    EXPECT_EQ(log.messages(QStringLiteral("INFO")),
              QStringList{QStringLiteral("Duplicate emergency record suppressed from 10.0.0.1/UDP")});
}

TEST_F(IntakeStagesTest, EventsTheHistoryRefusedAreKeptAcrossARestartAndStoredInArrivalOrder)
{
    {
        // The history file becomes a folder: nothing can be stored.
        auto database = std::make_shared<HistoryDatabase>(path);
        ASSERT_TRUE(QFile::remove(path));
        ASSERT_TRUE(QDir().mkpath(path));
        auto pipeline = make_pipeline(database);
        const QDateTime wall(QDate(2024, 3, 5), QTime(9, 0, 0));
        pipeline->handle_message(call(301), QStringLiteral("10.0.0.1"), QStringLiteral("UDP"), at(wall, 1));
        pipeline->handle_message(call(302), QStringLiteral("10.0.0.1"), QStringLiteral("TCP"), at(wall.addSecs(1), 2));
        const auto posted = events();
        ASSERT_EQ(posted.size(), 2u);
        // Fails if either event got an id, since both inserts had to be refused.
        EXPECT_FALSE(posted[0].id || posted[1].id);
        EXPECT_EQ(pipeline->store()->kept_events(), 2u);
        EXPECT_EQ(log.messages(QStringLiteral("ERROR")).count(QStringLiteral("Emergency event could not be saved")), 2);
        // Stops the store and waits for it before the scope ends, so that the journal is complete
        // when it is checked and no worker is still at the path when the next start begins.
        pipeline->store()->stop();
        ASSERT_TRUE(pipeline->store()->wait_stopped(std::chrono::seconds(30)));
    }
    ASSERT_TRUE(QFileInfo::exists(EventStore::journal_path(path)));

    // The next start finds the history writable again.
    ASSERT_TRUE(QDir(path).removeRecursively());
    auto database = std::make_shared<HistoryDatabase>(path);
    // Making the pipeline is what starts the recovery: the store finds the journal for this path
    // and saves its events with no new call coming in.
    auto pipeline = make_pipeline(database);
    ASSERT_TRUE(pipeline->store()->wait_until_stored(std::chrono::seconds(30)));
    const auto rows = database->fetch_all();
    ASSERT_EQ(rows.size(), 2u);
    // Rows come newest first, so the call that arrived first, 301, is in the last place. Stored in
    // the wrong order, the two would be swapped.
    EXPECT_EQ(rows[1].text(QStringLiteral("user_extension")), QStringLiteral("301"));
    EXPECT_EQ(rows[1].text(QStringLiteral("received_at")), QStringLiteral("2024-03-05 09:00:00 AM"));
    EXPECT_EQ(rows[0].text(QStringLiteral("user_extension")), QStringLiteral("302"));
    EXPECT_EQ(rows[0].text(QStringLiteral("source_ip")), QStringLiteral("10.0.0.1 (TCP)"));
    EXPECT_EQ(rows[0].text(QStringLiteral("received_at")), QStringLiteral("2024-03-05 09:00:01 AM"));
    // The journal must be gone once its events are rows, or the next start would read them again.
    EXPECT_FALSE(QFileInfo::exists(EventStore::journal_path(path)));
    // One record for the journal, not one per call in it.
    EXPECT_TRUE(log.messages(QStringLiteral("INFO"))
                    .contains(QStringLiteral("Emergency events from an earlier run: 2 saved in the history, 0 saved "
                                             "before, 0 could not be saved, 0 unreadable lines")))
        << log.text().toStdString();
}

// A journal is read back whole, even past the bound on kept events; failed retries drop none of it, and a
// call kept meanwhile joins it.
TEST_F(IntakeStagesTest, AJournalPastTheBoundKeepsEveryEventThroughFailedRetries)
{
    // One more than the bound on kept events, the smallest number at which a reader that applied
    // the bound would lose an event.
    const std::size_t journaled = EventStore::MAX_KEPT_EVENTS + 1;
    {
        QFile journal(EventStore::journal_path(path));
        ASSERT_TRUE(journal.open(QIODevice::WriteOnly));
        // One JSON object to a line, as the store reads it. The extension is the running number,
        // so no two entries are the same.
        for (std::size_t k = 0; k < journaled; ++k)
            journal.write(QByteArray(R"({"received_at":"2024-03-05 09:00:00 AM","dialed":"911","user_extension":")") +
                          QByteArray::number(qulonglong(k)) +
                          R"(","raw_message":"911 call","bare_source_ip":"10.0.0.1","protocol":"UDP"})" + "\n");
    }
    {
        // The database is made before the file is swapped for a folder, so the failure comes from
        // later connections and not from the constructor.
        auto database = std::make_shared<HistoryDatabase>(path);
        ASSERT_TRUE(QFile::remove(path));
        ASSERT_TRUE(QDir().mkpath(path));
        auto pipeline = make_pipeline(database);
        // Another call while the history still refuses: a retry of what waits, which fails again.
        pipeline->handle_message(call(303), QStringLiteral("10.0.0.1"), QStringLiteral("UDP"));
        EXPECT_GE(pipeline->store()->kept_events(), 1u);
        // The journal may be rewritten as long as the store runs, so its lines are counted only
        // after the store has stopped.
        pipeline->store()->stop();
        ASSERT_TRUE(pipeline->store()->wait_stopped(std::chrono::seconds(30)));
    }
    {
        QFile journal(EventStore::journal_path(path));
        ASSERT_TRUE(journal.open(QIODevice::ReadOnly));
        // Every journaled event plus call 303, which makes the bound plus 2 lines. Fewer would
        // mean that a failed retry dropped events, more that it wrote some twice.
        EXPECT_EQ(journal.readAll().count('\n'), qsizetype(journaled + 1));
    }
    ASSERT_TRUE(QDir(path).removeRecursively());
    auto database = std::make_shared<HistoryDatabase>(path);
    auto pipeline = make_pipeline(database);
    ASSERT_TRUE(pipeline->store()->wait_until_stored(std::chrono::seconds(60)));
    EXPECT_EQ(database->count(), qsizetype(journaled + 1));
    EXPECT_FALSE(QFileInfo::exists(EventStore::journal_path(path)));
}

// A journal that cannot be read must be reported, and moved out of the way of later rewrites.
TEST_F(IntakeStagesTest, AJournalThatCannotBeReadIsReportedAndMovedAside)
{
    const QString journal = EventStore::journal_path(path);
    // Puts a folder with something in it where the journal file belongs, so opening it as a file
    // fails on any system and whoever runs the test.
    ASSERT_TRUE(QDir().mkpath(journal + QStringLiteral("/calls")));
    auto database = std::make_shared<HistoryDatabase>(path);
    auto pipeline = make_pipeline(database);
    // Returns also when there is nothing to store; here it marks the point at which the attempt to
    // read the journal is over.
    ASSERT_TRUE(pipeline->store()->wait_until_stored(std::chrono::seconds(30)));
    EXPECT_EQ(pipeline->store()->kept_events(), 0u);
    const QStringList errors = log.messages(QStringLiteral("ERROR"));
    ASSERT_EQ(errors, QStringList{QStringLiteral("The journal of unsaved emergency events could not be read")});
    EXPECT_TRUE(log.text().contains(QStringLiteral("moved to ") + journal + QStringLiteral(".unread-")))
        << log.text().toStdString();
    const QDir folder = QFileInfo(journal).dir();
    // Folders are asked for as well as files, because what was moved aside here is a folder. The
    // end of the name is not fixed, hence the pattern.
    const QStringList aside = folder.entryList({QFileInfo(journal).fileName() + QStringLiteral(".unread-*")},
                                               QDir::Dirs | QDir::Files | QDir::NoDotAndDotDot);
    ASSERT_EQ(aside.size(), 1);
    // The content must have moved along unchanged, since it may be the last trace of unsaved
    // calls.
    EXPECT_TRUE(QDir(folder.filePath(aside[0])).exists(QStringLiteral("calls")));
    EXPECT_FALSE(QFileInfo::exists(journal));

    pipeline->handle_message(call(304), QStringLiteral("10.0.0.1"), QStringLiteral("UDP"));
    // An unreadable journal must not stop the intake: the next call is stored as usual.
    EXPECT_EQ(database->fetch_all().size(), 1u);
}

TEST_F(IntakeStagesTest, AHistoryFileDeletedWhileRunningIsMadeAgain)
{
    auto database = std::make_shared<HistoryDatabase>(path);
    auto pipeline = make_pipeline(database);
    pipeline->handle_message(call(401), QStringLiteral("10.0.0.1"), QStringLiteral("UDP"));
    ASSERT_TRUE(QFile::remove(path));
    pipeline->handle_message(call(402), QStringLiteral("10.0.0.1"), QStringLiteral("UDP"));

    const auto posted = events();
    ASSERT_EQ(posted.size(), 2u);
    ASSERT_TRUE(posted[1].id.has_value());
    const auto rows = database->fetch_all();
    // Only the second call is there: the first went with the deleted file and is not written
    // again.
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].text(QStringLiteral("user_extension")), QStringLiteral("402"));
    EXPECT_TRUE(log.messages(QStringLiteral("ERROR")).isEmpty());
}

// Tells a refusal of one event from a history that cannot be written at all. The first must not
// undo the inserts of its neighbours and is not tried again; the second is kept for later, as the
// restart test shows.
TEST_F(IntakeStagesTest, OneEventTheHistoryRefusesLeavesTheRestOfItsGroupStored)
{
    {
        // A table made by someone else, used unchanged, that refuses one particular event.
        QFile::remove(path);
        // Lets the program make its own file and table first; the SQL then replaces the table with
        // one that has the same columns and a CHECK that rejects extension 666.
        HistoryDatabase plain(path);
        ASSERT_EQ(testing::run_sql(
                      path, "DROP TABLE emergency_events; CREATE TABLE emergency_events (id INTEGER PRIMARY KEY "
                            "AUTOINCREMENT, received_at TEXT NOT NULL, source_ip TEXT, dialed TEXT, result TEXT, "
                            "failure_cause TEXT, user_name TEXT, user_extension TEXT CHECK (user_extension <> "
                            "'666'), base_extension TEXT, extension_id TEXT, telephone_type TEXT, module TEXT, "
                            "port TEXT, location TEXT, called_number TEXT, elin TEXT, email_status TEXT, "
                            "raw_message TEXT NOT NULL)"),
                  QString());
    }
    auto database = std::make_shared<HistoryDatabase>(path);
    auto pipeline = make_pipeline(database);
    std::vector<IntakePipeline::Decision> group;
    // The refused event stands in the middle, so the test covers both an event stored before it
    // and one stored after it in the same group.
    for (const int extension : {501, 666, 502}) {
        group.push_back(pipeline->examine(call(extension), QStringLiteral("10.0.0.1"), QStringLiteral("UDP"),
                                          pipeline->arrival_now()));
        // Works on the decision inside the vector, not on a copy, and has to run for each one
        // before announce gets the group.
        pipeline->filter(group.back());
    }
    pipeline->announce(group);

    const auto posted = events();
    ASSERT_EQ(posted.size(), 3u);
    EXPECT_TRUE(posted[0].id.has_value());
    EXPECT_FALSE(posted[1].id.has_value());
    ASSERT_TRUE(posted[2].id.has_value());
    // The events are inserted in the order of the group, so 502 gets a higher id than 501 although
    // the insert between them failed.
    EXPECT_GT(*posted[2].id, *posted[0].id);
    EXPECT_EQ(posted[1].event.user_extension, QStringLiteral("666"));
    EXPECT_EQ(database->count(), 2);
    EXPECT_EQ(log.messages(QStringLiteral("ERROR")), QStringList{QStringLiteral("Emergency event could not be saved")});
    EXPECT_EQ(pipeline->store()->kept_events(), 0u) << "an event the table itself refuses is not retried";
}

TEST_F(IntakeStagesTest, AGuiReadOfAHistoryHeldByAnotherProcessGivesUpAsBusy)
{
    auto database = std::make_shared<HistoryDatabase>(path);
    // A short wait keeps the test quick: the read should give up after about 100 ms, not after the
    // longer time allowed to writers.
    database->set_read_wait_ms(100);
    testing::HistoryLockHolder holder(path);
    ASSERT_TRUE(holder.locked());
    try {
        database->fetch_ids();
        // Reached only if the read succeeds. It returns from the test and does not throw, so the
        // handler below cannot swallow it.
        FAIL() << "the read went through a held lock";
    } catch (const DatabaseError& failure) {
        // The error must be marked as busy, so that a caller can tell a history that is only held
        // for the moment from one that is broken.
        EXPECT_TRUE(failure.is_busy()) << failure.text().toStdString();
    }
    holder.release();
    // The same database object reads again once the lock is gone, so giving up leaves nothing
    // behind. The list is empty because nothing was stored.
    EXPECT_TRUE(database->fetch_ids().empty());
}

} // namespace
} // namespace olvane
