#include "base/email_status.h"
#include "intake/event_store.h"
#include "notify/email_jobs.h"
#include "tests/support/failing_device.h"
#include "tests/support/history_faults.h"
#include "tests/support/intake_rig.h"
#include "tests/support/mail_settings.h"
#include "tests/support/smtp_server.h"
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
        // Its alert e-mail went out meanwhile: the row stored later takes the job's status.
        ASSERT_TRUE(rig.jobs().front().late_row);
        EXPECT_FALSE(rig.jobs().front().late_row->finished(sent_email_status()).has_value());
    }
    expect_stored_later(rig, QStringLiteral("201"));
    EXPECT_EQ(rig.database->fetch_all().front().text(QStringLiteral("email_status")), QStringLiteral("Sent"));
    expect_next_record_stored(rig, 1);
    EXPECT_EQ(rig.database->count(), 2);
}

struct LateRowCase
{
    const char* name;
    bool job_ends_first;
    bool refused; // the mail server refuses the recipient
};

void PrintTo(const LateRowCase& c, std::ostream* out)
{
    *out << c.name;
}

class LateRowEmail : public ::testing::TestWithParam<LateRowCase>
{
};

// A call announced while another process holds the history has its e-mail sent by a real server; its row,
// stored once the history is let go, ends with the status a row stored at once gets from the same job,
// whether the job or the store ends first.
TEST_P(LateRowEmail, TheRowStoredLaterGetsTheStatusOfItsJob)
{
    const LateRowCase& c = GetParam();
    testing::SmtpServer server(c.refused ? testing::SmtpServerOptions().refusing(QStringLiteral("ops@"))
                                         : testing::SmtpServerOptions());
    ASSERT_NE(server.port(), 0);
    IntakeRig rig({}, 0, EventStore::DEADLINE);
    NotificationSettings settings = testing::sending_to(server);
    settings.auto_send = true;
    rig.settings->replace(settings);
    const auto jobs = EmailJobs::create(rig.database, rig.messages, rig.settings);
    ASSERT_TRUE(rig.start());

    EventRecord at_once;
    at_once.received_at = QStringLiteral("2024-01-01 12:00:00 PM");
    at_once.raw_message = QString::fromLatin1(record(200));
    at_once.email_status = pending_email_status();
    const qint64 at_once_id = rig.database->insert(at_once);
    jobs->email_event(at_once_id, at_once);
    const QString expected = rig.database->fetch_one(at_once_id)->text(QStringLiteral("email_status"));
    EXPECT_EQ(expected.startsWith(QLatin1String("Failed: ")), c.refused) << expected.toStdString();

    auto holder = std::make_unique<testing::HistoryLockHolder>(rig.database->path());
    ASSERT_TRUE(holder->locked());
    ASSERT_TRUE(testing::send_udp(rig.udp_port(), record(201)));
    ASSERT_TRUE(wait_until([&] { return rig.jobs().size() == 1; }, 10s));
    const IntakeRig::StartedJob job = rig.jobs().front();
    ASSERT_FALSE(job.id.has_value());
    ASSERT_TRUE(job.late_row);
    const auto status_of_row = [&] {
        const auto rows = rig.database->fetch_all();
        EXPECT_EQ(rows.size(), 2u);
        EXPECT_EQ(rows.front().text(QStringLiteral("user_extension")), QStringLiteral("201"));
        return rows.front().text(QStringLiteral("email_status"));
    };
    if (c.job_ends_first) {
        jobs->email_event(job.id, job.event, job.late_row);
        holder.reset();
        ASSERT_TRUE(rig.pipeline->store()->wait_until_stored(30s));
    } else {
        holder.reset();
        ASSERT_TRUE(rig.pipeline->store()->wait_until_stored(30s));
        EXPECT_EQ(status_of_row(), pending_email_status());
        jobs->email_event(job.id, job.event, job.late_row);
    }
    EXPECT_EQ(server.messages().size(), c.refused ? 0 : 2);
    EXPECT_EQ(status_of_row(), expected);
    EXPECT_TRUE(rig.log.messages(QStringLiteral("ERROR")).isEmpty()) << rig.log.text().toStdString();
}

INSTANTIATE_TEST_SUITE_P(IntakeFaults, LateRowEmail,
                         ::testing::Values(LateRowCase{"job_first_sent", true, false},
                                           LateRowCase{"job_first_failed", true, true},
                                           LateRowCase{"store_first_sent", false, false},
                                           LateRowCase{"store_first_failed", false, true}),
                         [](const ::testing::TestParamInfo<LateRowCase>& info) { return info.param.name; });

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
        // No file may grow past the largest the history has (the file, or its log while it is written):
        // an event with overflow pages cannot be written.
        testing::FileSizeLimit full(std::max(QFileInfo(path).size(), QFileInfo(path + QStringLiteral("-wal")).size()));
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
