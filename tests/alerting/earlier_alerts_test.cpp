/*
 * Runs the reopening of earlier alerts against a real history database in a temporary folder and
 * checks what it hands to its screen. A test fills the history through store, then reopen builds
 * the object with a fixed clock and turns the Qt event loop until it reports that it has finished.
 * What came back lies in RecordingScreen::shown, one entry per round, and the tests read it by
 * index. Where calls are expected back, the acknowledgement table and the reopen mark are set
 * before the first call is stored.
 */
#include "alerting/earlier_alerts.h"

#include "history/alert_acknowledgements.h"
#include "history/history_database.h"
#include "history/unacknowledged_calls.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_folder.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QThread>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <vector>

namespace olvane {
namespace {

using namespace std::chrono_literals;

// The stamps in the tests are chosen around this instant: the default one of store lies one hour
// before it, the one of 2025-03-04 lies 25 hours before it and so just outside one day.
const QDateTime NOW(QDate(2025, 3, 5), QTime(15, 0, 0));

// Where the reopened calls go, kept as they came.
class RecordingScreen : public EarlierAlerts::Screen
{
public:
    void reopen_alerts(const std::vector<EventRecord>& calls, const std::vector<bool>& raw_cut,
                       const QString& note) override
    {
        // A round with no calls is kept too, so the size of shown counts the rounds and a failure
        // that brings only a note can be told from silence.
        shown.push_back({calls, raw_cut, note});
    }

    struct Shown
    {
        std::vector<EventRecord> calls;
        std::vector<bool> raw_cut;
        QString note;
    };
    std::vector<Shown> shown;
};

// The reopening on its own over a real history file, with no window: its read runs on its thread, its result
// comes back through the poll.
class EarlierAlertsCore : public ::testing::Test
{
protected:
    // Returns the row id of the insert, which a test needs to acknowledge the call or to name it
    // as replayed. The extension is what tells the calls apart later.
    qint64 store(int extension, const char* received_at = "2025-03-05 02:00:00 PM")
    {
        EventRecord event;
        event.received_at = QString::fromLatin1(received_at);
        event.dialed = QStringLiteral("911");
        event.user_extension = QString::number(extension);
        event.raw_message = QStringLiteral("CALL: 911 dialled from %1").arg(extension);
        return database.insert(event);
    }

    void reopen(std::function<bool(std::vector<qint64>&)> take_replayed = {})
    {
        EarlierAlertsHooks hooks;
        hooks.now = [] { return NOW; };
        hooks.poll_ms = 5;
        // Without a hook from the test, the journal counts as read at once with no replayed ids,
        // so nothing more is waited for.
        hooks.take_replayed = take_replayed ? std::move(take_replayed) : [](std::vector<qint64>&) { return true; };
        earlier = std::make_unique<EarlierAlerts>(screen, database.path(), hooks);
        earlier->start();
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!earlier->finished() && std::chrono::steady_clock::now() < deadline) {
            // The result is delivered on this thread, so the events must be processed here; a
            // plain sleep would run into the ten seconds.
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            QThread::msleep(2);
        }
        // A failed ASSERT leaves this helper but not the test that called it, so the tests check
        // the number of rounds before they index into shown.
        ASSERT_TRUE(earlier->finished());
    }

    std::vector<QString> extensions(std::size_t round) const
    {
        std::vector<QString> found;
        for (const EventRecord& call : screen.shown.at(round).calls)
            found.push_back(call.user_extension);
        return found;
    }

    testing::TempFolder folder;
    testing::LogCapture log;
    HistoryDatabase database{folder.file(QStringLiteral("history.db"))};
    RecordingScreen screen;
    // Declared last and so destroyed first, while the screen, the database and the folder it was
    // built on still exist.
    std::unique_ptr<EarlierAlerts> earlier;
};

TEST_F(EarlierAlertsCore, TheLastDaysUnacknowledgedCallsAreShownNewestFirstWithTheirCount)
{
    create_acknowledgement_table(database.path());
    mark_reopen_start(database.path(), false);
    store(201);
    const qint64 acknowledged = store(202);
    store(203, "2025-03-04 02:00:00 PM"); // a day and an hour ago
    store(204);
    record_acknowledgement(database.path(), acknowledged, QStringLiteral("2025-03-05 02:01:00 PM"));

    reopen();
    ASSERT_EQ(screen.shown.size(), 1u);
    // 202 is acknowledged and 203 is 25 hours old. 204 and 201 share one received time, so the
    // later stored row goes first.
    EXPECT_EQ(extensions(0), (std::vector<QString>{QStringLiteral("204"), QStringLiteral("201")}));
    EXPECT_EQ(screen.shown[0].raw_cut, (std::vector<bool>{false, false}));
    EXPECT_EQ(screen.shown[0].note, QStringLiteral("2 emergency calls from an earlier run are not acknowledged"));
}

// Calls the journal stored after the start belong to the earlier run; this run's own never come back.
TEST_F(EarlierAlertsCore, JournalCallsComeLaterInARoundOfTheirOwn)
{
    create_acknowledgement_table(database.path());
    mark_reopen_start(database.path(), false);
    store(201);
    int looks = 0;
    qint64 replayed = 0;
    reopen([&](std::vector<qint64>& ids) {
        // The journal is read after the first round: its call is stored only now, beside one of this run's.
        if (++looks == 1)
            return false;
        if (replayed == 0) {
            replayed = store(301);
            // Stored without its id being added to ids, which makes it a call of this run that
            // must stay out of the result.
            store(401);
            ids.push_back(replayed);
        }
        return true;
    });
    ASSERT_GE(screen.shown.size(), 1u);
    std::vector<QString> all;
    for (std::size_t round = 0; round < screen.shown.size(); ++round)
        for (const QString& extension : extensions(round))
            all.push_back(extension);
    // Sorted because the calls may be spread over the rounds in more than one way; comparing the
    // whole list also catches a call shown twice.
    std::sort(all.begin(), all.end());
    EXPECT_EQ(all, (std::vector<QString>{QStringLiteral("201"), QStringLiteral("301")}));
}

TEST_F(EarlierAlertsCore, AHistoryThatCannotBeReadSaysSoAndShowsNothing)
{
    QFile::remove(database.path());
    ASSERT_TRUE(QDir().mkpath(database.path())); // a folder where the file should be
    reopen();
    ASSERT_EQ(screen.shown.size(), 1u);
    EXPECT_TRUE(screen.shown[0].calls.empty());
    // Just the start is compared, as the reason after the colon comes from the failed read.
    EXPECT_TRUE(screen.shown[0].note.startsWith(QStringLiteral("Alerts from an earlier run could not be reopened: ")))
        << screen.shown[0].note.toStdString();
    EXPECT_FALSE(log.messages(QStringLiteral("ERROR")).isEmpty());
}

} // namespace
} // namespace olvane
