/*
 * Checks how the message pump takes queued messages and turns them into status text, dialog boxes,
 * monitor entries, history refreshes and alerts. The fixture is itself the pump's screen: it
 * passes statuses and events on to a real monitor page and writes its calls into one list, so a
 * test can compare the exact order. Most tests set a failure switch if they need one, post
 * messages, call drain() once and then look at the list, the boxes or the log. One test uses real
 * Qt boxes instead of recorded ones, and the last two go through process_messages() and the timer
 * chain.
 */
#include "ui/message_pump.h"

#include "base/diagnostic_log.h"
#include "base/message_queue.h"
#include "history/history_database.h"
#include "notify/notification_settings.h"
#include "tests/support/temp_folder.h"
#include "tests/ui/recording_dialogs.h"
#include "ui/dialogs.h"
#include "ui/monitor_tab.h"
#include "ui/style.h"

#include <QCoreApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <vector>

namespace olvane {
namespace {

using testing::RecordingDialogs;
using Kind = RecordingDialogs::Kind;

// A pump wired to a real monitor page; the history refresh and the alert only record what they were given.
class PumpFixture : public ::testing::Test, public MessagePump::Screen
{
protected:
    // The page and the pump refer to each other. The page comes first and reaches the pump through
    // a lambda that looks up the member when called, so that lambda must not run before the pump
    // has been created. The status texts expected below name port 514 although the port callback
    // returns 0.
    PumpFixture()
    {
        monitor = std::make_unique<MonitorTab>(
            settings, dialogs, [this] { return pump->listener_states(); }, [] { return std::uint16_t(0); });
        pump = std::make_unique<MessagePump>(
            messages, [this] { return running; }, *this, dialogs, [this]() -> QWidget* { return monitor.get(); });
    }

    void show_listener_status(const ListenerStates& states, const MessagePump::ListenerReasons&) override
    {
        monitor->show_listener_status(states);
    }
    // Records an event before it can fail. With display_fails set, 911 throws before its entry is
    // written, and the events after it in the same batch are not reached.
    void display_events(const std::vector<EventMessage>& events) override
    {
        for (const EventMessage& event : events) {
            calls.push_back(QStringLiteral("display ") + event.event.dialed);
            if (display_fails && event.event.dialed == QLatin1String("911"))
                throw DatabaseError(QStringLiteral("no room"));
            monitor->display_event(event.event);
        }
    }
    // Stands for adding new rows to the history list after events, whereas refresh_history()
    // answers an explicit refresh message. Both obey refresh_fails, and the different words in the
    // list tell them apart.
    void show_new_events() override
    {
        calls.push_back(QStringLiteral("rows"));
        if (refresh_fails)
            throw DatabaseError(QStringLiteral("disk I/O error"));
    }
    void refresh_history() override
    {
        calls.push_back(QStringLiteral("refresh"));
        if (refresh_fails)
            throw DatabaseError(QStringLiteral("disk I/O error"));
    }
    // Records the whole batch before it throws, so a test sees which alerts were handed over even
    // when showing them fails. An event with id 7 that dialed 911 becomes "alert 911 7", and one
    // without an id ends in "none".
    void show_alerts(const std::vector<EventMessage>& events) override
    {
        for (const EventMessage& event : events)
            calls.push_back(QStringLiteral("alert ") + event.event.dialed + QLatin1Char(' ') +
                            (event.id ? QString::number(*event.id) : QStringLiteral("none")));
        if (alerts_fail)
            throw std::bad_alloc();
    }

    static EventRecord event_dialing(const char* dialed)
    {
        EventRecord event;
        event.dialed = QString::fromUtf8(dialed);
        event.raw_message = QStringLiteral("raw ") + event.dialed;
        return event;
    }

    QString dot_colour() const { return monitor->status_dot()->palette().color(QPalette::WindowText).name(); }

