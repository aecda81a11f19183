// The service's composition root in this process: real listeners on loopback, a real history file.

#include "base/paths.h"
#include "history/alert_acknowledgements.h"
#include "history/history_database.h"
#include "history/unacknowledged_calls.h"
#include "notify/notification_settings.h"
#include "notify/settings_store.h"
#include "platform/service_secret.h"
#include "service/olvane_service.h"
#include "tests/support/mail_settings.h"
#include "tests/support/smtp_server.h"
#include "tests/support/syslog_sender.h"
#include "tests/support/temp_folder.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonObject>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>

namespace olvane {
namespace {

// Runs this thread's event loop until the condition holds, and says whether it did. The service
// lives on this thread, so a plain sleep would stall its sockets, timers and signals. The
// condition is tested first: one that already holds returns without handling any event.
bool pump_until(const std::function<bool()>& condition, int timeout_ms = 10'000)
{
    QElapsedTimer waited;
    waited.start();
    while (!condition()) {
        if (waited.elapsed() > timeout_ms)
            return false;
        // Handles what is pending for at most about 20 ms and does not wait for more, so the
        // condition is looked at again often.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

// The room is the only part that differs between calls, so a location or a mail text shows which
// call it came from.
QByteArray record(int room)
{
    return "Emergency call blocked! Location:\"Room " + QByteArray::number(room) +
           "\" Dialled:911 Usr:201:\"Caller\" Extn:201:12:TDM:M1P2";
}

// Runs one service over a temporary folder that outlives it. A test can drop the service and call
// start again, and the second run then finds the history and settings of the first. Each test
// calls start itself, after preparing whatever has to be on disk beforehand.
class ServiceFixture : public ::testing::Test
{
protected:
    // Takes the settings by value: the password is cleared in this copy only, so a test can pass
    // the same settings to a second start.
    void start(NotificationSettings settings = {})
    {
        // The password goes where the service keeps it, never into the settings file.
        std::string error;
        // Written while the settings still hold the password, because the next step clears it
        // before the settings file is made.
        ASSERT_TRUE(
            platform::write_service_secret(folder.path().toStdString(), settings.password.toStdString(), error));
        settings.password.clear();
        write_settings_file(paths.settings_file, settings);
        ServiceOptions options;
        options.paths = paths;
        // Port 0 lets the system pick free ports, so runs side by side do not collide; the real
        // numbers are asked of the service afterwards.
        options.port = 0;
        // Alerting reads its time from clock_ms, which moves only when a test adds to it, so no
        // escalation falls due merely because the machine is slow.
        options.alerting.monotonic_ms = [this] { return clock_ms.load(); };
        service = std::make_unique<OlvaneService>(options);
        // Nothing may be sent before both listeners are bound, since a datagram to a port nobody
        // holds is lost.
        ASSERT_TRUE(pump_until([&] { return service->udp_port() != 0 && service->tcp_port() != 0; }));
    }
    void TearDown() override
    {
        // There is no service when a test was skipped before start.
        if (service)
            service->close();
    }

    // The order of these members matters. paths is built from folder, so folder comes first;
    // service comes last and is therefore destroyed first, while the clock its options refer to
    // and the folder with its files still exist.
    testing::TempFolder folder;
    AppPaths paths = AppPaths::in_folder(folder.path());
    std::atomic<qint64> clock_ms{1'000'000};
    std::unique_ptr<OlvaneService> service;
};

TEST_F(ServiceFixture, AnnouncedCallsAreHeldInArrivalOrderUntilEachIsAcknowledgedOnce)
{
    NotificationSettings settings;
    settings.alerting.record_acknowledgements = true;
    settings.alerting.record_ack_details = true;
    // The table is made before the service opens the history, so it is there for the first
    // acknowledgement.
    create_acknowledgement_table(paths.database_file, true);
    start(settings);
    // The spies are connected before anything is sent, so no signal can be missed.
    QSignalSpy announced(service.get(), &OlvaneService::call_announced);
    QSignalSpy acknowledged(service.get(), &OlvaneService::call_acknowledged);
    for (int room = 1; room <= 3; ++room)
        ASSERT_TRUE(testing::send_udp(service->udp_port(), record(room)));
    ASSERT_TRUE(pump_until([&] { return announced.count() == 3; }));
    // A copy taken now, which the acknowledgements below do not change; later checks ask the
    // service again.
    const std::vector<ServiceCall> calls = service->unacknowledged_calls();
    ASSERT_EQ(calls.size(), 3u);
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(calls[k].event.location, QStringLiteral("Room %1").arg(k + 1));
        // The history is new, so its rows count from 1, and so do the service's own ids: calls[0]
        // is Room 1 with row 1 and id 1.
        EXPECT_EQ(calls[k].event_id, std::optional<qint64>(k + 1));
        EXPECT_EQ(calls[k].id, k + 1);
        EXPECT_FALSE(calls[k].test);
    }

    // The middle call is taken on purpose: 1 and 3 remain, which shows that the others keep their
    // order.
    EXPECT_TRUE(service->acknowledge(2, QStringLiteral("desk1"), QString::fromLatin1(ENDED_BY_BUTTON)));
    // A second console's press on the same call, or a stale one, changes nothing.
    EXPECT_FALSE(service->acknowledge(2, QStringLiteral("desk2"), QString::fromLatin1(ENDED_BY_LIST)));
    // Only ids 1 to 3 were given out, so 99 belongs to no call.
    EXPECT_FALSE(service->acknowledge(99, QStringLiteral("desk2"), QString::fromLatin1(ENDED_BY_LIST)));
    ASSERT_EQ(acknowledged.count(), 1);
    // The first index is the emission, the second its argument. The three attempts above must have
    // led to this one signal.
    const auto told = acknowledged.at(0).at(0).value<ServiceAcknowledgement>();
    EXPECT_EQ(told.id, 2);
    EXPECT_EQ(told.user, QStringLiteral("desk1"));
    EXPECT_EQ(service->unacknowledged_count(), 2);
    EXPECT_EQ(service->unacknowledged_calls()[1].id, 3);

    std::optional<Acknowledgement> stored;
    // The row may be written after acknowledge has returned, so it is polled for while events keep
    // running.
    ASSERT_TRUE(pump_until([&] {
        stored = fetch_acknowledgement_record(paths.database_file, 2);
        return stored.has_value();
    }));
    EXPECT_EQ(stored->details, (AcknowledgementDetails{QStringLiteral("desk1"), QString::fromLatin1(ENDED_BY_BUTTON)}));
    // Call 1 is still open, so the write for call 2 must not have touched it.
    EXPECT_FALSE(fetch_acknowledgement(paths.database_file, 1).has_value());
}

TEST_F(ServiceFixture, AConsoleGetsTheStartOfALongRawMessageAndTheHistoryKeepsItWhole)
{
    start();
    QSignalSpy announced(service.get(), &OlvaneService::call_announced);
    // The record is followed by 6001 more bytes. That is beyond what a console is given, yet well
    // within one UDP datagram.
    const QByteArray payload = record(7) + " " + QByteArray(6000, 'x');
    ASSERT_TRUE(testing::send_udp(service->udp_port(), payload));
    ASSERT_TRUE(pump_until([&] { return announced.count() == 1; }));
    const ServiceCall call = service->unacknowledged_calls().at(0);
    EXPECT_TRUE(call.raw_cut);
    EXPECT_EQ(call.event.raw_message.size(), ServiceCall::RAW_CHARACTERS);
    const QString stored = service->database()->fetch_one(1)->text(QStringLiteral("raw_message"));
    EXPECT_GT(stored.size(), 6000);
    // The console's text must be the beginning of the stored one, not a shortened or reworded form
    // of it.
    EXPECT_TRUE(stored.startsWith(call.event.raw_message));
}

TEST_F(ServiceFixture, WithoutTheRecordingOptionAnAcknowledgementLeavesTheHistoryAlone)
{
    start();
    QSignalSpy announced(service.get(), &OlvaneService::call_announced);
    // The prefix marks the call as a test, but it is announced and held like a real one and has to
    // be acknowledged too.
    ASSERT_TRUE(testing::send_udp(service->udp_port(), "TEST ONLY - " + record(5)));
    ASSERT_TRUE(pump_until([&] { return announced.count() == 1; }));
    EXPECT_TRUE(service->unacknowledged_calls().at(0).test);
    // True means the call was open and is now closed; it does not say that anything was written.
    EXPECT_TRUE(service->acknowledge(1, QStringLiteral("desk1"), QString::fromLatin1(ENDED_BY_BUTTON)));
    EXPECT_EQ(service->unacknowledged_count(), 0);
    EXPECT_FALSE(fetch_acknowledgement(paths.database_file, 1).has_value());
}

// With nobody at a console the service still escalates a call left waiting; an acknowledgement from a console
// ends its escalation.
TEST_F(ServiceFixture, ACallLeftWaitingIsEscalatedAndAnAcknowledgedOneIsNot)
{
    testing::SmtpServer server;
    ASSERT_NE(server.port(), 0);
    NotificationSettings settings = testing::sending_to(server);
    settings.alerting.escalation_email = true;
    // One minute is the shortest whole step and equals 60000 ms on the fixture's clock.
    settings.alerting.escalation_minutes = 1;
    settings.alerting.escalation_recipients = QStringLiteral("chief@site.test");
    start(settings);
    QSignalSpy announced(service.get(), &OlvaneService::call_announced);
    ASSERT_TRUE(testing::send_udp(service->udp_port(), record(1)));
    // Each call is awaited before the next is sent, which makes Room 1 surely id 1, the one
    // acknowledged below.
    ASSERT_TRUE(pump_until([&] { return announced.count() == 1; }));
    ASSERT_TRUE(testing::send_udp(service->udp_port(), record(2)));
    ASSERT_TRUE(pump_until([&] { return announced.count() == 2; }));
    ASSERT_TRUE(service->acknowledge(1, QStringLiteral("desk1"), QString::fromLatin1(ENDED_BY_BUTTON)));
    // Takes the clock from 1000000 to 1061000, one second past the limit for both calls. Only the
    // acknowledgement can then explain why Room 1 is not in the mail.
    clock_ms += 61'000;
    // Checks for due calls at once, without waiting for the service's own timer.
    service->alert_tracker().tick();
    ASSERT_TRUE(pump_until([&] { return server.messages().size() >= 1; }, 20'000));
    // Long enough for a second escalation to have come too.
    EXPECT_FALSE(pump_until([&] { return server.messages().size() >= 2; }, 1500));
    ASSERT_EQ(server.messages().size(), 1);
    const testing::ReceivedMessage mail = testing::parse_received_message(server.messages().at(0));
    EXPECT_TRUE(mail.body.contains(QStringLiteral("Room 2"))) << mail.body.toStdString();
    EXPECT_FALSE(mail.body.contains(QStringLiteral("Room 1"))) << mail.body.toStdString();
    // The recipient is read from the SMTP envelope, which decides where the mail goes, and must be
    // the escalation address.
    EXPECT_EQ(server.sessions().at(0).toObject().value(QStringLiteral("rcpt_tos")).toArray().at(0).toString(),
              QStringLiteral("chief@site.test"));
}

// A restart keeps what nobody acknowledged: the next run follows those calls again, marked as an earlier
// run's, for the consoles that attach to it.
TEST_F(ServiceFixture, CallsLeftUnacknowledgedAreFollowedAgainAfterARestart)
{
    NotificationSettings settings;
    settings.alerting.record_acknowledgements = true;
    settings.alerting.reopen_alerts = true;
    {
        // Opening the history once creates the file; the block closes it again before the helpers
        // below and the service use it.
        HistoryDatabase made(paths.database_file);
    }
    create_acknowledgement_table(paths.database_file);
    // Set while the history is empty, so all three calls below come after the mark and count for
    // reopening.
    mark_reopen_start(paths.database_file, true);
    start(settings);
    QSignalSpy announced(service.get(), &OlvaneService::call_announced);
    for (int room = 1; room <= 3; ++room)
        ASSERT_TRUE(testing::send_udp(service->udp_port(), record(room)));
    ASSERT_TRUE(pump_until([&] { return announced.count() == 3; }));
    ASSERT_TRUE(service->acknowledge(2, QStringLiteral("desk1"), QString::fromLatin1(ENDED_BY_LIST)));
    // The restart goes by what is on disk. Stopping before this row is written could bring call 2
    // back as open.
    ASSERT_TRUE(pump_until([&] { return fetch_acknowledgement(paths.database_file, 2).has_value(); }));
    service->shutdown_requested();
    // The old service must be gone before start is called again: start builds the new one before
    // it replaces the pointer, and two would then share the same files.
    service.reset();

    start(settings);
    // Calls of an earlier run may be picked up after the listeners are ready, so the count is
    // waited for.
    ASSERT_TRUE(pump_until([&] { return service->unacknowledged_count() == 2; }));
    const std::vector<ServiceCall> calls = service->unacknowledged_calls();
    // The ids are carried over from the first run, with a gap where call 2 was acknowledged, so a
    // console can go on using them.
    EXPECT_EQ(calls[0].id, 1);
    EXPECT_EQ(calls[1].id, 3);
    EXPECT_TRUE(calls[0].earlier_run && calls[1].earlier_run);
    EXPECT_EQ(calls[1].event.location, QStringLiteral("Room 3"));
    // Acknowledged now, it is recorded as any other.
    EXPECT_TRUE(service->acknowledge(3, QStringLiteral("desk2"), QString::fromLatin1(ENDED_BY_BUTTON)));
    EXPECT_TRUE(pump_until([&] { return fetch_acknowledgement(paths.database_file, 3).has_value(); }));
}

TEST_F(ServiceFixture, SettingsAppliedAreSavedWithoutTheirPasswordWhichGoesToTheServicesOwnFile)
{
#ifdef _WIN32
    GTEST_SKIP() << "the service's password store on Windows comes with the Windows service";
#endif
    start();
    // A copy to edit; the service's own settings change only through apply_settings.
    NotificationSettings next = *service->settings();
    next.customer_name = QStringLiteral("Harbor Clinic");
    next.password = QStringLiteral("ignored: the password comes apart");
    QString error;
    ASSERT_TRUE(service->apply_settings(next, QStringLiteral("N3w-Pass"), error)) << error.toStdString();
    EXPECT_EQ(service->settings()->customer_name, QStringLiteral("Harbor Clinic"));
    EXPECT_EQ(service->settings()->password, QStringLiteral("N3w-Pass"));
    const QByteArray file = testing::read_file(paths.settings_file);
    EXPECT_TRUE(file.contains("Harbor Clinic"));
    EXPECT_FALSE(file.contains("N3w-Pass"));
    EXPECT_FALSE(file.contains("ignored"));
    // The file holds the password and nothing else, not even a line end.
    EXPECT_EQ(testing::read_file(folder.file(QStringLiteral("smtp-password"))), "N3w-Pass");
    // Without a new one the kept password stays.
    next.customer_name = QStringLiteral("Harbor");
    // nullopt means no change. next still carries the "ignored" text, so this also shows that the
    // password inside the settings is not taken up.
    ASSERT_TRUE(service->apply_settings(next, std::nullopt, error));
    EXPECT_EQ(service->settings()->password, QStringLiteral("N3w-Pass"));
    EXPECT_EQ(load_settings(paths.settings_file).customer_name, QStringLiteral("Harbor"));

    // Turned on from a console, acknowledgements are kept and reopening counts from the next call.
    next.alerting.record_acknowledgements = true;
    next.alerting.reopen_alerts = true;
    ASSERT_TRUE(service->apply_settings(next, std::nullopt, error));
    // The mark may be written after apply_settings returns, so it is polled for.
    EXPECT_TRUE(pump_until([&] { return fetch_reopen_start(paths.database_file).has_value(); }));
    // This test never made the acknowledgement table itself, so the call can succeed only if
    // applying the settings created it.
    EXPECT_NO_THROW(record_acknowledgement(paths.database_file, 1, QStringLiteral("now")));
    next.alerting.reopen_alerts = false;
    ASSERT_TRUE(service->apply_settings(next, std::nullopt, error));
    // Turning reopening off removes the mark, so turning it on later starts afresh and does not
    // reach back to old calls.
    EXPECT_TRUE(pump_until([&] { return !fetch_reopen_start(paths.database_file).has_value(); }));
}

} // namespace
} // namespace olvane
