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

// The promise for an event the history could not take: the operator is told and the alert job starts,
// both without an id, and the failure is logged with the database's reason.
void expect_announced_without_id(IntakeRig& rig, const QString& extension)
{
    ASSERT_TRUE(wait_until([&] { return rig.events().size() == 1; }, 20s));
    const EventMessage posted = rig.events().front();
    EXPECT_FALSE(posted.id.has_value());
    EXPECT_EQ(posted.event.user_extension, extension);
    EXPECT_EQ(posted.event.email_status, QStringLiteral("Pending"));
    ASSERT_TRUE(wait_until([&] { return rig.jobs().size() == 1; }, 2s));
    EXPECT_FALSE(rig.jobs().front().id.has_value());
    EXPECT_EQ(rig.jobs().front().event.user_extension, extension);
    EXPECT_EQ(rig.log.messages(QStringLiteral("ERROR")),
              QStringList{QStringLiteral("Emergency event could not be saved")});
    EXPECT_TRUE(rig.log.text().contains(QStringLiteral("\nCannot store the event in the history: ")))
        << rig.log.text().toStdString();
    EXPECT_TRUE(rig.log.messages(QStringLiteral("WARNING")).isEmpty()) << "no event id was logged";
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
    IntakeRig rig;
    ASSERT_TRUE(rig.start());
    {
        testing::HistoryLockHolder holder(rig.database->path());
        ASSERT_TRUE(holder.locked());
        ASSERT_TRUE(testing::send_udp(rig.udp_port(), record(201)));
        expect_announced_without_id(rig, QStringLiteral("201"));
        EXPECT_TRUE(rig.log.text().contains(QStringLiteral("database is locked"))) << rig.log.text().toStdString();
    }
    expect_next_record_stored(rig, 0);
    EXPECT_EQ(rig.database->count(), 1);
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
        expect_announced_without_id(rig, QStringLiteral("201"));
    }
    EXPECT_EQ(testing::integrity_check(path), QStringLiteral("ok"));
    const auto after = rig.database->fetch_all();
    ASSERT_EQ(after.size(), before.size());
    for (std::size_t k = 0; k < before.size(); ++k) {
        EXPECT_EQ(after[k].id(), before[k].id());
        EXPECT_EQ(after[k].values, before[k].values);
    }
    expect_next_record_stored(rig, before.front().id());
}

} // namespace
} // namespace olvane
