#include "intake/event_store.h"

#include "base/diagnostic_log.h"
#include "base/message_queue.h"
#include "history/history_database.h"
#include "intake/intake_pipeline.h"
#include "notify/notification_settings.h"
#include "tests/support/history_faults.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_folder.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

namespace olvane {
namespace {

using namespace std::chrono_literals;

// A line as a journal holds it; `key` empty writes it as journals did before they carried keys.
QByteArray line(int extension, const QByteArray& key = {}, int raw_bytes = 40)
{
    // The extension identifies the event later on, and `raw_bytes` pads the message so that a test
    // can choose how large its journal gets.
    QJsonObject object{
        {QStringLiteral("received_at"), QStringLiteral("2024-03-05 09:00:00 AM")},
        {QStringLiteral("source_ip"), QStringLiteral("10.0.0.1 (UDP)")},
        {QStringLiteral("dialed"), QStringLiteral("911")},
        {QStringLiteral("user_extension"), QString::number(extension)},
        {QStringLiteral("raw_message"),
         QStringLiteral("911 call %1 ").arg(extension) + QString(raw_bytes, QLatin1Char('r'))},
        {QStringLiteral("bare_source_ip"), QStringLiteral("10.0.0.1")},
        {QStringLiteral("protocol"), QStringLiteral("UDP")},
    };
    if (!key.isEmpty())
        object.insert(QStringLiteral("key"), QString::fromLatin1(key));
    // Compact JSON holds no line breaks, so one event is one line and the newline marks it as
    // complete.
    return QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n';
}

// The payload of a live call as it reaches `handle_message`, unlike `line`, which gives an event
// already in journal form. The extension ends up in `user_extension`, where the row count finds
// it.
QByteArray call(int extension)
{
    return "Emergency call blocked! Dialled:911 Usr:" + QByteArray::number(extension) +
           ":\"Desk\" Extn:" + QByteArray::number(extension) + ":12:TDM:M1P2";
}

// How many rows each extension has.
std::map<int, int> rows_per_extension(HistoryDatabase& database)
{
    // A row whose extension is not a number counts under 0, so it shows up as an unexpected key
    // instead of being passed over.
    std::map<int, int> found;
    for (const StoredRow& row : database.fetch_all())
        ++found[row.text(QStringLiteral("user_extension")).toInt()];
    return found;
}

// A history as the program makes it, with no journal pending.
const QStringList ONE_TABLE{QStringLiteral("emergency_events"), QStringLiteral("sqlite_sequence")};

QStringList files_beside(const QString& journal, const QString& pattern)
{
    // `QDir::System` is needed for the FIFO test: without it the listing leaves out files that are
    // neither regular files nor folders.
    return QFileInfo(journal).dir().entryList({QFileInfo(journal).fileName() + pattern},
                                              QDir::Files | QDir::System | QDir::NoDotAndDotDot);
}

// The history and the message queue are shared with each pipeline built here, so a test can build
// a second one on the same file as a restarted program would.
class EventJournalTest : public ::testing::Test
{
protected:
    // The replay begins with this call, so a journal meant for it must be on disk before. The long
    // default deadline keeps slow machines from changing results; the closing test shortens it to
    // 100 ms.
    std::shared_ptr<IntakePipeline> make_pipeline(std::chrono::milliseconds deadline = 60s)
    {
        return std::make_shared<IntakePipeline>(database, messages, auto_send_in_effect(holder),
                                                IntakePipeline::AlertJobStarter{}, IntakePipeline::Clock{}, deadline);
    }
    void write_journal(const QByteArray& bytes) { testing::write_file(journal, bytes); }

    // The order of the members matters: the journal path is derived from the history path, and the
    // database opens a file inside the folder.
    testing::TempFolder folder;
    testing::LogCapture log;
    QString path = folder.file(QStringLiteral("history.db"));
    QString journal = EventStore::journal_path(path);
    std::shared_ptr<HistoryDatabase> database = std::make_shared<HistoryDatabase>(path);
    std::shared_ptr<MessageQueue> messages = std::make_shared<MessageQueue>();
    std::shared_ptr<SettingsHolder> holder = std::make_shared<SettingsHolder>(NotificationSettings{});
};

TEST_F(EventJournalTest, LinesThatAreNotWholeEventsAreSetAsideNeitherStoredNorDeleted)
{
    // These lines fail in different ways: no fields, a number where text is needed, an empty raw
    // message, an array instead of an object, and text that is not JSON.
    const QByteArrayList unreadable = {
        "{}\n",
        R"({"received_at":5,"raw_message":"911 call"})"
        "\n",
        R"({"received_at":"2024-03-05 09:00:00 AM","raw_message":"911 call","user_extension":7})"
        "\n",
        R"({"received_at":"2024-03-05 09:00:00 AM","raw_message":""})"
        "\n",
        "[1,2]\n",
        "not an event\n",
    };
    // The last line torn off by a crash while it was written.
    const QByteArray torn = R"({"received_at":"2024-03-05 09:00:00 AM","raw_mess)";
    // Good lines stand before and between the bad ones, so the replay must go on after a line it
    // cannot read. The torn piece comes last because only the end of a file can lack its newline.
    write_journal(line(701) + unreadable.join() + line(702, "k-702") + torn);

