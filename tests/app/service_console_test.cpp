/*
 * Runs the desktop program against a ConsoleServer in the same process and checks how it behaves
 * as a console: which calls it shows, who records an acknowledgement, and what happens when the
 * service is absent, stops or comes back. The server's hooks work on the fixture's held and acks,
 * so a test sets the service's state by editing held and sees what the desk sent in acks. Calls
 * the desk should find on attaching go into held before start_service() and start_desk(); later
 * ones are pushed with announce(). Neither side advances by itself: spin_until() handles the
 * events that carry messages between them.
 */
#include "app/application.h"

#include "alerting/alert_tracker.h"
#include "base/diagnostic_log.h"
#include "console/console_server.h"
#include "history/alert_acknowledgements.h"
#include "history/history_database.h"
#include "notify/settings_store.h"
#include "tests/support/temp_folder.h"
#include "tests/ui/recording_dialogs.h"
#include "ui/alert_window.h"
#include "ui/main_window.h"
#include "ui/message_pump.h"
#include "ui/monitor_tab.h"
#include "ui/service_console.h"

#include <QApplication>
#include <QCursor>
#include <QElapsedTimer>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QThread>
#include <QUdpSocket>

#include <gtest/gtest.h>

#include <memory>

#ifndef _WIN32
#include "tests/support/console_peer.h"
#include "tests/support/other_user.h"

#include <sys/stat.h>
#include <unistd.h>
#endif

namespace olvane {
namespace {

// The key names the call between service and console, and an acknowledgement carries it; the id is
// the event's number in the history and is what the alert tracker is asked for. Tests give them
// different values, such as key 1 with id 41, so that mixing them up fails.
ConsoleCall service_call(qint64 key, qint64 id, const QString& location)
{
    ConsoleCall call;
    call.key = key;
    call.event_id = id;
    call.event.received_at = QStringLiteral("2027-01-05 01:30:00 AM");
    call.event.source_ip = QStringLiteral("10.0.0.5 (UDP)");
    call.event.dialed = QStringLiteral("911");
    call.event.user_name = QStringLiteral("Reception");
    call.event.user_extension = QStringLiteral("201");
    call.event.location = location;
    call.event.id = id;
    call.arrived_ms = QDateTime::currentMSecsSinceEpoch();
    return call;
}

// The desktop program beside a stand-in service that holds calls and records each acknowledgement it is
// given, as the service does, and tells every console.
class ServiceConsoleFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
#ifdef _WIN32
        GTEST_SKIP() << "the named pipe's client check is not built yet: every console is refused";
#endif
        QCursor::setPos(0, 0);
        paths = AppPaths::in_folder(folder.file(QStringLiteral("desk")));
        QDir().mkpath(paths.app_data_dir);
        ASSERT_TRUE(DiagnosticLog::instance().reconfigure(paths.log_file));
        socket = folder.file(QStringLiteral("console.socket"));
        service_history = folder.file(QStringLiteral("Olvane_History.db"));
        // Constructed for its effect on the file; the object itself is not used. A later test
        // looks in this history for an acknowledgement.
        HistoryDatabase made(service_history);
        (void)made;
    }

