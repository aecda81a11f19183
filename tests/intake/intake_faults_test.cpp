#include "intake/event_store.h"
#include "tests/support/failing_device.h"
#include "tests/support/history_faults.h"
#include "tests/support/intake_rig.h"
#include "tests/support/syslog_sender.h"

#include <QFileInfo>

#include <gtest/gtest.h>

#include <chrono>

namespace olvane {
namespace {

using namespace std::chrono_literals;
using testing::IntakeRig;
using testing::wait_until;

QByteArray record(int extension, const QByteArray& tail = {})
{
    return "Emergency call blocked! Dialled:911 Usr:" + QByteArray::number(extension) +
           ":\"Front Desk\" Extn:" + QByteArray::number(extension) + ":12:TDM:M1P2" + tail;
}

// The promise for an event the history could not take at once: the operator is told and the alert job
// starts, both without an id, and the log says why: a busy history (the insert outlasted the deadline) or
// the database's reason (it failed).
void expect_announced_without_id(IntakeRig& rig, const QString& extension, bool failed)
{
    ASSERT_TRUE(wait_until([&] { return rig.events().size() == 1; }, 20s));
    const EventMessage posted = rig.events().front();
    EXPECT_FALSE(posted.id.has_value());
    EXPECT_EQ(posted.event.user_extension, extension);
    EXPECT_EQ(posted.event.email_status, QStringLiteral("Pending"));
    ASSERT_TRUE(wait_until([&] { return rig.jobs().size() == 1; }, 2s));
    EXPECT_FALSE(rig.jobs().front().id.has_value());
    EXPECT_EQ(rig.jobs().front().event.user_extension, extension);
    if (failed) {
        EXPECT_EQ(rig.log.messages(QStringLiteral("ERROR")),
                  QStringList{QStringLiteral("Emergency event could not be saved")});
        EXPECT_TRUE(rig.log.text().contains(QStringLiteral("\nCannot store the event in the history: ")))
            << rig.log.text().toStdString();
    } else {
        const QStringList warnings = rig.log.messages(QStringLiteral("WARNING"));
        ASSERT_FALSE(warnings.isEmpty());
        EXPECT_TRUE(warnings.front().startsWith(
            QStringLiteral("Emergency event announced before it was stored (the history is busy) source=127.0.0.1")));
    }
    for (const QString& warning : rig.log.messages(QStringLiteral("WARNING")))
        EXPECT_FALSE(warning.startsWith(QStringLiteral("Emergency event id="))) << "no event id was logged";
}

// The event that was announced without an id is stored once the history allows, with the time it arrived,
// its id logged and the history list told to catch up.
void expect_stored_later(IntakeRig& rig, const QString& extension)
{
    const EventMessage announced = rig.events().front();
    ASSERT_TRUE(rig.pipeline->store()->wait_until_stored(30s));
    const auto rows = rig.database->fetch_all();
    ASSERT_FALSE(rows.empty());
    const StoredRow& row = rows.front();
    EXPECT_EQ(row.text(QStringLiteral("user_extension")), extension);
    EXPECT_EQ(row.text(QStringLiteral("received_at")), announced.event.received_at);
    EXPECT_EQ(row.text(QStringLiteral("raw_message")), announced.event.raw_message);
    EXPECT_TRUE(rig.log.messages(QStringLiteral("WARNING"))
                    .contains(QStringLiteral("Emergency event id=%1 source=127.0.0.1 protocol=UDP dialed=911 "
                                             "extension=%2 result=Emergency Call")
                                  .arg(row.id())
                                  .arg(extension)));
    bool refreshed = false;
    for (const UiMessage& message : rig.messages->take_all())
        refreshed = refreshed || std::holds_alternative<HistoryRefreshMessage>(message);
    EXPECT_TRUE(refreshed);
    EXPECT_FALSE(QFileInfo::exists(EventStore::journal_path(rig.database->path())));
}

// The listener that received the lost event goes on: the next record is stored.
void expect_next_record_stored(IntakeRig& rig, qint64 above_id)
{
    ASSERT_TRUE(testing::send_udp(rig.udp_port(), record(202)));
    ASSERT_TRUE(wait_until([&] { return rig.events().size() == 2; }, 10s));
    const EventMessage next = rig.events().back();
    ASSERT_TRUE(next.id.has_value());
    EXPECT_GT(*next.id, above_id);
    const auto stored = rig.database->fetch_one(*next.id);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->text(QStringLiteral("user_extension")), QStringLiteral("202"));
}

TEST(IntakeFaults, HistoryLockedByAnotherProcessPastTheBusyTimeOut)
{
    IntakeRig rig({}, 0, EventStore::DEADLINE);
    ASSERT_TRUE(rig.start());
    {
        // Held past the busy time-out: the insert fails, and the event is kept for a later save.
        testing::HistoryLockHolder holder(rig.database->path());
        ASSERT_TRUE(holder.locked());
        ASSERT_TRUE(testing::send_udp(rig.udp_port(), record(201)));
        expect_announced_without_id(rig, QStringLiteral("201"), false);
        ASSERT_TRUE(wait_until([&] { return rig.log.text().contains(QStringLiteral("database is locked")); }, 30s))
            << rig.log.text().toStdString();
        EXPECT_EQ(rig.pipeline->store()->kept_events(), 1u);
        EXPECT_TRUE(QFileInfo::exists(EventStore::journal_path(rig.database->path())));
    }
    expect_stored_later(rig, QStringLiteral("201"));
    expect_next_record_stored(rig, 1);
    EXPECT_EQ(rig.database->count(), 2);
}

TEST(IntakeFaults, AnAlertDoesNotWaitForAHistoryHeldByAnotherProcess)
{
    IntakeRig rig({}, 0, EventStore::DEADLINE);
    ASSERT_TRUE(rig.start());
    {
        // Let go well inside the busy time-out: the insert waits, the alert does not.
        testing::HistoryLockHolder holder(rig.database->path());
        ASSERT_TRUE(holder.locked());
        ASSERT_TRUE(testing::send_udp(rig.udp_port(), record(201)));
        expect_announced_without_id(rig, QStringLiteral("201"), false);
        EXPECT_TRUE(rig.log.messages(QStringLiteral("ERROR")).isEmpty());
    }
    expect_stored_later(rig, QStringLiteral("201"));
    expect_next_record_stored(rig, 1);
}

TEST(IntakeFaults, DiskFullWhileInsertingLeavesTheStoredHistorySound)
{
    if (!testing::FileSizeLimit::supported())
        GTEST_SKIP() << "no file size limit on this system";
    IntakeRig rig;
    ASSERT_TRUE(rig.start());
    for (int k = 0; k < 12; ++k) {
        EventRecord earlier;
        earlier.received_at = QStringLiteral("2024-01-01 12:00:00 PM");
        earlier.raw_message = QStringLiteral("Emergency %1 ").arg(k) + QString(3000, QLatin1Char('e'));
        rig.database->insert(earlier);
    }
    const auto before = rig.database->fetch_all();
    const QString path = rig.database->path();
    {
        // The file may not grow: an event with overflow pages cannot be written.
        testing::FileSizeLimit full(QFileInfo(path).size());
        ASSERT_TRUE(testing::send_udp(rig.udp_port(), record(201, " " + QByteArray("z.").repeated(10000))));
        expect_announced_without_id(rig, QStringLiteral("201"), true);
        EXPECT_EQ(testing::integrity_check(path), QStringLiteral("ok"));
        const auto during = rig.database->fetch_all();
        ASSERT_EQ(during.size(), before.size());
        for (std::size_t k = 0; k < before.size(); ++k) {
            EXPECT_EQ(during[k].id(), before[k].id());
            EXPECT_EQ(during[k].values, before[k].values);
        }
    }
    // Room again: the kept event goes in first, then the next one.
    expect_stored_later(rig, QStringLiteral("201"));
    EXPECT_EQ(testing::integrity_check(path), QStringLiteral("ok"));
    expect_next_record_stored(rig, before.front().id() + 1);
}

// Closing while another process holds the history: the calls taken in over both protocols are journaled,
// each once, before the close returns.
TEST(IntakeFaults, ClosingWhileTheHistoryIsHeldJournalsEveryCallTakenIn)
{
    IntakeRig rig({}, 0, 100ms);
    ASSERT_TRUE(rig.start());
    const QString journal = EventStore::journal_path(rig.database->path());
    testing::HistoryLockHolder holder(rig.database->path());
    ASSERT_TRUE(holder.locked());
    ASSERT_TRUE(testing::send_udp(rig.udp_port(), record(301)));
    ASSERT_TRUE(testing::send_udp(rig.udp_port(), record(302)));
    testing::TcpSender tcp(rig.tcp_port());
    ASSERT_TRUE(tcp.connected());
    ASSERT_TRUE(tcp.send(record(303) + "\n"));
    tcp.close();
    ASSERT_TRUE(wait_until([&] { return rig.events().size() == 3; }, 30s)) << rig.log.text().toStdString();

    rig.service->stop_listening();
    rig.service->flush_on_close();
    ASSERT_TRUE(QFileInfo::exists(journal));
    const QByteArray lines = testing::read_file(journal);
    EXPECT_EQ(lines.count('\n'), 3) << lines.toStdString();
    for (const QByteArray extension : {"301", "302", "303"})
        EXPECT_EQ(lines.count("\"user_extension\":\"" + extension + "\""), 1) << lines.toStdString();
}

} // namespace
} // namespace olvane
