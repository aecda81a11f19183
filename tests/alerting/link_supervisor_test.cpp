/*
 * Checks when a silent phone link is reported, how the report ends and what the operator reads,
 * hears and gets by mail. The tests move a clock by hand through at, so minutes of silence pass at
 * once; real waiting is left to the mail test, which talks to a local SMTP server. Two states are
 * followed side by side: the silence, which ends with the next record, and the latched trouble,
 * which stays until it is acknowledged or the supervision is turned off.
 */
#include "alerting/link_supervisor.h"

#include "notify/notification_settings.h"
#include "tests/alerting/link_supervisor_clock.h"
#include "tests/support/log_capture.h"
#include "tests/support/mail_settings.h"
#include "tests/support/smtp_server.h"
#include "tests/support/wait_until.h"

#include <QThread>

#include <gtest/gtest.h>

namespace olvane {
namespace {

using namespace std::chrono_literals;

using testing::LinkSupervisorTest;
using testing::MINUTE;

TEST_F(LinkSupervisorTest, SilenceIsRaisedAtTheSetMinutesAndEndsWithTheNextRecord)
{
    // The first check starts the count, so the silence below is measured from clock 0. The stamp
    // is still 0, which stands for no record at all.
    at(0);
    at(15 * MINUTE - 1000);
    EXPECT_TRUE(signals_seen().isEmpty());
    EXPECT_TRUE(log.messages(QStringLiteral("ERROR")).isEmpty());

    at(15 * MINUTE);
    EXPECT_EQ(signals_seen(), QList<int>{15});
    EXPECT_EQ(supervisor().silent_minutes(), 15);
    EXPECT_EQ(log.messages(QStringLiteral("ERROR")),
              QStringList{QStringLiteral("No records from the phone system for 15 minutes")});
    EXPECT_TRUE(log.text().contains(QStringLiteral("last record received: none since the program started")));
    // Both checks fall into minute 16, so the first one signals 16 and the second one signals
    // nothing. The error in the log is written once per silence, not per minute.
    at(16 * MINUTE + 500);
    at(16 * MINUTE + 900);
    EXPECT_EQ(signals_seen(), (QList<int>{15, 16}));
    EXPECT_EQ(log.messages(QStringLiteral("ERROR")).size(), 1);

    // The stamp is on a different scale from the clock. What ends the silence is that the stamp
    // changed; the length, 75 minutes or 1 h 15 min, comes from the clock.
    stamp = 1'700'000'000'000;
    at(75 * MINUTE);
    EXPECT_EQ(signals_seen(), (QList<int>{15, 16, 0}));
    EXPECT_EQ(supervisor().silent_minutes(), 0);
    EXPECT_TRUE(log.messages(QStringLiteral("INFO"))
                    .contains(QStringLiteral("Records from the phone system arrive again after 1 h 15 min of silence")))
        << log.text().toStdString();

    // The next silence counts from that record, and names it.
    at(89 * MINUTE);
    EXPECT_EQ(signals_seen().size(), 3);
    // The new count began at minute 75, so 15 minutes are full at 90, while minute 89 was one
    // short.
    at(90 * MINUTE);
    EXPECT_EQ(signals_seen().last(), 15);
    EXPECT_EQ(log.messages(QStringLiteral("ERROR")).size(), 2);
    EXPECT_TRUE(log.text().contains(QStringLiteral("last record received: ") + last_record_text(stamp)));
}

TEST_F(LinkSupervisorTest, RecordsThatKeepComingNeverRaiseIt)
{
    for (qint64 minute = 0; minute < 120; ++minute) {
        // One millisecond more in the stamp is enough to count as a new record, so each check
        // starts the count again.
        stamp = 1'700'000'000'000 + minute;
        at(minute * MINUTE);
    }
    EXPECT_TRUE(signals_seen().isEmpty());
}

TEST_F(LinkSupervisorTest, OffWatchesNothingAndTurningItOffClearsTheWarning)
{
    NotificationSettings off = supervised(15);
    off.alerting.supervise_link = false;
    hold(off);
    at(0);
    at(600 * MINUTE);
    EXPECT_TRUE(signals_seen().isEmpty());

    // Turned on: the silence counts from now, not from the program's start.
    hold(supervised(1));
    // The first check with supervision on starts the count, after 601 minutes without a record.
    // With a limit of one minute, the next check is one millisecond short and the one at 602
    // reaches it.
    at(601 * MINUTE);
    at(601 * MINUTE + MINUTE - 1);
    EXPECT_TRUE(signals_seen().isEmpty());
    at(602 * MINUTE);
    EXPECT_EQ(signals_seen(), QList<int>{1});

    EXPECT_TRUE(supervisor().trouble().latched);
    hold(off);
    at(603 * MINUTE);
    // The 0 tells the listeners of the signal that the warning is over, although no record has
    // come.
    EXPECT_EQ(signals_seen(), (QList<int>{1, 0}));
    EXPECT_FALSE(supervisor().trouble().latched);
    // Compared again seven minutes later to show that a trouble cleared by the settings no longer
    // rings.
    const int rung = rings;
    at(610 * MINUTE);
    EXPECT_EQ(rings, rung);
    EXPECT_TRUE(log.messages(QStringLiteral("INFO")).contains(QStringLiteral("Link supervision turned off")));
}

TEST_F(LinkSupervisorTest, WithAutomaticEmailOneMailGoesForTheSilenceAndOneForTheReturn)
{
    testing::SmtpServer server;
    ASSERT_NE(server.port(), 0);
    NotificationSettings settings = testing::sending_to(server);
    settings.customer_name = QStringLiteral("Acme Clinic");
    settings.auto_send = true;
    settings.alerting.supervise_link = true;
    settings.alerting.supervise_minutes = 5;
    hold(settings);
    // Set before the first check, so this silence has a last record that the mail can name.
    stamp = 1'700'000'000'000;
    at(0);
    // Checks every 30 seconds for 20 minutes. The limit of 5 minutes is passed early, and the many
    // checks after it must not send another mail.
    for (qint64 second = 0; second <= 20 * 60; second += 30)
        at(second * 1000);
    ASSERT_TRUE(testing::wait_until([&] { return server.messages().size() >= 1; }, 30s));
    stamp += 20 * MINUTE;
    at(21 * MINUTE);
    ASSERT_TRUE(testing::wait_until([&] { return server.messages().size() >= 2; }, 30s));
    // Gives a surplus mail time to arrive before the count is compared.
    QThread::msleep(200);
    ASSERT_EQ(server.messages().size(), 2);

    const testing::ReceivedMessage down = testing::parse_received_message(server.messages().at(0));
    EXPECT_EQ(down.subject, QStringLiteral("OLVANE: NO RECORDS FROM THE PHONE SYSTEM - Acme Clinic"));
    EXPECT_TRUE(down.body.contains(QStringLiteral("Customer/site: Acme Clinic"))) << down.body.toStdString();
    EXPECT_TRUE(down.body.contains(QStringLiteral("Last record received: ") + last_record_text(1'700'000'000'000)));
    EXPECT_TRUE(down.body.contains(QStringLiteral("Computer: desk-7")));
    const testing::ReceivedMessage back = testing::parse_received_message(server.messages().at(1));
    EXPECT_EQ(back.subject, QStringLiteral("OLVANE: RECORDS FROM THE PHONE SYSTEM AGAIN - Acme Clinic"));
    // The 21 minutes run on the clock from at(0) to this check; the 20 minutes added to the stamp
    // play no part.
    EXPECT_TRUE(back.body.contains(QStringLiteral("after 21 min without records."))) << back.body.toStdString();
}

TEST_F(LinkSupervisorTest, TheTroubleRingsOnAfterRecordsReturnUntilItIsAcknowledged)
{
    at(0);
    at(15 * MINUTE);
    ASSERT_TRUE(supervisor().trouble().latched);
    EXPECT_EQ(rings, 1);
    EXPECT_EQ(link_trouble_lines(supervisor().trouble()),
              (QStringList{QStringLiteral("No records from the phone system for 15 minutes; none came since the "
                                          "program started."),
                           QStringLiteral("911 calls may not reach Olvane. Check the phone system's syslog target, "
                                          "the network and the firewall.")}));
    // The bell is repeated one ring interval after the first ring; one second before that it must
    // still be quiet.
    at(15 * MINUTE + LinkSupervisor::TROUBLE_RING_MILLISECONDS - 1000);
    EXPECT_EQ(rings, 1);
    at(15 * MINUTE + LinkSupervisor::TROUBLE_RING_MILLISECONDS);
    EXPECT_EQ(rings, 2);

    // Records return: said, logged as before, and still latched and ringing.
    stamp = 1'700'000'000'000;
    at(20 * MINUTE);
    EXPECT_EQ(supervisor().silent_minutes(), 0);
    EXPECT_TRUE(supervisor().trouble().latched);
    EXPECT_EQ(link_trouble_lines(supervisor().trouble()).value(1),
              QStringLiteral("Records from the phone system arrive again since 2023-11-14 22:13:20, after 20 min "
                             "without records."));
    EXPECT_TRUE(log.messages(QStringLiteral("INFO"))
                    .contains(QStringLiteral("Records from the phone system arrive again after 20 min of silence")));
    // Counted afresh because the check at minute 20 may have rung as well; just the next ring is
    // of interest here.
    const int before = rings;
    at(20 * MINUTE + LinkSupervisor::TROUBLE_RING_MILLISECONDS);
    EXPECT_EQ(rings, before + 1);

    EXPECT_TRUE(supervisor().acknowledge_trouble());
    EXPECT_FALSE(supervisor().trouble().latched);
    EXPECT_TRUE(log.messages(QStringLiteral("INFO")).contains(QStringLiteral("Link trouble acknowledged")));
    at(30 * MINUTE);
    EXPECT_EQ(rings, before + 1);
    // Nothing is latched any more, so a second acknowledgement reports false.
    EXPECT_FALSE(supervisor().acknowledge_trouble());

    // The next silence raises a new trouble, which names the last record.
    at(35 * MINUTE);
    // Records returned at minute 20, so the next 15 minutes are full at 35. The check at 30 was
    // ten minutes in and raised nothing.
    ASSERT_TRUE(supervisor().trouble().latched);
    EXPECT_EQ(link_trouble_lines(supervisor().trouble()).value(0),
              QStringLiteral("No records from the phone system for 15 minutes; the last came at 2023-11-14 22:13:20."));
}

TEST_F(LinkSupervisorTest, AcknowledgedWhileStillSilentTheDotStaysAmberAndTheBellStops)
{
    hold(supervised(1));
    at(0);
    at(MINUTE);
    EXPECT_EQ(log.messages(QStringLiteral("ERROR")),
              QStringList{QStringLiteral("No records from the phone system for 1 minute")});
    EXPECT_EQ(link_trouble_lines(supervisor().trouble()).value(0),
              QStringLiteral("No records from the phone system for 1 minute; none came since the program started."));
    // A press in the first second was aimed at what was there before.
    clock += LinkSupervisor::TROUBLE_GUARD_MILLISECONDS - 1;
    EXPECT_FALSE(supervisor().acknowledge_trouble());
    clock += 1;
    EXPECT_TRUE(supervisor().acknowledge_trouble());
    EXPECT_TRUE(
        log.messages(QStringLiteral("INFO"))
            .contains(QStringLiteral("Link trouble acknowledged; records from the phone system are still missing")));
    const int rung = rings;
    at(3 * MINUTE);
    EXPECT_EQ(rings, rung);
    EXPECT_EQ(supervisor().silent_minutes(), 3);
    // No check ran in minute 2, so the signal goes from 1 straight to 3. The same silence goes on
    // being counted but does not latch a second trouble.
    EXPECT_EQ(signals_seen(), (QList<int>{1, 3}));
    EXPECT_FALSE(supervisor().trouble().latched);
}
TEST(LinkSupervisorTexts, LengthsAndTimesReadAsTheOperatorExpects)
{
    const struct
    {
        qint64 ms;
        const char* text;
    } cases[] = {{0, "less than a minute"}, {59'999, "less than a minute"}, {60'000, "1 min"},
                 {59 * MINUTE, "59 min"},   {60 * MINUTE, "1 h 0 min"},     {1441 * MINUTE, "24 h 1 min"}};
    for (const auto& c : cases)
        EXPECT_EQ(silence_length_text(c.ms), QLatin1String(c.text)) << c.ms;
    // The tests run in UTC.
    EXPECT_EQ(last_record_text(1'700'000'000'000), QStringLiteral("2023-11-14 22:13:20"));
    EXPECT_EQ(last_record_text(0), QStringLiteral("none since the program started"));
}

} // namespace
} // namespace olvane