    // The desk is closed and destroyed here, while a running server still exists, since members
    // such as server are destroyed only after TearDown(). Deferred deletions are flushed by hand
    // because no event loop runs any more.
    void TearDown() override
    {
        if (app)
            app->close();
        app.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    // Takes socket and started_ms as they are at the moment of the call, so a test changes them
    // first. It can be called again after server.reset() to play a restart; held and acks carry
    // over from one server to the next.
    void start_service()
    {
        ConsoleServerOptions options;
        options.socket_name = socket;
        options.operators_group = QStringLiteral("root");
        options.started_ms = started_ms;
        options.history_file = service_history;
        ConsoleServerHooks hooks;
        // Returns a copy of held as it is when the server asks, so edits made after
        // start_service() count for a console that attaches later.
        hooks.snapshot = [this] { return held; };
        // Notes the key, drops the call so that a later snapshot no longer offers it, and then
        // tells the consoles, including the one that sent the acknowledgement. A key that is not
        // in held removes nothing, which is the case for calls that were only announced.
        hooks.acknowledge = [this](qint64 key, const QString& user, const QString& how) {
            acks.push_back(key);
            std::erase_if(held, [key](const ConsoleCall& call) { return call.key == key; });
            server->acknowledged(ConsoleAck{key, std::nullopt, QDateTime::currentMSecsSinceEpoch(), user, how});
        };
        // The acknowledge hook looks up the server member when it runs, not when it is made, so
        // the hooks can be built before the server exists.
        server = std::make_unique<ConsoleServer>(options, hooks);
        ASSERT_TRUE(server->listen());
    }

    // Whether the desk becomes a console or listens by itself is settled while the application is
    // constructed; tests read service_console() straight afterwards. A service that should be
    // found must therefore be listening before this call.
    void start_desk()
    {
        ApplicationOptions options;
        options.paths = paths;
        // Matters when the desk listens by itself: port 0 lets the system choose a free one.
        options.port = 0;
        options.dialogs = &dialogs;
        options.alerting.ring = [this] { ++rings; };
        options.ring_trouble = [this] { ++trouble_rings; };
        options.console_socket = socket;
        window = new MainWindow();
        app = std::make_unique<OlvaneApplication>(window, options);
    }

    // Needs start_desk() to have run, since it drains the application's pump. With a condition
    // that is never true it serves as a fixed wait: messages keep flowing for the given time, and
    // the false it returns is ignored.
    bool spin_until(const std::function<bool()>& condition, int timeout_ms)
    {
        QElapsedTimer clock;
        clock.start();
        while (!condition()) {
            if (clock.elapsed() >= timeout_ms)
                return false;
            app->pump().drain();
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            QThread::msleep(1);
        }
        return true;
    }

    // The red window of the missing service, when it is shown.
    ServiceDownWindow* down_window() const
    {
        // A desk that listens by itself has no console, and a console may have no window or a
        // hidden one; each of these gives null, so null means "not red".
        ServiceConsole* console = app->service_console();
        ServiceDownWindow* window = console ? console->down_window() : nullptr;
        return window && window->isVisible() ? window : nullptr;
    }

    int open_alerts() const
    {
        return int(app->alert_windows().open_windows().size());
    }

    testing::TempFolder folder;
    AppPaths paths;
    QString socket;
    QString service_history;
    // A minute in the past, so the start time shown in diagnostics cannot be mistaken for the
    // moment the desk itself started.
    qint64 started_ms = QDateTime::currentMSecsSinceEpoch() - 60'000;
    // What the service still holds unacknowledged. Tests fill it, the snapshot hook copies it and
    // the acknowledge hook removes from it.
    std::vector<ConsoleCall> held;
    std::vector<qint64> acks;
    // Declared after held and acks, which its hooks use, so it is destroyed before them.
    std::unique_ptr<ConsoleServer> server;
    testing::RecordingDialogs dialogs;
    int rings = 0;
    int trouble_rings = 0;
    MainWindow* window = nullptr;
    std::unique_ptr<OlvaneApplication> app;
};

// Follows one desk from attaching, through a call that comes in later and a change of listener
// state, to the diagnostics text.
TEST_F(ServiceConsoleFixture, WithTheServiceThereTheDeskListensOnNoPortAndShowsItsCalls)
{
    held = {service_call(1, 41, QStringLiteral("Lobby")), service_call(3, 40, QStringLiteral("Attic"))};
    held[1].earlier_run = true;
    start_service();
    start_desk();
    ASSERT_NE(app->service_console(), nullptr);
    // A null listener means that the desk opened no port of its own beside the service's.
    EXPECT_EQ(app->listener_shared(), nullptr);
    // The calls the service still held came first, with their windows; the one its earlier run left is marked.
    EXPECT_EQ(app->alert_tracker().unacknowledged_count(), 2);
    // Nothing has been spun yet, so the held calls must have been shown by the time the
    // application's constructor returned.
    ASSERT_EQ(open_alerts(), 2);
    int marked = 0;
    for (AlertWindow* alert : app->alert_windows().open_windows())
        marked += alert->marked_earlier_run() ? 1 : 0;
    EXPECT_EQ(marked, 1);

    // Key 2 arrives while 1 and 3 are open, so the two windows become three.
    server->announce(service_call(2, 42, QStringLiteral("Kitchen")));
    EXPECT_TRUE(spin_until([&] { return open_alerts() == 3; }, 1000));
    // A lower bound, so further rings do not fail the test.
    EXPECT_GE(rings, 2);
    EXPECT_TRUE(app->alert_tracker().holds_event(42));
    const QString log = QString::fromUtf8(testing::read_file(paths.log_file));
    EXPECT_TRUE(log.contains(QStringLiteral("started as a console of the Olvane service at ") + socket))
        << log.toStdString();

    // The service's listeners are what the status line shows.
    server->status(ConsoleStatus{QStringLiteral("ready"), QStringLiteral("failed"), {}, QStringLiteral("in use")});
    // Both states travel in one status message, so once the TCP state has changed the UDP state
    // can be read without another wait.
    EXPECT_TRUE(spin_until([&] { return app->listener_states().tcp == ListenerState::failed; }, 1000));
    EXPECT_EQ(app->listener_states().udp, ListenerState::ready);

    // The window is looked up by name under the main window after the click.
    app->monitor_tab()->diagnostics_button()->click();
    auto* diagnostics = window->findChild<QWidget*>(QStringLiteral("diagnostics_window"), Qt::FindDirectChildrenOnly);
    ASSERT_NE(diagnostics, nullptr);
    const QString text = diagnostics->findChild<QPlainTextEdit*>(QStringLiteral("diagnostics_text"))->toPlainText();
    const QStringList lines = text.split(QLatin1Char('\n'));
    ASSERT_GT(lines.size(), 15);
    // The service's line must be the very last: a closing newline in the text would leave an empty
    // last element after the split. The time is the service's started_ms, sent over the socket and
    // formatted in local time.
    EXPECT_EQ(lines.back(),
              QStringLiteral("Service: running since ") +
                  QDateTime::fromMSecsSinceEpoch(started_ms).toString(QStringLiteral("yyyy-MM-dd hh:mm:ss AP")));
}

// Diagnostics counts what the service discarded, not this desk, which hears nothing itself.
TEST_F(ServiceConsoleFixture, DiagnosticsShowsTheServicesDiscardedCount)
{
    start_service();
    start_desk();
    ASSERT_NE(app->service_console(), nullptr);
    server->status(ConsoleStatus{QStringLiteral("ready"), QStringLiteral("ready"), {}, {}, 12345});
    // The count has to reach the console before diagnostics is opened, as the text is read once,
    // right after the click.
    ASSERT_TRUE(spin_until([&] { return app->service_console()->discarded_messages() == 12345; }, 1000));
    app->monitor_tab()->diagnostics_button()->click();
    auto* diagnostics = window->findChild<QWidget*>(QStringLiteral("diagnostics_window"), Qt::FindDirectChildrenOnly);
    ASSERT_NE(diagnostics, nullptr);
    const QString text = diagnostics->findChild<QPlainTextEdit*>(QStringLiteral("diagnostics_text"))->toPlainText();
    // Checks the grouping of digits too: 12345 is shown as 12,345.
    EXPECT_TRUE(text.contains(QStringLiteral("Routine messages discarded: 12,345\n"))) << text.toStdString();
}

// The service goes on listening after a console closes: the question says so, with the count of open calls.
TEST_F(ServiceConsoleFixture, CloseAsksWithTheConsolesOwnText)
{
    // Written before start_desk(), so the application finds the close question turned on when it
    // starts.
    NotificationSettings settings;
    settings.alerting.confirm_close = true;
    write_settings_file(paths.settings_file, settings);
    held = {service_call(1, 41, QStringLiteral("Lobby"))};
    start_service();
    start_desk();
    ASSERT_NE(app->service_console(), nullptr);
    window->show();
    // The first answer refuses, so the desk must still be running after close(); the second one,
    // given below, agrees and ends it.
    dialogs.question_answers = {false};
    window->close();
    EXPECT_TRUE(app->running());
    ASSERT_EQ(dialogs.boxes.size(), 1u);
    // The one call in held gives the singular wording, "1 emergency call is".
    EXPECT_EQ(dialogs.boxes[0].text, QStringLiteral("1 emergency call is not acknowledged. Closing this window stops "
                                                    "showing 911 calls on this desk; the Olvane service goes on "
                                                    "listening."));
    dialogs.question_answers = {true};
    window->close();
    EXPECT_FALSE(app->running());
    EXPECT_TRUE(acks.empty()) << "closing a console acknowledges nothing";
}

// Covers both directions: an acknowledgement made on this desk reaches the service exactly once,
// and one made elsewhere closes the window here without being sent on.
TEST_F(ServiceConsoleFixture, AnAcknowledgementHereIsTheServicesToRecordAndOneThereClosesTheCallHere)
{
    // Recording is switched on for the desk on purpose. The acknowledge hook writes nothing to the
    // history, so a record found there later could only have come from the desk, and the setting
    // could not explain its absence.
    NotificationSettings settings;
    settings.alerting.record_acknowledgements = true;
    write_settings_file(paths.settings_file, settings);
    start_service();
    start_desk();
    ASSERT_NE(app->service_console(), nullptr);
    server->announce(service_call(1, 51, QStringLiteral("Lobby")));
    server->announce(service_call(2, 52, QStringLiteral("Kitchen")));
    ASSERT_TRUE(spin_until([&] { return open_alerts() == 2; }, 1000));

    // The window is found by the location on its labels, so the test does not depend on the order
    // in which windows are listed.
    AlertWindow* lobby = nullptr;
    for (AlertWindow* alert : app->alert_windows().open_windows())
        for (QLabel* label : alert->findChildren<QLabel*>())
            if (label->text().contains(QStringLiteral("Lobby")))
                lobby = alert;
    ASSERT_NE(lobby, nullptr);
    lobby->set_press_guard_ms(0);
    lobby->findChild<QPushButton*>(QStringLiteral("acknowledge_button"))->click();
    EXPECT_TRUE(spin_until([&] { return acks.size() == 1; }, 1000));
    // The server announces the acknowledgement back to this desk as well. The extra 200 ms would
    // let a second one, sent in answer to that, show up in acks.
    spin_until([] { return false; }, 200);
    EXPECT_EQ(acks, std::vector<qint64>{1});
    EXPECT_FALSE(app->alert_tracker().holds_event(51));
    // Neither the desk's history nor the service's got a record from here.
    EXPECT_FALSE(fetch_acknowledgement(service_history, 51, 100).has_value());

    // Acknowledged in another console: closed here, and not sent back.
    server->acknowledged(ConsoleAck{2, 52, 1, QStringLiteral("other"), QStringLiteral("button")});
    EXPECT_TRUE(spin_until([&] { return open_alerts() == 0; }, 1000));
    EXPECT_EQ(app->alert_tracker().unacknowledged_count(), 0);
    // An acknowledgement wrongly returned for the other console's message would arrive in this
    // time and make acks {1, 2}.
    spin_until([] { return false; }, 200);
    EXPECT_EQ(acks, std::vector<qint64>{1});
}

// Plays an outage with a call open. The desk must keep that call usable, remember an
// acknowledgement made meanwhile, and settle it with the service when the connection is back.
TEST_F(ServiceConsoleFixture, AServiceThatStopsTurnsTheDeskRedUntilItIsBack)
{
    start_service();
    start_desk();
    ASSERT_NE(app->service_console(), nullptr);
    EXPECT_EQ(down_window(), nullptr);
    server->announce(service_call(1, 61, QStringLiteral("Lobby")));
    ASSERT_TRUE(spin_until([&] { return open_alerts() == 1; }, 1000));
    // Filled only now, after the window has come from the announcement; it is what the restarted
    // service will offer in its snapshot.
    held = {service_call(1, 61, QStringLiteral("Lobby"))};

    // Destroying the server is the outage: the desk loses its connection and nothing answers on
    // the socket.
    server.reset();
    ASSERT_TRUE(spin_until([&] { return down_window() != nullptr; }, 2000));
    ServiceDownWindow* red = down_window();
    EXPECT_EQ(red->message_label()->text(),
              QStringLiteral("The Olvane service is not running: 911 calls are not being received"));
    EXPECT_TRUE(red->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    // One outage so far, one trouble ring.
    EXPECT_EQ(trouble_rings, 1);
    EXPECT_TRUE(app->service_console()->diagnostics_line().startsWith(QStringLiteral("Service: not running")));
    // The call is still there to acknowledge, and acknowledged now, it is told to the service once it is back.
    ASSERT_EQ(open_alerts(), 1);
    AlertWindow* lobby = app->alert_windows().open_windows().front();
    lobby->set_press_guard_ms(0);
    lobby->findChild<QPushButton*>(QStringLiteral("acknowledge_button"))->click();
    // Checked without spinning: the window closes at once although there is no service to tell.
    EXPECT_EQ(open_alerts(), 0);

    // Back, after a restart, still holding that call and one more: the first is acknowledged, the other shown.
    started_ms += 1000;
    // The snapshot now has keys 1 and 2. The desk already acknowledged key 1 during the outage, so
    // it sends that and leaves only key 2, event 62, open.
    held.push_back(service_call(2, 62, QStringLiteral("Garage")));
    start_service();
    // Both parts are required together, since the red window could go before the calls have been
    // sorted out.
    EXPECT_TRUE(spin_until([&] { return down_window() == nullptr && open_alerts() == 1; }, 2500));
    EXPECT_TRUE(spin_until([&] { return acks.size() == 1; }, 1000));
    EXPECT_EQ(acks, std::vector<qint64>{1});
    EXPECT_EQ(app->alert_tracker().unacknowledged_count(), 1);
    EXPECT_TRUE(app->alert_tracker().holds_event(62));
}

// The counterpart of the tests above: with nobody to attach to, the desk must receive calls itself
// instead of turning into a console without a service.
TEST_F(ServiceConsoleFixture, ASocketNobodyAnswersOnLeavesTheDeskListeningItself)
{
    // A file left where the service's socket would be, with no service behind it.
    testing::write_file(socket, "stale");
    start_desk();
    EXPECT_EQ(app->service_console(), nullptr);
    ASSERT_NE(app->listener_shared(), nullptr);
    EXPECT_TRUE(spin_until([&] { return app->listener_states().udp == ListenerState::ready; }, 5000));
}

#ifndef _WIN32
// Another account got to the channel first: the desk believes none of its calls, does not take the service's
// place on the port either, and stays red until the service itself answers there.
TEST_F(ServiceConsoleFixture, AChannelHeldByAnotherAccountLeavesTheDeskRedAndDeaf)
{
    // Root is needed both to give a folder to another account and to run the helper under it.
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run a server as another user";
    // The helper runs as nobody and has to pass through the temporary folder to reach its own copy
    // and the socket's folder.
    ASSERT_EQ(::chmod(QFile::encodeName(folder.path()).constData(), 0755), 0);
    QString why;
    // The helper is copied to where nobody can run it. An empty result means that this cannot be
    // done here, and the reason becomes the skip message.
    const std::optional<QString> helper =
        testing::copy_for_nobody(QStringLiteral(OLVANE_CONSOLE_PEER_HELPER), folder.file(QStringLiteral("bin")), &why);
    if (!helper)
        GTEST_SKIP() << why.toStdString();
    const QString run = folder.file(QStringLiteral("run"));
    ASSERT_EQ(::mkdir(QFile::encodeName(run).constData(), 0755), 0);
    // The folder must belong to nobody for the helper to create its socket there; a group of -1
    // leaves the group unchanged.
    ASSERT_EQ(::chown(QFile::encodeName(run).constData(), testing::NOBODY, static_cast<gid_t>(-1)), 0);
    // Changed before the helper, the desk and the later service start, so that they meet at the
    // same path.
    socket = run + QStringLiteral("/console.socket");
    auto impostor =
        std::make_unique<testing::ConsolePeer>(*helper, QStringList{QStringLiteral("--serve"), socket}, true);
    // The desk must find something answering on the socket when it starts; with nobody there it
    // would listen by itself, as in the test before.
    ASSERT_TRUE(impostor->line(QStringLiteral("listening"), 5000));

    start_desk();
    // Unlike a stale file, a channel that somebody answers on makes the desk a console, though it
    // has not attached: it has no listener and is red at once, before anything is spun.
    ASSERT_NE(app->service_console(), nullptr);
    EXPECT_EQ(app->listener_shared(), nullptr);
    ASSERT_NE(down_window(), nullptr);
    EXPECT_EQ(trouble_rings, 1);
    // The impostor's call is not shown.
    spin_until([] { return false; }, 300);
    EXPECT_EQ(open_alerts(), 0);
    EXPECT_EQ(app->alert_tracker().unacknowledged_count(), 0);
    const QString log = QString::fromUtf8(testing::read_file(paths.log_file));
    // Here "nobody" is the name of the account that runs the helper. The count of one also shows
    // that the line is not repeated during the 300 ms above.
    EXPECT_EQ(log.count(QStringLiteral("is served by nobody, not by the Olvane service")), 1) << log.toStdString();

    // The service comes: attached, the red window goes and its call shows.
    impostor.reset();
    held = {service_call(1, 71, QStringLiteral("Lobby"))};
    // Listens on the path the helper used. The desk is not restarted: it has to find the new
    // server by itself and accept it.
    start_service();
    EXPECT_TRUE(spin_until([&] { return down_window() == nullptr && open_alerts() == 1; }, 2500));
    EXPECT_TRUE(app->alert_tracker().holds_event(71));
}
#endif

} // namespace
} // namespace olvane
