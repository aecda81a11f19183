/*
 * Runs the email jobs against a local SMTP server, a real history file and the UI message queue,
 * then checks the places where an outcome shows: the stored status, the queued messages and the
 * mail received. A test usually puts settings into the shared holder, stores an event as Pending
 * and hands its id to a job. Calls to email_event and _send_test_worker do their work on the
 * calling thread, so results can be checked on return, while jobs started on background threads
 * are polled for. Reading the queue empties it, so a test has to keep what it has taken.
 */
#include "notify/email_jobs.h"

#include "base/email_status.h"
#include "base/event_summary.h"
#include "base/message_queue.h"
#include "history/history_database.h"
#include "notify/notification_settings.h"
#include "tests/support/history_faults.h"
#include "tests/support/mail_settings.h"
#include "tests/support/smtp_server.h"
#include "tests/support/temp_folder.h"
#include "tests/support/wait_until.h"

#include <gtest/gtest.h>

#include <thread>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace olvane {
namespace {

using testing::SmtpServer;
using testing::SmtpServerOptions;

// The failure text for default settings, where all four required values are missing. Tests that
// leave the holder untouched expect exactly this; with only the password missing, the list shrinks
// to that one name.
const QString COMPLETE_THESE =
    QStringLiteral("Complete these settings: SMTP server, sender email, email app password, recipient email.");

// Only the raw message and the extension vary, because they steer the wording: a test marker in
// the raw message selects the test subject, and an empty extension is shown as Unknown. The status
// starts as Pending, so a row that still reads Pending had no status written.
EventRecord sample_event(const QString& raw_message, const QString& extension)
{
    EventRecord event;
    event.received_at = QStringLiteral("2025-03-04 02:05:09 PM");
    event.source_ip = QStringLiteral("10.0.0.5 (UDP)");
    event.dialed = QStringLiteral("911");
    event.result = QStringLiteral("Emergency call placed");
    event.user_name = QStringLiteral("Front Desk");
    event.user_extension = extension;
    event.module = QStringLiteral("1");
    event.port = QStringLiteral("30");
    event.email_status = QStringLiteral("Pending");
    event.raw_message = raw_message;
    return event;
}

// The customer name is passed on as given, blanks included, so that a case can show they are
// trimmed on the way to the subject and body.
NotificationSettings server_settings(const SmtpServer& server, const QString& customer)
{
    NotificationSettings settings = testing::sending_to(server);
    settings.customer_name = customer;
    settings.auto_send = true;
    return settings;
}

// A real history file, the queue and the settings holder, as the application wires them.
class EmailJobsTest : public ::testing::Test
{
protected:
    // The tests keep the same shared objects that the jobs receive. A later settings->replace
    // therefore reaches the jobs, and whatever they post can be taken from messages.
    void SetUp() override
    {
        database = std::make_shared<HistoryDatabase>(folder.file(QStringLiteral("history.db")));
        messages = std::make_shared<MessageQueue>();
        settings = std::make_shared<SettingsHolder>();
        jobs = EmailJobs::create(database, messages, settings);
    }

    qint64 store(const EventRecord& event) { return database->insert(event); }

    // Reads the row anew on each call, so polling sees a status written by a job thread. The id
    // must belong to a stored row, since the result is dereferenced at once.
    QString status_of(qint64 id) { return database->fetch_one(id)->text(QStringLiteral("email_status")); }

    // A trigger makes the history refuse status updates, as a full disk or a locked file would.
    void refuse_status_updates(const char* when)
    {
        // The condition is pasted into the WHEN clause as SQL. "NEW.email_status = 'Sent'" refuses
        // that one value and lets a failure be recorded, while "1" is true for each row and
        // refuses every status update. The RAISE text comes back as the database error, which is
        // what the tests search for.
        const QByteArray sql = QByteArray("CREATE TRIGGER refuse_status BEFORE UPDATE OF email_status ON "
                                          "emergency_events WHEN ") +
                               when + " BEGIN SELECT RAISE(ABORT, 'database is full'); END";
        EXPECT_EQ(testing::run_sql(database->path(), sql), QString());
    }