    std::shared_ptr<MessageQueue> messages = std::make_shared<MessageQueue>();
    std::shared_ptr<SettingsHolder> settings = std::make_shared<SettingsHolder>();
    RecordingDialogs dialogs;
    std::unique_ptr<MonitorTab> monitor;
    // Declared after monitor and dialogs, hence destroyed before them, since it works with both.
    std::unique_ptr<MessagePump> pump;
    std::vector<QString> calls;
    bool running = true;
    bool refresh_fails = false;
    bool display_fails = false;
    bool alerts_fail = false;
};

struct StatusCase
{
    const char* name;
    // Posted in this order before a single drain, so a row can also test whether the order of
    // arrival matters.
    std::vector<ListenerStatusMessage> messages;
    const char* line;
    const char* colour;
};

// The row's name, not its bytes, in the test list and in failures.
void PrintTo(const StatusCase& row, std::ostream* out)
{
    *out << row.name;
}

class StatusLineTest : public PumpFixture, public ::testing::WithParamInterface<StatusCase>
{
};

// Builds the explanation from the protocol, as in "UDP explanation", so a box can be traced to its
// listener. The show_box field keeps its default here.
ListenerStatusMessage status(const char* protocol, bool success)
{
    return {QString::fromUtf8(protocol), success, QStringLiteral("%1 explanation").arg(QLatin1String(protocol))};
}

// All statuses of a row are handled in one run, so the line and the dot show the final state,
// while boxes appear for the failures along the way.
TEST_P(StatusLineTest, ShowsTheLineAndTheDotAndOneBoxPerFailure)
{
    const StatusCase& c = GetParam();
    for (const ListenerStatusMessage& message : c.messages)
        messages->post(message);
    pump->drain();

    EXPECT_EQ(monitor->status_label()->text(), QString::fromUtf8(c.line));
    EXPECT_EQ(dot_colour(), QString::fromUtf8(c.colour));

    // The expected boxes are derived from the row itself, in posting order: both_failed gives the
    // UDP box and then the TCP box, while both_ready gives none.
    std::vector<QString> expected_boxes;
    for (const ListenerStatusMessage& message : c.messages)
        if (!message.success)
            expected_boxes.push_back(message.text);
    // A fatal check, because the loop below would otherwise index past the end of a shorter list.
    ASSERT_EQ(dialogs.boxes.size(), expected_boxes.size());
    for (std::size_t i = 0; i < expected_boxes.size(); ++i) {
        EXPECT_EQ(dialogs.boxes[i].kind, Kind::shown_error);
        EXPECT_EQ(dialogs.boxes[i].title, QStringLiteral("Listener Error"));
        EXPECT_EQ(dialogs.boxes[i].text, expected_boxes[i]);
    }
}

const char* const GREEN = "#17a65b";
const char* const RED = "#c21f1f";

// Two listeners with three states each make nine combinations. The one with both unknown has its
// own test below; the other eight are here, with UDP ready and TCP failed given in both orders.
// One failure is enough for red, while a listener not yet heard from leaves the dot green. The row
// names become test names, so they must be unique and consist of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    EveryCombination, StatusLineTest,
    ::testing::Values(
        StatusCase{"udp_ready_tcp_unknown", {status("UDP", true)}, "UDP: ready | TCP: starting", GREEN},
        StatusCase{"udp_unknown_tcp_ready", {status("TCP", true)}, "UDP: starting | TCP: ready", GREEN},
        StatusCase{
            "both_ready", {status("TCP", true), status("UDP", true)}, "Listening on TCP and UDP port 514", GREEN},
        StatusCase{"udp_failed_tcp_unknown", {status("UDP", false)}, "UDP: failed | TCP: starting", RED},
        StatusCase{"udp_unknown_tcp_failed", {status("TCP", false)}, "UDP: starting | TCP: failed", RED},
        StatusCase{
            "udp_failed_tcp_ready", {status("TCP", true), status("UDP", false)}, "UDP: failed | TCP: ready", RED},
        StatusCase{"udp_ready_tcp_failed_tcp_first",
                   {status("TCP", false), status("UDP", true)},
                   "UDP: ready | TCP: failed",
                   RED},
        StatusCase{"udp_ready_tcp_failed_udp_first",
                   {status("UDP", true), status("TCP", false)},
                   "UDP: ready | TCP: failed",
                   RED},
        StatusCase{"both_failed", {status("UDP", false), status("TCP", false)}, "UDP: failed | TCP: failed", RED}),
    [](const auto& info) { return std::string(info.param.name); });

// A listener retries by itself: once it works, its "Listener Error" box is taken back, whether it still waits
// behind another box or is on the screen, and the next box waiting comes up as after a click.
TEST_F(PumpFixture, AListenerErrorBoxGoesOnceTheListenerWorksAgain)
{
    // Real message boxes are needed here, since the recorded ones cannot close or queue up. The
    // second pump shares the fixture's queue; the fixture's own pump is not run in this test, so
    // it takes none of the messages.
    QtDialogs boxes;
    MessagePump real_pump(
        messages, [this] { return running; }, *this, boxes, [this]() -> QWidget* { return monitor.get(); });
    // Destroys boxes that were closed, which processEvents() does not do for deferred deletes
    // posted outside an event loop. The second processEvents() handles whatever the deletion
    // itself has queued.
    const auto settle = [] {
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::processEvents();
    };
    messages->post(status("UDP", false));
    messages->post(status("TCP", false));
    real_pump.drain();
    const QPointer<QMessageBox> udp_box = boxes.shown_box();
    ASSERT_TRUE(udp_box);
    EXPECT_EQ(udp_box->windowTitle(), QStringLiteral("Listener Error"));
    EXPECT_EQ(udp_box->text(), QStringLiteral("UDP explanation"));
    // One box is on the screen at a time; the TCP failure waits behind the UDP one.
    EXPECT_EQ(boxes.waiting_boxes(), 1u);

    // TCP binds on a retry while the operator has not yet closed the UDP box: the TCP box never comes.
    messages->post(status("TCP", true));
    real_pump.drain();
    settle();
    EXPECT_EQ(boxes.waiting_boxes(), 0u);
    EXPECT_EQ(boxes.shown_box(), udp_box.data());

    // An e-mail failure is no listener's: it stays, and comes up once the UDP box closes by itself.
    messages->post(EmailResultMessage{false, QStringLiteral("Failed: refused")});
    // Posted after the e-mail failure, so that box is already waiting when the UDP box is taken
    // back and can move up into its place.
    messages->post(status("UDP", true));
    real_pump.drain();
    settle();
    EXPECT_TRUE(udp_box.isNull());
    ASSERT_TRUE(boxes.shown_box());
    EXPECT_EQ(boxes.shown_box()->windowTitle(), QStringLiteral("Email"));
    EXPECT_EQ(monitor->status_label()->text(), QStringLiteral("Listening on TCP and UDP port 514"));

    // A later failure of a listener that had its box shows only on the status line, and a recovery from it
    // takes back nothing else.
    ListenerStatusMessage stopped = status("UDP", false);
    // With this off, the failure changes the state without opening a box, so the recovery posted
    // next has none to take back.
    stopped.show_box = false;
    messages->post(stopped);
    messages->post(status("UDP", true));
    real_pump.drain();
    settle();
    ASSERT_TRUE(boxes.shown_box());
    EXPECT_EQ(boxes.shown_box()->windowTitle(), QStringLiteral("Email"));
    EXPECT_EQ(boxes.waiting_boxes(), 0u);
    // No listener message removes the Email box, so the test closes it while boxes still exists.
    boxes.shown_box()->close();
    settle();
}

// Failed and working again within one run of the pump: the box is taken back at once.
TEST_F(PumpFixture, AFailureAndItsRecoveryInOneRunTakeTheBoxBack)
{
    messages->post(status("TCP", false));
    messages->post(status("TCP", true));
    pump->drain();
    // The box was still requested once and then withdrawn. The title and text of the withdrawal
    // match those of the failure, which is how the right box is found among others.
    ASSERT_EQ(dialogs.boxes.size(), 1u);
    ASSERT_EQ(dialogs.withdrawn.size(), 1u);
    EXPECT_EQ(dialogs.withdrawn[0].title, QStringLiteral("Listener Error"));
    EXPECT_EQ(dialogs.withdrawn[0].text, QStringLiteral("TCP explanation"));
    EXPECT_EQ(monitor->status_label()->text(), QStringLiteral("UDP: starting | TCP: ready"));
}

// Nothing is posted or drained, so this is the state the page gives itself when built.
TEST_F(PumpFixture, BeforeAnyStatusTheLineSaysStartingWithAGreenDot)
{
    EXPECT_EQ(monitor->status_label()->text(), QStringLiteral("Starting TCP and UDP listeners on port 514"));
    EXPECT_EQ(dot_colour(), QString::fromUtf8(GREEN));
}

TEST_F(PumpFixture, HandlesEveryKindInQueueOrder)
{
    messages->post(EventMessage{7, event_dialing("911")});
    messages->post(EmailResultMessage{true, QStringLiteral("Test email sent.")});
    messages->post(EventMessage{std::nullopt, event_dialing("*711")});
    messages->post(HistoryRefreshMessage{});
    messages->post(EmailResultMessage{false, QStringLiteral("Failed: refused")});
    pump->drain();

    // The e-mail result between the two events keeps them from being handled as one batch, so each
    // has its own display, rows and alert steps. Boxes do not appear in this list; dialogs records
    // them separately.
    const std::vector<QString> expected{QStringLiteral("display 911"), QStringLiteral("rows"),
                                        QStringLiteral("alert 911 7"), QStringLiteral("display *711"),
                                        QStringLiteral("rows"),        QStringLiteral("alert *711 none"),
                                        QStringLiteral("refresh")};
    EXPECT_EQ(calls, expected);
    ASSERT_EQ(dialogs.boxes.size(), 2u);
    EXPECT_EQ(dialogs.boxes[0].kind, Kind::shown_information);
    EXPECT_EQ(dialogs.boxes[0].title, QStringLiteral("Email"));
    EXPECT_EQ(dialogs.boxes[0].text, QStringLiteral("Test email sent."));
    EXPECT_EQ(dialogs.boxes[1].kind, Kind::shown_error);
    EXPECT_EQ(dialogs.boxes[1].title, QStringLiteral("Email"));
    EXPECT_EQ(dialogs.boxes[1].text, QStringLiteral("Failed: refused"));
    EXPECT_FALSE(messages->take().has_value());
    // An entry contains one rule of equals signs, so two events give two matches. QString::count()
    // includes overlapping matches, and a rule of 73 signs would already count as two.
    EXPECT_EQ(monitor->event_text()->toPlainText().count(QString(72, QLatin1Char('='))), 2);
}

TEST_F(PumpFixture, AFailingRefreshIsLoggedAndNeitherTheAlertNorLaterMessagesAreLost)
{
    testing::TempFolder folder;
    const QString log_file = folder.file(QStringLiteral("pump.log"));
    ASSERT_TRUE(DiagnosticLog::instance().reconfigure(log_file));
    // Makes both kinds of history update throw: the explicit refresh and the adding of rows for
    // the event.
    refresh_fails = true;
    messages->post(HistoryRefreshMessage{});
    messages->post(EventMessage{3, event_dialing("911")});
    messages->post(EmailResultMessage{false, QStringLiteral("Failed: later")});
    pump->drain();

    const std::vector<QString> expected{QStringLiteral("refresh"), QStringLiteral("display 911"),
                                        QStringLiteral("rows"), QStringLiteral("alert 911 3")};
    EXPECT_EQ(calls, expected);
    ASSERT_EQ(dialogs.boxes.size(), 1u);
    EXPECT_EQ(dialogs.boxes[0].text, QStringLiteral("Failed: later"));
    const QString log = QString::fromUtf8(testing::read_file(log_file));
    EXPECT_TRUE(log.contains(QStringLiteral("| ERROR | MainThread | UI message \"history_refresh\" could not be "
                                            "handled\ndisk I/O error")))
        << log.toStdString();
    // The two failures are logged differently. The refresh is reported as a message that could not
    // be handled, while the failed rows get their own entry and the event goes on to its alert.
    EXPECT_TRUE(log.contains(QStringLiteral("History list could not be refreshed\ndisk I/O error")));
}

// A burst costs one list refresh per run, and each event still has its entry, then its row, then its alert;
// refreshes back to back are one read of the same history.
TEST_F(PumpFixture, EventsTakenTogetherShareOneListRefreshInOrder)
{
    // Two refreshes in a row become one "refresh" in the expected list; the one posted at the end
    // is separate and gives a second.
    messages->post(HistoryRefreshMessage{});
    messages->post(HistoryRefreshMessage{});
    messages->post(EventMessage{1, event_dialing("911")});
    messages->post(EventMessage{2, event_dialing("912")});
    messages->post(EventMessage{3, event_dialing("913")});
    // Ends the batch of three events, so 914 forms a batch of its own. Four events therefore cost
    // two "rows" calls, not four.
    messages->post(EmailResultMessage{false, QStringLiteral("Failed: refused")});
    messages->post(EventMessage{4, event_dialing("914")});
    messages->post(HistoryRefreshMessage{});
    pump->drain();

    const std::vector<QString> expected{
        QStringLiteral("refresh"),     QStringLiteral("display 911"), QStringLiteral("display 912"),
        QStringLiteral("display 913"), QStringLiteral("rows"),        QStringLiteral("alert 911 1"),
        QStringLiteral("alert 912 2"), QStringLiteral("alert 913 3"), QStringLiteral("display 914"),
        QStringLiteral("rows"),        QStringLiteral("alert 914 4"), QStringLiteral("refresh")};
    EXPECT_EQ(calls, expected);
    ASSERT_EQ(dialogs.boxes.size(), 1u) << "the box comes after the alerts queued before it";
    EXPECT_EQ(monitor->event_text()->toPlainText().count(QString(72, QLatin1Char('='))), 4);
}

TEST_F(PumpFixture, AMonitorEntryThatFailsLosesNoAlert)
{
    testing::TempFolder folder;
    const QString log_file = folder.file(QStringLiteral("pump.log"));
    ASSERT_TRUE(DiagnosticLog::instance().reconfigure(log_file));
    display_fails = true;
    messages->post(EventMessage{1, event_dialing("911")});
    messages->post(EventMessage{2, event_dialing("912")});
    pump->drain();

    // The throw on 911 ends the display step for the whole batch, so "display 912" is absent. The
    // rows and both alerts must follow all the same, because a missing monitor entry matters less
    // than a missing alert.
    const std::vector<QString> expected{QStringLiteral("display 911"), QStringLiteral("rows"),
                                        QStringLiteral("alert 911 1"), QStringLiteral("alert 912 2")};
    EXPECT_EQ(calls, expected);
    EXPECT_TRUE(QString::fromUtf8(testing::read_file(log_file))
                    .remove(QLatin1Char('\r')) // CR LF on Windows
                    .contains(QStringLiteral("UI message \"event\" could not be handled\nno room")));
}

// A run's alerts come as one batch: when it fails, the log says how many calls it may have left unshown.
TEST_F(PumpFixture, AFailingBatchOfAlertsIsLoggedWithItsCount)
{
    testing::TempFolder folder;
    const QString log_file = folder.file(QStringLiteral("pump.log"));
    ASSERT_TRUE(DiagnosticLog::instance().reconfigure(log_file));
    alerts_fail = true;
    // The three events follow one another directly and so form one batch, which is where the 3 in
    // the log text comes from.
    for (const char* dialed : {"911", "912", "913"})
        messages->post(EventMessage{1, event_dialing(dialed)});
    pump->drain();

    EXPECT_TRUE(QString::fromUtf8(testing::read_file(log_file))
                    .remove(QLatin1Char('\r')) // CR LF on Windows
                    .contains(QStringLiteral("Alerts of 3 emergency events could not all be shown\nstd::bad_alloc")));
}

TEST_F(PumpFixture, NoRunTakesMessagesOnceTheProgramStopsRunning)
{
    running = false;
    messages->post(EventMessage{1, event_dialing("911")});
    // This is the entry that asks whether the program is still running. The message must be left
    // in the queue, as the take() below confirms.
    pump->process_messages();
    EXPECT_TRUE(calls.empty());
    EXPECT_TRUE(messages->take().has_value());
}

// Unlike the tests that call drain(), this one relies on start() and the Qt event loop.
// QTest::qWait() runs that loop, so the pump's timers can fire.
TEST_F(PumpFixture, TheTimerChainDeliversWithoutAnExplicitDrain)
{
    pump->start();
    messages->post(EventMessage{1, event_dialing("911")});
    // Waits at most 200 times 10 ms, about two seconds, and stops once the display, rows and alert
    // calls have arrived.
    for (int i = 0; i < 200 && calls.size() < 3; ++i)
        QTest::qWait(10);
    ASSERT_EQ(calls.size(), 3u);
    // A later message is taken by a later run of the same chain.
    messages->post(HistoryRefreshMessage{});
    // The fourth call is the refresh. It can arrive only if the chain kept going after its earlier
    // run, since start() is not called again.
    for (int i = 0; i < 200 && calls.size() < 4; ++i)
        QTest::qWait(10);
    EXPECT_EQ(calls.size(), 4u);
}

} // namespace
} // namespace olvane