    auto pipeline = make_pipeline();
    // The replay runs on the store's own thread, so rows and files may be checked only after this
    // wait.
    ASSERT_TRUE(pipeline->store()->wait_until_stored(30s));

    EXPECT_EQ(rows_per_extension(*database), (std::map<int, int>{{701, 1}, {702, 1}}));
    EXPECT_FALSE(QFileInfo::exists(journal));
    const QStringList aside = files_beside(journal, QStringLiteral(".unread-*"));
    ASSERT_EQ(aside.size(), 1);
    const QString aside_path = QFileInfo(journal).dir().filePath(aside[0]);
    // The bytes are kept exactly and in their order. Only the torn piece gains a newline, which
    // keeps a later line from being joined to it.
    EXPECT_EQ(testing::read_file(aside_path), unreadable.join() + torn + '\n');
    // Six unreadable lines and the torn one make 7, and the two good lines make 2.
    EXPECT_TRUE(log.messages(QStringLiteral("WARNING"))
                    .contains(QStringLiteral("Emergency events from an earlier run: 2 saved in the history, 0 saved "
                                             "before, 0 could not be saved, 7 unreadable lines; set aside in ") +
                              aside_path))
        << log.text().toStdString();
}

// Opening a FIFO for reading normally blocks until some process opens it for writing, and none
// does here. The bounded wait turns such a hang into a failure.
TEST_F(EventJournalTest, AFifoInPlaceOfTheJournalNeitherHangsTheStartNorIsRead)
{
    ASSERT_EQ(::mkfifo(journal.toLocal8Bit().constData(), 0600), 0);
    auto pipeline = make_pipeline();
    ASSERT_TRUE(pipeline->store()->wait_until_stored(10s)) << "the store thread waits on the FIFO";
    pipeline->handle_message(call(801), QStringLiteral("10.0.0.1"), QStringLiteral("UDP"));
    // Read straight after `handle_message`, without another wait: the live call is stored by the
    // time that returns.
    EXPECT_EQ(database->count(), 1);

    EXPECT_EQ(log.messages(QStringLiteral("ERROR")),
              QStringList{QStringLiteral("The journal of unsaved emergency events could not be read")});
    EXPECT_TRUE(log.text().contains(QStringLiteral("not a regular file\nmoved to ") + journal))
        << log.text().toStdString();
    const QStringList aside = files_beside(journal, QStringLiteral(".unread-*"));
    ASSERT_EQ(aside.size(), 1);
    // `lstat` looks at the entry without opening it, which could block on a FIFO. It shows that
    // the FIFO itself was moved, not a copy of its contents.
    struct stat info = {};
    ASSERT_EQ(::lstat(QFileInfo(journal).dir().filePath(aside[0]).toLocal8Bit().constData(), &info), 0);
    EXPECT_TRUE(S_ISFIFO(info.st_mode));
    EXPECT_FALSE(QFileInfo::exists(journal));

    // One put in its place while running: a call the history refuses is kept in memory, not written there.
    ASSERT_EQ(::mkfifo(journal.toLocal8Bit().constData(), 0600), 0);
    // A folder in place of the database file makes the history refuse the insert. With the FIFO
    // also blocking the journal, memory is the only place left for the call.
    ASSERT_TRUE(QFile::remove(path));
    ASSERT_TRUE(QDir().mkpath(path));
    pipeline->handle_message(call(802), QStringLiteral("10.0.0.1"), QStringLiteral("UDP"));
    EXPECT_EQ(pipeline->store()->kept_events(), 1u);
    EXPECT_TRUE(log.text().contains(QStringLiteral("Unsaved emergency events could not be written to the journal\n"
                                                   "not a regular file\npath=") +
                                    journal))
        << log.text().toStdString();
    // The event is still unsaved at this point, so the store is stopped explicitly before the
    // fixture is torn down.
    pipeline->store()->stop();
}

// 200,000 calls waiting from an earlier run: a live call is stored at once, in between, and the log gets
// the records of the first hundred and one summary, so it is not rotated away.
TEST_F(EventJournalTest, ALargeJournalNeverHoldsBackALiveEvent)
{
    constexpr int JOURNALED = 200'000;
    {
        QFile file(journal);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        QByteArray chunk;
        for (int k = 0; k < JOURNALED; ++k) {
            chunk += line(100'000 + k, k % 2 ? QByteArray() : "key-" + QByteArray::number(k));
            if (chunk.size() > (1 << 20)) {
                ASSERT_EQ(file.write(chunk), chunk.size());
                chunk.clear();
            }
        }
        ASSERT_EQ(file.write(chunk), chunk.size());
    }
    auto pipeline = make_pipeline();
    QElapsedTimer timer;
    timer.start();
    pipeline->handle_message(call(901), QStringLiteral("10.0.0.1"), QStringLiteral("UDP"));
    const auto live_ms = timer.elapsed();
    const long long stored_before_live = database->count();
    auto posted = messages->take_all();
    bool live_has_id = false;
    for (const UiMessage& message : posted)
        if (const auto* event = std::get_if<EventMessage>(&message))
            live_has_id = event->id.has_value();
    EXPECT_TRUE(live_has_id);
    EXPECT_LT(stored_before_live, JOURNALED) << "the live call waited for the whole journal";

    ASSERT_TRUE(pipeline->store()->wait_until_stored(300s));
    std::printf("[ figures  ] live call stored after %lld ms with %lld of %d journaled calls stored; the whole "
                "journal in %lld ms\n",
                static_cast<long long>(live_ms), stored_before_live, JOURNALED,
                static_cast<long long>(timer.elapsed()));
    EXPECT_EQ(database->count(), JOURNALED + 1);
    EXPECT_FALSE(QFileInfo::exists(journal));
    EXPECT_FALSE(QFileInfo::exists(log.path() + QStringLiteral(".1"))) << "the log was rotated";
    EXPECT_LT(log.text().count(QLatin1Char('\n')), 10 + EventStore::MAX_REPLAY_RECORDS)
        << "a record per journaled call";
    EXPECT_TRUE(log.messages(QStringLiteral("INFO"))
                    .contains(QStringLiteral("Emergency events from an earlier run: 200000 saved in the history, 0 "
                                             "saved before, 0 could not be saved, 0 unreadable lines")));
}

// The operator closes while another process holds the history: the calls still waiting are journaled and
// stored at the next start, each once, also the one whose insert was running and then went through.
TEST_F(EventJournalTest, ClosingWhileTheHistoryIsHeldJournalsEveryWaitingCall)
{
    {
        auto pipeline = make_pipeline(100ms);
        testing::HistoryLockHolder lock(path);
        ASSERT_TRUE(lock.locked());
        for (int extension = 601; extension <= 605; ++extension)
            pipeline->handle_message(call(extension), QStringLiteral("10.0.0.1"), QStringLiteral("UDP"));

        // Each was journaled before it was announced, so closing has nothing left to write.
        EXPECT_EQ(testing::read_file(journal).count('\n'), 5);
        EXPECT_EQ(pipeline->flush_on_close(300ms), 0u);
        // A call that reaches the store after closing goes to the journal at once.
        pipeline->handle_message(call(606), QStringLiteral("10.0.0.1"), QStringLiteral("UDP"));
        ASSERT_TRUE(QFileInfo::exists(journal));
        EXPECT_EQ(testing::read_file(journal).count('\n'), 6);

        // Let go: the insert that was running when the program closed commits after all.
        lock.release();
        ASSERT_TRUE(pipeline->store()->wait_stopped(30s));
        EXPECT_EQ(database->count(), 1);
    }
    auto pipeline = make_pipeline();
    ASSERT_TRUE(pipeline->store()->wait_until_stored(30s));
    EXPECT_EQ(rows_per_extension(*database),
              (std::map<int, int>{{601, 1}, {602, 1}, {603, 1}, {604, 1}, {605, 1}, {606, 1}}));
    EXPECT_TRUE(log.messages(QStringLiteral("INFO"))
                    .contains(QStringLiteral("Emergency events from an earlier run: 5 saved in the history, 1 saved "
                                             "before, 0 could not be saved, 0 unreadable lines")))
        << log.text().toStdString();
    EXPECT_FALSE(QFileInfo::exists(journal));
    EXPECT_EQ(testing::schema_names(path), ONE_TABLE);
}

// A replay killed at random moments, again and again: each journaled call ends up in the history once.
TEST_F(EventJournalTest, EachJournaledEventIsStoredOnceWhereverAReplayIsKilled)
{
    constexpr int JOURNALED = 3000;
    constexpr int MIN_ROUNDS = 20;
    QByteArray lines;
    for (int k = 0; k < JOURNALED; ++k)
        lines += line(10'000 + k, k < JOURNALED / 3 ? QByteArray() : "key-" + QByteArray::number(k), 400);
    // How long one whole replay takes here, start of the process included: the kills fall inside it.
    int replay_us = 0;
    {
        const QString calibration = folder.file(QStringLiteral("calibration.db"));
        {
            HistoryDatabase fresh(calibration);
        }
        testing::write_file(EventStore::journal_path(calibration), lines);
        QElapsedTimer took;
        took.start();
        testing::ChildProcess replay(testing::fault_helper_path(), {QStringLiteral("replay"), calibration});
        ASSERT_EQ(replay.read_line(120'000), std::optional<QByteArray>("stored"));
        replay_us = static_cast<int>(took.nsecsElapsed() / 1000);
    }
    const unsigned seed = std::random_device{}();
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> moment_us(0, replay_us);
    int kills_during_replay = 0;
    int finished_before_kill = 0;
    int rounds = 0;
    QElapsedTimer timer;
    timer.start();
    for (int round = 0; (round < MIN_ROUNDS || kills_during_replay < MIN_ROUNDS) && round < 3 * MIN_ROUNDS &&
                        timer.elapsed() < 120'000;
         ++round, ++rounds) {
        const QString round_path = folder.file(QStringLiteral("round-%1.db").arg(round));
        {
            HistoryDatabase fresh(round_path);
        }
        testing::write_file(EventStore::journal_path(round_path), lines);
        // Two kills at random moments, then a replay that runs to its end.
        for (int attempt = 0; attempt < 3; ++attempt) {
            testing::ChildProcess replay(testing::fault_helper_path(), {QStringLiteral("replay"), round_path});
            ASSERT_TRUE(replay.started());
            if (attempt < 2) {
                std::this_thread::sleep_for(std::chrono::microseconds(moment_us(random)));
                const bool done = replay.wait(0).has_value();
                replay.kill();
                ASSERT_TRUE(replay.wait(10'000).has_value());
                if (done)
                    ++finished_before_kill;
                else if (QFileInfo::exists(EventStore::journal_path(round_path)))
                    ++kills_during_replay;
                continue;
            }
            ASSERT_EQ(replay.read_line(120'000), std::optional<QByteArray>("stored"));
        }
        HistoryDatabase history(round_path);
        const std::map<int, int> rows = rows_per_extension(history);
        ASSERT_EQ(rows.size(), std::size_t(JOURNALED)) << "round " << round << ", seed " << seed;
        for (const auto& [extension, count] : rows)
            ASSERT_EQ(count, 1) << "extension " << extension << ", round " << round << ", seed " << seed;
        EXPECT_FALSE(QFileInfo::exists(EventStore::journal_path(round_path)));
        // The keys went with the journal, also when a kill fell between the two.
        EXPECT_EQ(testing::schema_names(round_path), ONE_TABLE) << "round " << round << ", seed " << seed;
        QFile::remove(round_path);
    }
    std::printf("[ figures  ] %d rounds, %d kills during a replay of %d journaled calls (%d ms for a whole one), %d "
                "replays done before their kill, in %lld ms (seed %u): every call stored once\n",
                rounds, kills_during_replay, JOURNALED, replay_us / 1000, finished_before_kill,
                static_cast<long long>(timer.elapsed()), seed);
    EXPECT_GE(kills_during_replay, MIN_ROUNDS);
}

// Calls announced while another process holds the history 1.5 s of every 2.2 s, the announcer killed at
// random moments: every call it announced is in the history once the journal is read back, none twice.
TEST_F(EventJournalTest, EveryAnnouncedCallSurvivesAKillWhileTheHistoryIsHeld)
{
    constexpr int ROUNDS = 6;
    const unsigned seed = std::random_device{}();
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> kill_after_ms(300, 4500);
    long long announced_total = 0;
    long long late_total = 0;
    for (int round = 0; round < ROUNDS; ++round) {
        const QString round_path = folder.file(QStringLiteral("held-%1.db").arg(round));
        {
            HistoryDatabase fresh(round_path);
        }
        std::atomic<bool> holding{true};
        std::thread holder([&] {
            while (holding) {
                QElapsedTimer cycle;
                cycle.start();
                // The program may be mid-write: the holder takes the lock as soon as it can.
                while (holding && cycle.elapsed() < 700) {
                    testing::HistoryLockHolder lock(round_path, 1500);
                    if (lock.locked()) {
                        while (holding && cycle.elapsed() < 1500)
                            std::this_thread::sleep_for(10ms);
                        break;
                    }
                }
                while (holding && cycle.elapsed() < 2200)
                    std::this_thread::sleep_for(10ms);
            }
        });
        std::map<QByteArray, QByteArray> announced;
        const auto take = [&](const QByteArray& output) {
            const qsizetype blank = output.indexOf(' ');
            if (blank > 0)
                announced[output.left(blank)] = output.mid(blank + 1);
        };
        {
            testing::ChildProcess child(testing::fault_helper_path(), {QStringLiteral("announce"), round_path});
            ASSERT_TRUE(child.started());
            QElapsedTimer running;
            running.start();
            const int kill_at = kill_after_ms(random);
            while (running.elapsed() < kill_at)
                if (const std::optional<QByteArray> output = child.read_line(10))
                    take(*output);
            child.kill();
            while (const std::optional<QByteArray> output = child.read_line(2000))
                take(*output);
            ASSERT_TRUE(child.wait(10'000).has_value());
        }
        holding = false;
        holder.join();
        {
            testing::ChildProcess replay(testing::fault_helper_path(), {QStringLiteral("replay"), round_path});
            ASSERT_EQ(replay.read_line(120'000), std::optional<QByteArray>("stored")) << "round " << round;
        }
        std::map<QByteArray, int> rows;
        for (const QString& extension : testing::query_texts(round_path, "SELECT user_extension FROM emergency_events"))
            ++rows[extension.toUtf8()];
        for (const auto& [extension, count] : rows)
            ASSERT_EQ(count, 1) << "extension " << extension.constData() << ", round " << round << ", seed " << seed;
        for (const auto& [extension, state] : announced) {
            ASSERT_EQ(rows.count(extension), 1u) << "announced as " << state.constData() << " and lost: extension "
                                                 << extension.constData() << ", round " << round << ", seed " << seed;
            late_total += state == "late" ? 1 : 0;
        }
        announced_total += static_cast<long long>(announced.size());
        EXPECT_FALSE(QFileInfo::exists(EventStore::journal_path(round_path)));
        EXPECT_EQ(testing::schema_names(round_path), ONE_TABLE) << "round " << round;
    }
    std::printf("[ figures  ] %d rounds, %lld calls announced, %lld of them before their row (seed %u): every one "
                "stored once after its kill\n",
                ROUNDS, announced_total, late_total, seed);
    EXPECT_GT(late_total, 0) << "the history was never held long enough";
}

// The history is held and the disk that holds the journal and the log is full: the operator is told on
// screen how many announced calls nothing on disk holds, and told again once the history took them.
TEST_F(EventJournalTest, CallsOnNoDiskAreCountedOnScreenUntilTheHistoryTakesThem)
{
    const QString small = folder.file(QStringLiteral("small"));
    ASSERT_TRUE(QDir().mkpath(small));
    const QByteArray mount = "mount -t tmpfs -o size=4m tmpfs '" + small.toLocal8Bit() + "' 2>/dev/null";
    if (std::system(mount.constData()) != 0)
        GTEST_SKIP() << "no tmpfs can be mounted here";
    struct Unmount
    {
        QByteArray path;
        ~Unmount()
        {
            DiagnosticLog::instance().reconfigure(QDir::tempPath() + QStringLiteral("/olvane-unmounted.log"));
            if (std::system(("umount -l '" + path + "' 2>/dev/null").constData()) != 0)
                ADD_FAILURE() << "the small file system stays mounted";
        }
    } unmount{small.toLocal8Bit()};
    const QString small_path = small + QStringLiteral("/history.db");
    auto history = std::make_shared<HistoryDatabase>(small_path);
    EventRecord first;
    first.received_at = QStringLiteral("2024-03-05 08:00:00 AM");
    first.raw_message = QStringLiteral("first");
    history->insert(first);
    ASSERT_TRUE(DiagnosticLog::instance().reconfigure(small + QStringLiteral("/Olvane_Application.log")));
    auto store = EventStore::create(history, messages);
    testing::HistoryLockHolder lock(small_path);
    ASSERT_TRUE(lock.locked());
    // Not a byte left for the journal or the log.
    const QString filler = small + QStringLiteral("/filler");
    ASSERT_NE(std::system(("dd if=/dev/zero of='" + filler.toLocal8Bit() + "' bs=64k 2>/dev/null").constData()), 0);

    const auto unsaved = [&] {
        std::optional<long long> last;
        for (UiMessage& message : messages->take_all())
            if (const auto* count = std::get_if<UnsavedCallsMessage>(&message))
                last = count->count;
        return last;
    };
    std::vector<EventStore::Entry> entries(3);
    for (int k = 0; k < 3; ++k) {
        entries[std::size_t(k)].event.received_at = QStringLiteral("2024-03-05 09:00:00 AM");
        entries[std::size_t(k)].event.user_extension = QString::number(700 + k);
        entries[std::size_t(k)].event.raw_message = QStringLiteral("911 call %1").arg(700 + k);
    }
    const std::vector<EventStore::Outcome> outcomes = store->store(entries, 100ms);
    ASSERT_EQ(outcomes.size(), 3u);
    EXPECT_EQ(outcomes[0].state, EventStore::Outcome::State::late);
    EXPECT_FALSE(QFileInfo::exists(EventStore::journal_path(small_path)) &&
                 QFileInfo(EventStore::journal_path(small_path)).size() > 0);
    EXPECT_EQ(unsaved(), std::optional<long long>(3));

    ASSERT_TRUE(QFile::remove(filler));
    lock.release();
    ASSERT_TRUE(store->wait_until_stored(30s));
    EXPECT_EQ(unsaved(), std::optional<long long>(0));
    EXPECT_EQ(history->count(), 4);
    store->stop();
    ASSERT_TRUE(store->wait_stopped(10s));
}

// A small file system fills up while events are kept: the journal keeps every whole line it had and never
// a torn one, and the events it could not take are still kept in memory and stored later.
TEST_F(EventJournalTest, AFullDiskNeverTearsTheJournal)
{
    // The file system has 384 KiB and the filler takes 320, which leaves at most 64 KiB, or 65,536
    // bytes. The padding of 24 calls alone comes to 72,000 bytes, so the journal cannot hold them
    // all.
    const QString small = folder.file(QStringLiteral("small"));
    ASSERT_TRUE(QDir().mkpath(small));
    const QByteArray mount = "mount -t tmpfs -o size=384k tmpfs '" + small.toLocal8Bit() + "' 2>/dev/null";
    // Mounting needs rights that many test environments do not give, so the test is skipped there.
    if (std::system(mount.constData()) != 0)
        GTEST_SKIP() << "no tmpfs can be mounted here";
    // Unmounts from the destructor, so it also happens when an `ASSERT` leaves the test early. The
    // pipeline and history are declared later and thus destroyed earlier. The lazy unmount
    // detaches the folder even if a file in it is still open.
    struct Unmount
    {
        QByteArray path;
        ~Unmount()
        {
            if (std::system(("umount -l '" + path + "' 2>/dev/null").constData()) != 0)
                ADD_FAILURE() << "the small file system stays mounted";
        }
    } unmount{small.toLocal8Bit()};

    const QString small_path = small + QStringLiteral("/history.db");
    // The history is created while there is still room; the filler comes after it.
    auto history = std::make_shared<HistoryDatabase>(small_path);
    const QString filler = small + QStringLiteral("/filler");
    testing::write_file(filler, QByteArray(320 * 1024, 'f'));
    // The history refuses every write: each call is kept and journaled.
    ASSERT_TRUE(QFile::remove(small_path));
    ASSERT_TRUE(QDir().mkpath(small_path));
    // Built directly because `make_pipeline` would use the fixture's history, which is not on the
    // small file system.
    auto pipeline = std::make_shared<IntakePipeline>(history, messages, auto_send_in_effect(holder),
                                                     IntakePipeline::AlertJobStarter{}, IntakePipeline::Clock{}, 60s);
    const QString small_journal = EventStore::journal_path(small_path);
    constexpr int CALLS = 24;
    QByteArray before;
    for (int k = 0; k < CALLS; ++k) {
        pipeline->handle_message(call(1000 + k) + ' ' + QByteArray(3000, 'p'), QStringLiteral("10.0.0.1"),
                                 QStringLiteral("UDP"));
        // Read after each call so that the exact call which damaged the journal is named. The
        // earlier content must be a prefix of the new one, which allows appending and nothing
        // else.
        const QByteArray now = testing::read_file(small_journal);
        ASSERT_TRUE(now.startsWith(before)) << "call " << k << ": the journal lost what it held";
        ASSERT_TRUE(now.isEmpty() || now.endsWith('\n')) << "call " << k << ": a torn line";
        before = now;
    }
    // Text ending in a newline splits into one empty element more than it has lines. More than 2
    // elements thus means at least two whole lines, and the loop below stops before the empty one.
    const QByteArrayList lines = before.split('\n');
    ASSERT_GT(lines.size(), 2);
    ASSERT_LT(lines.size() - 1, CALLS) << "the disk never filled up";
    for (qsizetype k = 0; k + 1 < lines.size(); ++k)
        EXPECT_TRUE(QJsonDocument::fromJson(lines[k]).isObject()) << "line " << k;
    EXPECT_TRUE(log.messages(QStringLiteral("ERROR"))
                    .contains(QStringLiteral("Unsaved emergency events could not be written to the journal")));
    // Events that did reach the journal stay in memory as well, so the count is all 24 and not
    // just those the disk had no room for.
    EXPECT_EQ(pipeline->store()->kept_events(), std::size_t(CALLS));

    // Room again, and the history back.
    ASSERT_TRUE(QFile::remove(filler));
    // The folder has to go before a database file can exist at this path again. No new call is
    // made, so the store must retry the kept events by itself.
    ASSERT_TRUE(QDir(small_path).removeRecursively());
    ASSERT_TRUE(pipeline->store()->wait_until_stored(30s)) << log.text().toStdString();
    std::map<int, int> rows = rows_per_extension(*history);
    ASSERT_EQ(rows.size(), std::size_t(CALLS));
    for (const auto& [extension, count] : rows)
        EXPECT_EQ(count, 1) << extension;
    EXPECT_FALSE(QFileInfo::exists(small_journal));
    // Both are released before `unmount` goes out of scope, so they no longer use the small file
    // system when it is detached.
    pipeline.reset();
    history.reset();
}

// The history holds its one table unless a journal is pending: none for live calls, and none left over by
// an earlier version or by a run that ended between removing its journal and dropping the keys.
TEST_F(EventJournalTest, TheHistoryHoldsItsOneTableUnlessAJournalIsPending)
{
    ASSERT_EQ(testing::run_sql(path, "CREATE TABLE stored_journal_keys (key TEXT PRIMARY KEY) WITHOUT ROWID; "
                                     "INSERT INTO stored_journal_keys VALUES ('key-1')"),
              QString());
    auto pipeline = make_pipeline();
    ASSERT_TRUE(pipeline->store()->wait_until_stored(10s));
    EXPECT_EQ(testing::schema_names(path), ONE_TABLE);

    for (int extension = 501; extension <= 503; ++extension)
        pipeline->handle_message(call(extension), QStringLiteral("10.0.0.1"), QStringLiteral("UDP"));
    EXPECT_EQ(database->count(), 3);
    EXPECT_EQ(testing::schema_names(path), ONE_TABLE);
}

// A replay writes the record of each event it stores, with its id, up to a hundred; the summary counts
// them all.
TEST_F(EventJournalTest, AReplayWritesTheRecordsOfItsFirstHundredEvents)
{
    constexpr int JOURNALED = 150;
    QByteArray lines;
    for (int k = 0; k < JOURNALED; ++k)
        lines += line(2000 + k, k % 2 ? QByteArray() : "key-" + QByteArray::number(k));
    write_journal(lines);
    auto pipeline = make_pipeline();
    ASSERT_TRUE(pipeline->store()->wait_until_stored(30s));

    QStringList records;
    for (const QString& warning : log.messages(QStringLiteral("WARNING")))
        if (warning.startsWith(QStringLiteral("Emergency event id=")))
            records << warning;
    ASSERT_EQ(records.size(), EventStore::MAX_REPLAY_RECORDS);
    const std::vector<StoredRow> rows = database->fetch_all(); // newest first
    ASSERT_EQ(rows.size(), std::size_t(JOURNALED));
    for (int k = 0; k < EventStore::MAX_REPLAY_RECORDS; ++k) {
        const StoredRow& row = rows[rows.size() - 1 - std::size_t(k)];
        EXPECT_EQ(records[k], QStringLiteral("Emergency event id=%1 source=10.0.0.1 protocol=UDP dialed=911 "
                                             "extension=%2 result=")
                                  .arg(row.id())
                                  .arg(2000 + k));
    }
    EXPECT_TRUE(log.messages(QStringLiteral("INFO"))
                    .contains(QStringLiteral("Emergency events from an earlier run: 150 saved in the history, 0 "
                                             "saved before, 0 could not be saved, 0 unreadable lines")))
        << log.text().toStdString();
}

// Lines made by hand: a recorded key drops only a line that holds what was stored under it, within a
// slice and across slices; another event under the same key is stored.
TEST_F(EventJournalTest, ARecordedKeyDropsOnlyALineWithTheSameContent)
{
    QByteArray lines = line(3001, "k-1") + line(3001, "k-1") + line(3002, "k-1");
    for (int k = 0; k < int(EventStore::SLICE_EVENTS); ++k)
        lines += line(4000 + k, "f-" + QByteArray::number(k));
    // In a later slice, after the first one's keys are recorded.
    lines += line(3001, "k-1") + line(3003, "k-1");
    write_journal(lines);
    auto pipeline = make_pipeline();
    ASSERT_TRUE(pipeline->store()->wait_until_stored(30s));

    const std::map<int, int> rows = rows_per_extension(*database);
    EXPECT_EQ(rows.size(), EventStore::SLICE_EVENTS + 3);
    for (const auto& [extension, count] : rows)
        EXPECT_EQ(count, 1) << extension;
    EXPECT_EQ(rows.count(3002), 1u);
    EXPECT_EQ(rows.count(3003), 1u);
    EXPECT_TRUE(log.messages(QStringLiteral("INFO"))
                    .contains(QStringLiteral("Emergency events from an earlier run: 503 saved in the history, 2 "
                                             "saved before, 0 could not be saved, 0 unreadable lines")))
        << log.text().toStdString();
    EXPECT_EQ(testing::schema_names(path), ONE_TABLE);
}

// A line longer than any the program writes is set aside as it is read, never stored nor held whole; the
// lines around it, and a long one within the bound, are stored.
TEST_F(EventJournalTest, ALineLongerThanAnyTheProgramWritesIsSetAside)
{
    const auto event_line = [](int extension, qsizetype raw_bytes) {
        return R"({"received_at":"2024-03-05 09:00:00 AM","user_extension":")" + QByteArray::number(extension) +
               R"(","raw_message":")" + QByteArray(raw_bytes, 'r') + "\"}\n";
    };
    const qsizetype bound = qsizetype(EventStore::MAX_JOURNAL_LINE_BYTES);
    // Past the bound by a little (its end is read with the chunk that passes it) and by far.
    const QByteArray just_over = event_line(991, bound);
    const QByteArray far_over = event_line(992, bound + 3 * (1 << 20));
    write_journal(line(701) + just_over + line(702) + far_over + event_line(703, 2 * (1 << 20)));
    auto pipeline = make_pipeline();
    ASSERT_TRUE(pipeline->store()->wait_until_stored(120s));

    EXPECT_EQ(rows_per_extension(*database), (std::map<int, int>{{701, 1}, {702, 1}, {703, 1}}));
    const QStringList aside = files_beside(journal, QStringLiteral(".unread-*"));
    ASSERT_EQ(aside.size(), 1);
    const QString aside_path = QFileInfo(journal).dir().filePath(aside[0]);
    EXPECT_TRUE(testing::read_file(aside_path) == just_over + far_over) << "the lines set aside differ";
    EXPECT_TRUE(log.messages(QStringLiteral("WARNING"))
                    .contains(QStringLiteral("Emergency events from an earlier run: 3 saved in the history, 0 saved "
                                             "before, 0 could not be saved, 2 unreadable lines (2 longer than %1 "
                                             "bytes); set aside in %2")
                                  .arg(bound)
                                  .arg(aside_path)))
        << log.text().left(2000).toStdString();
    EXPECT_FALSE(QFileInfo::exists(journal));
}

// A link put in the journal's place while running is never written through, whether it points nowhere or
// to a file: the calls the history refuses stay kept in memory and are stored once it takes them again.
TEST_F(EventJournalTest, AppendsNeverFollowALinkInThePlaceOfTheJournal)
{
    auto pipeline = make_pipeline();
    ASSERT_TRUE(pipeline->store()->wait_until_stored(10s));
    const QString outside = folder.file(QStringLiteral("outside.txt"));
    testing::write_file(outside, "kept\n");
    const QString nowhere = folder.file(QStringLiteral("nowhere.txt"));
    ASSERT_TRUE(QFile::remove(path));
    ASSERT_TRUE(QDir().mkpath(path));
    int extension = 1101;
    for (const QString& target : {nowhere, outside}) {
        QFile::remove(journal);
        ASSERT_TRUE(QFile::link(target, journal));
        pipeline->handle_message(call(extension++), QStringLiteral("10.0.0.1"), QStringLiteral("UDP"));
    }
    EXPECT_FALSE(QFileInfo::exists(nowhere));
    EXPECT_EQ(testing::read_file(outside), QByteArray("kept\n"));
    EXPECT_EQ(pipeline->store()->kept_events(), 2u);
    EXPECT_EQ(log.text().count(QStringLiteral("Unsaved emergency events could not be written to the journal\n"
                                              "a symbolic link\npath=") +
                               journal),
              2)
        << log.text().toStdString();

    ASSERT_TRUE(QFile::remove(journal));
    ASSERT_TRUE(QDir(path).removeRecursively());
    ASSERT_TRUE(pipeline->store()->wait_until_stored(30s));
    EXPECT_EQ(rows_per_extension(*database), (std::map<int, int>{{1101, 1}, {1102, 1}}));
    EXPECT_EQ(testing::read_file(outside), QByteArray("kept\n"));
}

} // namespace
} // namespace olvane