    // Takes the messages out of the queue, so each call returns only what was posted since the one
    // before.
    std::vector<UiMessage> posted() { return messages->take_all(); }

    // Members are destroyed in reverse order, so the folder, declared first, goes only after the
    // fixture has let go of its database.
    testing::TempFolder folder;
    std::shared_ptr<HistoryDatabase> database;
    std::shared_ptr<MessageQueue> messages;
    std::shared_ptr<SettingsHolder> settings;
    std::shared_ptr<EmailJobs> jobs;
};

bool is_refresh(const UiMessage& message)
{
    return std::holds_alternative<HistoryRefreshMessage>(message);
}

// One comparison against the returned text covers the message kind, the success flag and the
// wording. A message of another kind, or with the other flag, gives the placeholder, so a mismatch
// fails readably instead of throwing.
QString box_text(const UiMessage& message, bool success = false)
{
    const auto* result = std::get_if<EmailResultMessage>(&message);
    if (!result || result->success != success)
        return QStringLiteral("<not an email_result with that flag>");
    return result->text;
}

// Mail lines end in CRLF, and the received body has one more line break than the text composed:
// "a\nb" becomes "a\r\nb\r\n". The input must hold bare line feeds only, as an existing CRLF would
// gain a second carriage return.
QString crlf(QString text)
{
    return text.replace(QLatin1String("\n"), QLatin1String("\r\n")) + QStringLiteral("\r\n");
}

// One alert with the mail expected from it. The customer is the name as configured and
// summary_customer the name as the body should show it. When both are empty, the subject says
// "Customer site" but the body says "Not configured".
struct AlertCase
{
    const char* name;
    QString customer;
    QString raw_message;
    QString extension;
    QString subject;
    QString opening;
    QString summary_customer;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// AlertCase. Without it, a failing case would be printed as raw bytes.
void PrintTo(const AlertCase& c, std::ostream* out)
{
    *out << c.name;
}

class AlertEmail : public EmailJobsTest, public ::testing::WithParamInterface<AlertCase>
{
};

// A sent alert posts a refresh and nothing else: there is no box to tell the user that it worked.
TEST_P(AlertEmail, IsSentAndRecorded)
{
    const AlertCase& c = GetParam();
    SmtpServer server;
    // Without a listening port each send would fail for the wrong reason, so the test stops here.
    ASSERT_NE(server.port(), 0);
    settings->replace(server_settings(server, c.customer));
    const EventRecord event = sample_event(c.raw_message, c.extension);
    const qint64 id = store(event);

    jobs->email_event(id, event);

    EXPECT_EQ(status_of(id), QStringLiteral("Sent"));
    const std::vector<UiMessage> queue = posted();
    ASSERT_EQ(queue.size(), 1u);
    EXPECT_TRUE(is_refresh(queue[0]));
    const QList<QByteArray> received = server.messages();
    ASSERT_EQ(received.size(), 1);
    const testing::ReceivedMessage message = testing::parse_received_message(received.first());
    EXPECT_EQ(message.subject, c.subject);
    // The summary is built with the same format_event that the mail uses, so this checks how
    // opening, summary, raw message and closing sentence are joined, not the wording of the
    // summary.
    EXPECT_EQ(message.body,
              crlf(c.opening + format_event(event, c.summary_customer) + QStringLiteral("\n\nRaw Avaya message:\n") +
                   c.raw_message +
                   QStringLiteral("\n\nThis notification supplements established emergency procedures.")));
    // The site line is compared with literal text because the check above would still pass if
    // format_event left the name out on both sides.
    EXPECT_TRUE(
        message.body.contains(QStringLiteral("Customer / site: ") +
                              (c.summary_customer.isEmpty() ? QStringLiteral("Not configured") : c.summary_customer)));
}

// The cases cover a padded name, missing names with the test marker in lower case, and a name
// outside ASCII that must survive encoding in the subject and body. The final lambda turns each
// case name into a test name, so names must be unique and use only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Events, AlertEmail,
    ::testing::Values(
        AlertCase{"emergency_call", QStringLiteral("  Lakeside Clinic "),
                  QStringLiteral("CALL: 911 dialled by ext 201"), QStringLiteral("201"),
                  QStringLiteral("911 EMERGENCY CALL ALERT - Lakeside Clinic - Extension 201"),
                  QStringLiteral("A 911 emergency call event was received from Avaya IP Office.\n\n"),
                  QStringLiteral("Lakeside Clinic")},
        AlertCase{"lower_case_test_event_without_names", QString(), QStringLiteral("test only: *711 alarm test"),
                  QString(), QStringLiteral("Olvane TEST ALERT - Customer site - Extension Unknown"),
                  QStringLiteral("This is an Olvane test notification.\n\n"), QString()},
        AlertCase{"non_ascii_customer", QStringLiteral("Zahnärzte Süd"), QStringLiteral("TEST ONLY alarm"),
                  QStringLiteral("238"), QStringLiteral("Olvane TEST ALERT - Zahnärzte Süd - Extension 238"),
                  QStringLiteral("This is an Olvane test notification.\n\n"), QStringLiteral("Zahnärzte Süd")}),
    [](const ::testing::TestParamInfo<AlertCase>& info) { return std::string(info.param.name); });

// The holder still has its default settings, so the send fails. The same reason ends up in two
// places with different prefixes: "Failed: " in the row and "Emergency email failed:" in the box.
TEST_F(EmailJobsTest, IncompleteSettingsAreRecordedThenReported)
{
    const EventRecord event = sample_event(QStringLiteral("CALL 911"), QStringLiteral("201"));
    const qint64 id = store(event);

    jobs->email_event(id, event);

    EXPECT_EQ(status_of(id), QStringLiteral("Failed: ") + COMPLETE_THESE);
    const std::vector<UiMessage> queue = posted();
    ASSERT_EQ(queue.size(), 2u);
    EXPECT_TRUE(is_refresh(queue[0])) << "the refresh comes before the box";
    EXPECT_EQ(box_text(queue[1]), QStringLiteral("Emergency email failed:\n") + COMPLETE_THESE);
}

TEST_F(EmailJobsTest, LongFailureIsCutInTheStatusButWholeInTheBox)
{
    NotificationSettings incomplete;
    incomplete.smtp_server = QStringLiteral("localhost");
    incomplete.sender_email = QStringLiteral("alerts@olvane.test");
    incomplete.password = QStringLiteral("pass");
    QStringList bad;
    // Ten addresses of 19 characters and two of 20 make 230, the eleven separators add 22 and the
    // leading words 25, so the reason is 277 characters long.
    for (int i = 0; i < 12; ++i)
        bad.append(QStringLiteral("no-at-sign-number-%1").arg(i));
    incomplete.recipients = bad.join(QLatin1Char(','));
    settings->replace(incomplete);
    const EventRecord event = sample_event(QStringLiteral("CALL 911"), QStringLiteral("201"));
    const qint64 id = store(event);

    jobs->email_event(id, event);

    // The settings join the addresses with bare commas, but the reason lists them with a comma and
    // a blank, so the list was split and put together again.
    const QString failure = QStringLiteral("Check recipient address: ") + bad.join(QLatin1String(", "));
    // Guards the test itself: a reason of 120 characters or fewer would not be cut, and the status
    // check would prove nothing.
    ASSERT_GT(failure.size(), 200);
    // The prefix does not count towards the limit, so the stored status has 8 + 120 = 128
    // characters.
    EXPECT_EQ(status_of(id), QStringLiteral("Failed: ") + failure.left(120));
    const std::vector<UiMessage> queue = posted();
    ASSERT_EQ(queue.size(), 2u);
    EXPECT_EQ(box_text(queue[1]), QStringLiteral("Emergency email failed:\n") + failure);
}

TEST(EmailStatus, CutCountsCharactersAndKeepsSurrogatePairsWhole)
{
    EXPECT_EQ(failed_email_status(QString(300, QLatin1Char('x'))),
              QStringLiteral("Failed: ") + QString(120, QLatin1Char('x')));
    EXPECT_EQ(failed_email_status(QStringLiteral("short")), QStringLiteral("Failed: short"));
    // 119 letters, then a character beyond U+FFFF as the 120th, then more.
    const QString failure = QString(119, QLatin1Char('a')) + QStringLiteral("🚨🚨 tail");
    // Each siren takes two UTF-16 units, so the 120 characters kept are 121 units. A cut at 120
    // units would leave 119 letters and half a pair.
    EXPECT_EQ(failed_email_status(failure),
              QStringLiteral("Failed: ") + QString(119, QLatin1Char('a')) + QStringLiteral("🚨"));
}

// Without an id there is no row to update, hence no refresh either. A failure leaves just the box,
// and a success leaves the queue empty.
TEST_F(EmailJobsTest, EventWithoutIdIsStillSentAndOnlyAFailureIsReported)
{
    const EventRecord event = sample_event(QStringLiteral("CALL 911"), QStringLiteral("201"));
    jobs->email_event(std::nullopt, event);
    std::vector<UiMessage> queue = posted();
    ASSERT_EQ(queue.size(), 1u);
    EXPECT_EQ(box_text(queue[0]), QStringLiteral("Emergency email failed:\n") + COMPLETE_THESE);

    SmtpServer server;
    ASSERT_NE(server.port(), 0);
    settings->replace(server_settings(server, QStringLiteral("Site")));
    jobs->email_event(std::nullopt, event);
    EXPECT_EQ(server.messages().size(), 1);
    EXPECT_TRUE(posted().empty());
}

// The mail has already been delivered when the write of Sent is refused, yet the job records and
// reports a failure. A Failed status therefore does not prove that nobody received the alert.
TEST_F(EmailJobsTest, FailureToRecordSentCountsAsAFailedSend)
{
    SmtpServer server;
    ASSERT_NE(server.port(), 0);
    settings->replace(server_settings(server, QStringLiteral("Site")));
    const EventRecord event = sample_event(QStringLiteral("CALL 911"), QStringLiteral("201"));
    const qint64 id = store(event);
    refuse_status_updates("NEW.email_status = 'Sent'");

    jobs->email_event(id, event);

    EXPECT_EQ(server.messages().size(), 1) << "the e-mail itself went out";
    const QString status = status_of(id);
    EXPECT_TRUE(status.startsWith(QLatin1String("Failed: "))) << status.toStdString();
    EXPECT_TRUE(status.contains(QLatin1String("database is full"))) << status.toStdString();
    const std::vector<UiMessage> queue = posted();
    ASSERT_EQ(queue.size(), 2u);
    EXPECT_TRUE(is_refresh(queue[0]));
    EXPECT_TRUE(box_text(queue[1]).startsWith(QLatin1String("Emergency email failed:\n")));
    EXPECT_TRUE(box_text(queue[1]).contains(QLatin1String("database is full")));
}

// The send fails on the default settings, and the trigger then refuses the Failed status as well.
// The job ends at that write: the row stays Pending, the refresh and box that would follow are not
// posted, and no exception reaches the caller.
TEST_F(EmailJobsTest, FailureToRecordTheFailureEndsTheJobSilently)
{
    const EventRecord event = sample_event(QStringLiteral("CALL 911"), QStringLiteral("201"));
    const qint64 id = store(event);
    refuse_status_updates("1");

    jobs->email_event(id, event);

    EXPECT_EQ(status_of(id), QStringLiteral("Pending"));
    EXPECT_TRUE(posted().empty());
}

// A test mail belongs to no stored event, so it posts one box and no refresh. Settings are read on
// each run, which is why replacing them between the two calls is enough to turn failure into
// success.
TEST_F(EmailJobsTest, TestEmailReportsSuccessAndFailure)
{
    jobs->_send_test_worker();
    std::vector<UiMessage> queue = posted();
    ASSERT_EQ(queue.size(), 1u);
    EXPECT_EQ(box_text(queue[0]), QStringLiteral("Test email failed:\n") + COMPLETE_THESE);

    SmtpServer server;
    ASSERT_NE(server.port(), 0);
    settings->replace(server_settings(server, QString()));
    jobs->_send_test_worker();
    queue = posted();
    ASSERT_EQ(queue.size(), 1u);
    EXPECT_EQ(box_text(queue[0], true), QStringLiteral("Test email sent successfully."));
    const QList<QByteArray> received = server.messages();
    ASSERT_EQ(received.size(), 1);
    const testing::ReceivedMessage message = testing::parse_received_message(received.first());
    EXPECT_EQ(message.subject, QStringLiteral("Morrowell Olvane Test Email - Customer site"));
    EXPECT_EQ(message.body, crlf(QStringLiteral("Protected site: Customer site\n\nThis is a test email from the "
                                                "Morrowell Olvane listener.\n\nEmail notification settings are "
                                                "working.")));
}

// The jobs run on threads of their own that outlive the starter's references.
TEST_F(EmailJobsTest, JobsRunOnBackgroundThreads)
{
    SmtpServer server;
    ASSERT_NE(server.port(), 0);
    settings->replace(server_settings(server, QStringLiteral("Site")));
    const EventRecord event = sample_event(QStringLiteral("CALL 911"), QStringLiteral("201"));
    const qint64 id = store(event);

    jobs->start_alert_job(id, event);
    jobs->start_test_job();
    // Drops the fixture's reference while both jobs may still be running. Each thread has to keep
    // alive what it uses, or the results awaited below would not arrive.
    jobs.reset();

    std::vector<UiMessage> queue;
    // Each poll empties the queue, so the messages are gathered across polls. Two are expected,
    // the alert's refresh and the test mail's box, and they are counted by kind because the
    // threads may finish in either order.
    ASSERT_TRUE(testing::wait_until(
        [&] {
            for (UiMessage& message : posted())
                queue.push_back(std::move(message));
            return queue.size() >= 2;
        },
        std::chrono::seconds(30)));
    EXPECT_EQ(status_of(id), QStringLiteral("Sent"));
    EXPECT_EQ(std::count_if(queue.begin(), queue.end(), is_refresh), 1);
    EXPECT_EQ(std::count_if(queue.begin(), queue.end(),
                            [](const UiMessage& m) {
                                return box_text(m, true) == QLatin1String("Test email sent successfully.");
                            }),
              1);
    EXPECT_EQ(server.messages().size(), 2);
}

// A job that waits for a send slot keeps the settings of the moment its call was accepted: replacing them
// meanwhile changes neither its message nor its server.
// A call accepted before the password store first answered is sent with the password the store gives; an
// answer without one leaves the job to fail as it would have.
TEST_F(EmailJobsTest, AJobWithoutAPasswordWaitsForTheStoresFirstAnswer)
{
    SmtpServer server;
    ASSERT_NE(server.port(), 0);
    NotificationSettings without = server_settings(server, QStringLiteral("North"));
    const QString password = without.password;
    ASSERT_FALSE(password.isEmpty());
    // Everything but the password stays usable, so the gate's answer alone decides between Sent
    // and Failed.
    without.password.clear();
    settings->replace(without);

    for (const bool gives : {true, false}) {
        SCOPED_TRACE(gives);
        // A new gate for each round, so that each job meets one that has not answered yet.
        auto gate = std::make_shared<PasswordGate>();
        jobs->set_password_gate(gate);
        const EventRecord event = sample_event(QStringLiteral("CALL 911"), QStringLiteral("201"));
        const qint64 id = store(event);
        // email_event blocks this thread until the gate opens, so the answer has to come from
        // another one. The 200 ms let the job reach the gate first; an earlier answer would not
        // exercise the wait.
        std::thread store_answers([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            gate->open(gives ? password : QString());
        });
        jobs->email_event(id, event);
        // The thread uses this round's locals by reference, and destroying a std::thread that is
        // still joinable ends the program, so it is joined before the round is over.
        store_answers.join();
        EXPECT_EQ(status_of(id), gives ? QStringLiteral("Sent")
                                       : QStringLiteral("Failed: Complete these settings: email app password."));
    }
    EXPECT_EQ(server.messages().size(), 1);
}

// A separate EmailJobs object fills the send slots with jobs stuck in their host lookup. One more
// job is then started with settings for the first server, the settings are replaced with ones for
// the second, and the slots are freed. The mail has to reach the first server under the earlier
// site name.
TEST_F(EmailJobsTest, AQueuedJobKeepsTheSettingsOfItsCall)
{
    SmtpServer first;
    SmtpServer second;
    ASSERT_NE(first.port(), 0);
    ASSERT_NE(second.port(), 0);

    // Every slot taken by a job whose server name the resolver holds until the gate opens.
    struct Gate
    {
        std::mutex mutex;
        std::condition_variable changed;
        bool open = false;
        int waiting = 0;
    };
    // Shared ownership, because the lookups run on job threads that may still use the gate after a
    // failed ASSERT has left the test.
    auto gate = std::make_shared<Gate>();
    const auto open_gate = [gate] {
        std::lock_guard lock(gate->mutex);
        gate->open = true;
        gate->changed.notify_all();
    };
    SmtpOptions held;
    // Takes the place of the resolver and reports an unknown host in the end, so the held jobs
    // fail and deliver nothing to the first server.
    held.host_lookup = [gate](const QString&) {
        std::unique_lock lock(gate->mutex);
        ++gate->waiting;
        // Waiting releases the mutex, which lets the other lookups count themselves and lets
        // open_gate in. The 15-second limit keeps threads from hanging for good if the test ends
        // before the gate opens.
        gate->changed.wait_for(lock, std::chrono::seconds(15), [&] { return gate->open; });
        return HostLookupResult{{}, QStringLiteral("Host not found")};
    };
    NotificationSettings held_settings = server_settings(first, QStringLiteral("Held"));
    // Only the server name changes, because the settings must be complete for a job to get as far
    // as the lookup.
    held_settings.smtp_server = QStringLiteral("mail.held.test");
    // The holders write to the same history but have their own queue and settings, so their
    // failure boxes do not mix with the messages of the job under test.
    const std::shared_ptr<EmailJobs> holders = EmailJobs::create(database, std::make_shared<MessageQueue>(),
                                                                 std::make_shared<SettingsHolder>(held_settings), held);
    std::vector<qint64> held_ids;
    for (int i = 0; i < EmailJobs::MAX_ALERT_JOBS; ++i) {
        const EventRecord event = sample_event(QStringLiteral("CALL 911"), QString::number(300 + i));
        held_ids.push_back(store(event));
        holders->start_alert_job(held_ids.back(), event);
    }
    // Waits until the held jobs are all inside the lookup. A job started sooner could find a free
    // slot and send before the settings are replaced, which would show nothing about queued jobs.
    ASSERT_TRUE(testing::wait_until(
        [&] {
            std::lock_guard lock(gate->mutex);
            return gate->waiting == EmailJobs::MAX_ALERT_JOBS;
        },
        std::chrono::seconds(10)));

    settings->replace(server_settings(first, QStringLiteral("Site At The Call")));
    const EventRecord event = sample_event(QStringLiteral("CALL 911"), QStringLiteral("201"));
    const qint64 id = store(event);
    jobs->start_alert_job(id, event);
    // Replaced after the start and before the gate opens. A job that read its settings only on
    // getting a slot would now go to the second server with the later name.
    settings->replace(server_settings(second, QStringLiteral("Site Saved Later")));
    open_gate();

    ASSERT_TRUE(testing::wait_until([&] { return status_of(id) == QLatin1String("Sent"); }, std::chrono::seconds(30)))
        << status_of(id).toStdString();
    const QList<QByteArray> received = first.messages();
    ASSERT_EQ(received.size(), 1);
    EXPECT_EQ(testing::parse_received_message(received.first()).subject,
              QStringLiteral("911 EMERGENCY CALL ALERT - Site At The Call - Extension 201"));
    EXPECT_TRUE(testing::parse_received_message(received.first()).body.contains(QLatin1String("Site At The Call")));
    EXPECT_TRUE(second.messages().isEmpty());
    // The holders are done with the history file before it goes.
    EXPECT_TRUE(testing::wait_until(
        [&] {
            return std::all_of(held_ids.begin(), held_ids.end(), [&](qint64 held_id) {
                return status_of(held_id).startsWith(QLatin1String("Failed: "));
            });
        },
        std::chrono::seconds(10)));
}

} // namespace
} // namespace olvane
