/*
 * Starts the whole application on a temporary data folder and follows emergency calls from the
 * network or the message queue to the monitor, the history and the alert windows. Worker threads
 * post messages and nothing reaches the window until the pump is drained, so the tests drain it
 * themselves or wait through pump_until. Settings files and alerting hooks have to be in place
 * before start, which hands them over. ApplicationFixture records boxes instead of opening them,
 * while AlertOverBoxes uses real Qt boxes to check what they block. The later tests close and
 * restart the program on the same folder.
 */
#include "app/application.h"

#include "alerting/earlier_alerts.h"
#include "base/diagnostic_log.h"
#include "base/message_queue.h"
#include "history/alert_acknowledgements.h"
#include "history/history_database.h"
#include "intake/event_parsing.h"
#include "intake/event_store.h"
#include "intake/syslog_listeners.h"
#include "notify/settings_store.h"
#include "tests/support/temp_folder.h"
#include "tests/ui/alert_values.h"
#include "tests/ui/recording_dialogs.h"
#include "ui/alert_window.h"
#include "ui/dialogs.h"
#include "ui/fitted_label.h"
#include "ui/history_model.h"
#include "ui/history_tab.h"
#include "ui/main_window.h"
#include "ui/message_pump.h"
#include "ui/monitor_tab.h"

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <QUdpSocket>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace olvane {
namespace {

using testing::RecordingDialogs;
using testing::value_of;
using Kind = RecordingDialogs::Kind;

// A whole application on a temporary data folder, listening on free ports of this machine.
class ApplicationFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        paths = AppPaths::in_folder(folder.path());
        // The diagnostic log is one shared instance, so it is pointed at this test's folder before
        // the application writes its first line; log() then reads that file.
        ASSERT_TRUE(DiagnosticLog::instance().reconfigure(paths.log_file));
    }

    // Can be called again in one test after app is reset, which gives a second run on the same
    // paths. Port 0 lets the system choose free ports, so a test asks the application for the real
    // ones through udp_port and tcp_port.
    void start(std::uint16_t port = 0, Dialogs* with_dialogs = nullptr)
    {
        ApplicationOptions options;
        options.paths = paths;
        options.port = port;
        options.dialogs = with_dialogs ? with_dialogs : &dialogs;
        // Copied here, so a hook that a test sets in alerting after start has no effect on the
        // running application.
        options.alerting = alerting;
        // The fixture keeps a plain pointer. After a close the window is deleted with the deferred
        // deletes, so tests that look at it afterwards hold a QPointer.
        window = new MainWindow();
        app = std::make_unique<OlvaneApplication>(window, options);
    }

    // Runs the pump and the event loop until the condition holds or five seconds pass.
    bool pump_until(const std::function<bool()>& condition)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < deadline) {
            // Drained before the condition is looked at, because most conditions depend on
            // messages that the pump has yet to hand on. The events are processed after that for
            // timers and queued work.
            app->pump().drain();
            if (condition())
                return true;
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            QThread::msleep(5);
        }
        // Messages may have come in during the last sleep, so the condition gets one more chance
        // after a last drain.
        app->pump().drain();
        return condition();
    }

    // The listener reports its state through a message, so this turns true only while the pump
    // runs. Tests that send datagrams wait for it first, since a datagram sent to an unbound port
    // is lost.
    bool udp_ready() { return app->listener_states().udp == ListenerState::ready; }

    QString log() const { return QString::fromUtf8(testing::read_file(paths.log_file)); }

    testing::TempFolder folder;
    AppPaths paths;
    RecordingDialogs dialogs;
    AlertTrackerHooks alerting;
    MainWindow* window = nullptr;
    // Declared last and so destroyed first: the application holds a pointer to dialogs and works
    // in the folder, and both must outlive it.
    std::unique_ptr<OlvaneApplication> app;
};

TEST_F(ApplicationFixture, BuildsTheWindowAndLogsTheStart)
{
    start();
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Morrowell Olvane Emergency Call Listener - 640318"));
    EXPECT_EQ(window->size(), QSize(1050, 700));
    EXPECT_EQ(window->minimumSize(), QSize(900, 620));
    QTabWidget* notebook = window->notebook();
    ASSERT_EQ(notebook->count(), 3);
    EXPECT_EQ(notebook->tabText(0), QStringLiteral(" Live Monitor "));
    EXPECT_EQ(notebook->tabText(1), QStringLiteral(" History "));
    // The doubled ampersand is how Qt writes a literal one in a tab title; a single one would mark
    // a shortcut letter.
    EXPECT_EQ(notebook->tabText(2), QStringLiteral(" Customer && Email Settings "));
    EXPECT_EQ(notebook->currentIndex(), 0);
    EXPECT_EQ(window->customer_header_label()->text(), QStringLiteral("Not configured"));
    // Customer names and call data end up in labels like these, so a label left on automatic text
    // format could render markup that came from outside.
    for (const char* part : {"header_band", "monitor_tab"})
        for (QLabel* label : window->findChild<QWidget*>(QLatin1String(part))->findChildren<QLabel*>())
            EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->text().toStdString();
    EXPECT_TRUE(log().contains(QStringLiteral("| INFO | MainThread | Olvane 640318 started; data folder=") +
                               paths.app_data_dir))
        << log().toStdString();
}

TEST_F(ApplicationFixture, TheDiagnosticsButtonShowsThisProgramsFoldersAndHistory)
{
    start();
    // Inserted straight into the database, past the message queue, so the count in the diagnostics
    // must come from the history itself.
    app->database()->insert(EventRecord{});
    app->monitor_tab()->diagnostics_button()->click();
    auto* diagnostics = window->findChild<QWidget*>(QStringLiteral("diagnostics_window"), Qt::FindDirectChildrenOnly);
    ASSERT_NE(diagnostics, nullptr);
    const QString text = diagnostics->findChild<QPlainTextEdit*>(QStringLiteral("diagnostics_text"))->toPlainText();
    // The line breaks on both sides pin the whole line, so a count such as 10 or 11 would not
    // match.
    EXPECT_TRUE(text.contains(QStringLiteral("\nSaved emergency events: 1\n"))) << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("\nData folder: ") + QDir::toNativeSeparators(paths.app_data_dir) +
                              QStringLiteral("\nDiagnostic log: ") + QDir::toNativeSeparators(paths.log_file)))
        << text.toStdString();
}

TEST_F(ApplicationFixture, TheSettingsFileInTheDataFolderNamesTheCustomerInTheHeader)
{
    NotificationSettings settings;
    // The tags must come back as typed. With rich text the header would show a bold word and the
    // label's format would differ.
    settings.customer_name = QStringLiteral("<b>Harbor</b> Clinic");
    write_settings_file(paths.settings_file, settings);
    start();
    EXPECT_EQ(window->customer_header_label()->text(), QStringLiteral("<b>Harbor</b> Clinic"));
    EXPECT_EQ(window->customer_header_label()->textFormat(), Qt::PlainText);
}

TEST_F(ApplicationFixture, AutomaticEmailWithALostPasswordIsExplainedOnceAtStart)
{
    // Where a password store keeps the password, nothing is lost at a restart and there is nothing
    // to explain.
    if (password_survives_restart())
        GTEST_SKIP() << "a password store keeps the password here";
    NotificationSettings settings;
    settings.auto_send = true;
    settings.password = QStringLiteral("not kept");
    write_settings_file(paths.settings_file, settings);
    start();
    ASSERT_TRUE(pump_until([&] { return !dialogs.boxes.empty(); }));
    // A second run of the pump would bring up a repeated box, so the count below is taken after
    // it.
    app->pump().drain();
    ASSERT_EQ(dialogs.boxes.size(), 1u);
    EXPECT_EQ(dialogs.boxes[0].title, QStringLiteral("Email"));
    EXPECT_TRUE(dialogs.boxes[0].text.startsWith(QStringLiteral("Automatic email is on, but the email app password")));
}

TEST_F(ApplicationFixture, FullTestEndsInOneEntryOneHistoryRowAndOneAlert)
{
    start();
    ASSERT_TRUE(pump_until([this] { return udp_ready(); }));
    app->monitor_tab()->test_system();
    // The box recorded here belongs to the start of the test run; the alert comes later, once the
    // test message has travelled through the UDP listener.
    ASSERT_EQ(dialogs.boxes.size(), 1u);
    EXPECT_EQ(dialogs.boxes[0].title, QStringLiteral("Run Full Test"));
    ASSERT_TRUE(pump_until([this] { return !app->alert_windows().open_windows().isEmpty(); }));

    const QList<AlertWindow*> alerts = app->alert_windows().open_windows();
    ASSERT_EQ(alerts.size(), 1);
    QWidget* alert = alerts.front();
    EXPECT_FALSE(value_of(alert, "Received").isEmpty());
    EXPECT_EQ(value_of(alert, "Number_dialed"), QStringLiteral("*711"));
    EXPECT_EQ(value_of(alert, "Result"), QStringLiteral("Blocked / Failed"));
    EXPECT_EQ(value_of(alert, "Failure_cause"), QStringLiteral("Test - No actual call"));
    EXPECT_EQ(value_of(alert, "User"), QStringLiteral("Olvane Test"));
    EXPECT_EQ(value_of(alert, "Extension"), QStringLiteral("238"));
    EXPECT_EQ(value_of(alert, "Location"), QStringLiteral("Test Location"));
    EXPECT_EQ(value_of(alert, "Telephone"), QStringLiteral("TDM"));
    EXPECT_EQ(value_of(alert, "Module_Port"), QStringLiteral("1 / 30"));
    // The source names the loopback address and the protocol, which shows that the test call took
    // the way of a real one over the network.
    EXPECT_EQ(value_of(alert, "Avaya_source"), QStringLiteral("127.0.0.1 (UDP)"));

    const QString monitor = app->monitor_tab()->event_text()->toPlainText();
    // QString::count also counts overlapping hits, so exactly one means one separator of exactly
    // 72 signs: a line of 73 would already give 2.
    EXPECT_EQ(monitor.count(QString(72, QLatin1Char('='))), 1);
    EXPECT_TRUE(monitor.contains(QStringLiteral("Raw message:\nTEST ONLY - Emergency call blocked!")));

    HistoryModel* model = app->history_tab()->history_model();
    ASSERT_NE(model, nullptr);
    ASSERT_EQ(model->rowCount(), 1);
    EXPECT_EQ(model->row_at(0).dialed, QStringLiteral("*711"));
    EXPECT_EQ(model->row_at(0).email_status, QStringLiteral("Not enabled"));
    // The history model and the database are checked apart, because a row could be listed without
    // being stored.
    EXPECT_EQ(app->database()->fetch_all().size(), 1u);
}

// Calls taken in one run of the pump share one list refresh, and each still gets its entry, row and alert.
TEST_F(ApplicationFixture, CallsTakenInOneRunEachGetTheirEntryRowAndAlert)
{
    start();
    ASSERT_TRUE(pump_until([this] { return udp_ready(); }));
    QUdpSocket socket;
    for (int room = 1; room <= 3; ++room)
        socket.writeDatagram("Emergency call blocked! Location:\"Room " + QByteArray::number(room) +
                                 "\" Dialled:911 Usr:201:\"Caller\" Extn:201:12:TDM:M1P2",
                             QHostAddress::LocalHost, app->udp_port());
    // Stored and announced before the pump runs, so one run takes all three.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Waits with plain sleeps instead of pump_until, which would drain the queue between the calls
    // and take them in several runs.
    while (app->database()->count() < 3 && std::chrono::steady_clock::now() < deadline)
        QThread::msleep(5);
    // A row can be counted a moment before its message is in the queue; the pause lets the last
    // message arrive.
    QThread::msleep(200);
    app->pump().drain();

    EXPECT_EQ(app->monitor_tab()->entry_count(), 3);
    HistoryModel* rows = app->history_tab()->history_model();
    ASSERT_EQ(rows->rowCount(), 3);
    // The history lists the newest call first, so Room 3 is row 0, whereas the open alert windows
    // below are in order of arrival.
    EXPECT_EQ(rows->index(0, 4).data().toString(), QStringLiteral("Room 3"));
    EXPECT_EQ(rows->index(2, 4).data().toString(), QStringLiteral("Room 1"));
    const QList<AlertWindow*> alerts = app->alert_windows().open_windows();
    ASSERT_EQ(alerts.size(), 3);
    EXPECT_EQ(value_of(alerts.front(), "Location"), QStringLiteral("Room 1"));
    EXPECT_EQ(value_of(alerts.back(), "Location"), QStringLiteral("Room 3"));
}

// An export that is still writing holds back neither the store nor the alert: the call received meanwhile is
// stored, listed and on screen while the exporting thread waits, and the file then holds the rows of the moment
// the export began.
TEST_F(ApplicationFixture, ACallReceivedDuringAnExportIsAlertedBeforeTheExportEnds)
{
    start();
    ASSERT_TRUE(pump_until([this] { return udp_ready(); }));
    for (int n = 1; n <= 3; ++n) {
        EventRecord event;
        event.received_at = QStringLiteral("2025-03-07 09:15:0%1 AM").arg(n);
        event.raw_message = QStringLiteral("earlier call %1").arg(n);
        // Inserted directly, so these rows open no alert and the window that appears later can
        // belong to Room 9 alone.
        app->database()->insert(event);
    }
    struct Gate
    {
        std::mutex mutex;
        std::condition_variable opened;
        bool open = false;
        std::atomic<bool> waiting{false};
    };
    // Shared between the test and the hook, so the mutex and the condition live as long as the
    // exporting thread may use them.
    auto gate = std::make_shared<Gate>();
    HistoryTab* tab = app->history_tab();
    // The hook runs on the exporting thread. At the first row it reports that it waits and then
    // blocks; once open is true the predicate holds at once, so the later rows pass without
    // stopping.
    tab->set_export_row_hook([gate](qint64) {
        std::unique_lock lock(gate->mutex);
        gate->waiting = true;
        gate->opened.wait(lock, [&] { return gate->open; });
    });
    const QString path = folder.file(QStringLiteral("export.csv"));
    dialogs.save_answers.push_back(path);
    tab->export_csv();
    // From here on the export is known to stand in the middle of its work, so whatever happens
    // next happens during the export.
    ASSERT_TRUE(pump_until([&] { return gate->waiting.load(); }));

    QUdpSocket socket;
    socket.writeDatagram(
        "Emergency call blocked! Location:\"Room 9\" Dialled:911 Usr:201:\"Caller\" Extn:201:12:TDM:M1P2",
        QHostAddress::LocalHost, app->udp_port());
    ASSERT_TRUE(pump_until([this] { return !app->alert_windows().open_windows().isEmpty(); }));
    // Checked right after the alert appeared. Had the call waited for the export, this point could
    // not be reached, since the gate is still closed.
    EXPECT_TRUE(tab->export_running()) << "the alert came first";
    EXPECT_EQ(value_of(app->alert_windows().open_windows().front(), "Location"), QStringLiteral("Room 9"));
    EXPECT_EQ(tab->history_model()->index(0, 4).data().toString(), QStringLiteral("Room 9"));

    {
        // The flag is changed under the mutex, so the exporting thread cannot test it as closed
        // and then fall asleep after the notification has gone by.
        std::lock_guard lock(gate->mutex);
        gate->open = true;
    }
    gate->opened.notify_all();
    ASSERT_TRUE(pump_until([&] { return !tab->export_running(); }));
    const QByteArray file = testing::read_file(path);
    // Four line ends are one header and three rows. Room 9 was stored while the file was being
    // written and must not slip in.
    EXPECT_EQ(file.count("\r\n"), 4) << "the header and the three rows of the moment the export began";
    EXPECT_FALSE(file.contains("Room 9"));
    ASSERT_FALSE(dialogs.boxes.empty());
    EXPECT_EQ(dialogs.boxes.back().title, QStringLiteral("Export History"));
    EXPECT_EQ(dialogs.boxes.back().text, QStringLiteral("History exported to:\n") + path);
}

TEST_F(ApplicationFixture, BothListenersFailingAreReportedAndTheFullTestRefuses)
{
    // Hold both protocols of one port so neither listener can bind it.
    QUdpSocket udp_blocker;
    // Port 0 takes a free port, and refusing to share the address makes the later bind of the
    // application fail. The TCP side then has to get the same number.
    ASSERT_TRUE(udp_blocker.bind(QHostAddress::AnyIPv4, 0, QAbstractSocket::DontShareAddress));
    QTcpServer tcp_blocker;
    if (!tcp_blocker.listen(QHostAddress::AnyIPv4, udp_blocker.localPort()))
        GTEST_SKIP() << "the TCP side of the free UDP port is taken";

    start(udp_blocker.localPort());
    // Each listener reports its failure by itself, so the test waits until both states are known
    // before it reads the status line or counts the boxes.
    ASSERT_TRUE(pump_until([this] {
        const ListenerStates states = app->listener_states();
        return states.udp != ListenerState::not_yet_known && states.tcp != ListenerState::not_yet_known;
    }));
    EXPECT_EQ(app->monitor_tab()->status_label()->text(), QStringLiteral("UDP: failed | TCP: failed"));
    EXPECT_EQ(app->monitor_tab()->status_dot()->palette().color(QPalette::WindowText).name(),
              QStringLiteral("#c21f1f"));
    ASSERT_EQ(dialogs.boxes.size(), 2u);
    for (const auto& box : dialogs.boxes) {
        EXPECT_EQ(box.kind, Kind::shown_error);
        EXPECT_EQ(box.title, QStringLiteral("Listener Error"));
        EXPECT_FALSE(box.text.isEmpty());
    }

    // Adds just the refusal as a third box; the box that opens a full test does not come, so the
    // test stops before sending.
    app->monitor_tab()->test_system();
    ASSERT_EQ(dialogs.boxes.size(), 3u);
    EXPECT_EQ(dialogs.boxes[2].title, QStringLiteral("Full Test"));
    EXPECT_EQ(dialogs.boxes[2].text,
              QStringLiteral("The UDP listener is not ready. Correct the listener error and try again."));
}

TEST_F(ApplicationFixture, AListenerThatStopsTurnsTheDotRedWithItsReasonAndGreenAgainWithoutABox)
{
    start();
    ASSERT_TRUE(pump_until([this] { return udp_ready() && app->listener_states().tcp == ListenerState::ready; }));
    ListenerStatusMessage stopped{QStringLiteral("TCP"), false,
                                  QStringLiteral("TCP listener stopped (Socket operation on non-socket (error 88)); "
                                                 "starting it again")};
    // A listener that is being started again is shown by the dot and its tooltip. A box for each
    // such message would pile up in front of the operator.
    stopped.show_box = false;
    // Posted by hand in place of the listener thread, so the real TCP listener keeps running and
    // the test sees how the window takes the message.
    app->messages()->post(stopped);
    app->pump().drain();
    QLabel* dot = app->monitor_tab()->status_dot();
    EXPECT_EQ(app->monitor_tab()->status_label()->text(), QStringLiteral("UDP: ready | TCP: failed"));
    EXPECT_EQ(dot->palette().color(QPalette::WindowText).name(), QStringLiteral("#c21f1f"));
    EXPECT_EQ(dot->toolTip(), QStringLiteral("TCP: ") + stopped.text);
    EXPECT_TRUE(dialogs.boxes.empty());

    app->messages()->post(ListenerStatusMessage{QStringLiteral("TCP"), true, QStringLiteral("Listening")});
    app->pump().drain();
    EXPECT_EQ(app->monitor_tab()->status_label()->text(), QStringLiteral("Listening on TCP and UDP port 514"));
    EXPECT_EQ(dot->palette().color(QPalette::WindowText).name(), QStringLiteral("#17a65b"));
    // The reason must go away with the failure, or a green dot would still carry the text of the
    // old error.
    EXPECT_TRUE(dot->toolTip().isEmpty());
}

TEST_F(ApplicationFixture, MarkupInAnEventIsShownAsText)
{
    start();
    EventRecord event;
    event.location = QStringLiteral("<b>x</b>");
    event.user_name = QStringLiteral("<a href=\"http://example.invalid\">click</a>");
    event.raw_message = QStringLiteral("<script>alert(1)</script>");
    // Goes straight into the queue with no id, so neither the listener nor the event store has
    // touched the text before it is shown.
    app->messages()->post(EventMessage{std::nullopt, event});
    app->pump().drain();

    const QList<AlertWindow*> alerts = app->alert_windows().open_windows();
    ASSERT_EQ(alerts.size(), 1);
    EXPECT_EQ(value_of(alerts.front(), "Location"), QStringLiteral("<b>x</b>"));
    EXPECT_EQ(value_of(alerts.front(), "User"), event.user_name);
    // The field values and the fixed labels are checked alike, because one label with automatic
    // format would be enough to render the markup.
    for (QLabel* label : alerts.front()->findChildren<QLabel*>())
        EXPECT_EQ(label->textFormat(), Qt::PlainText);
    EXPECT_TRUE(app->monitor_tab()->event_text()->toPlainText().contains(QStringLiteral("Location: <b>x</b>\n")));
    EXPECT_TRUE(app->monitor_tab()->event_text()->toPlainText().contains(event.raw_message));
}

// The alert must never wait behind, or be blocked by, another box of the program.
class AlertOverBoxes : public ApplicationFixture
{
protected:
    void SetUp() override
    {
        ApplicationFixture::SetUp();
        // The base SetUp has filled paths, which start needs. Real Qt boxes are used because a
        // recorded box would never block a window.
        start(0, &qt_dialogs);
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    }

    // Posts an event, runs the pump and acknowledges the new alert with a click through the window system.
    void alert_is_shown_and_acknowledged()
    {
        EventRecord event;
        event.dialed = QStringLiteral("911");
        app->messages()->post(EventMessage{1, event});
        app->pump().drain();
        const QList<AlertWindow*> alerts = app->alert_windows().open_windows();
        ASSERT_EQ(alerts.size(), 1);
        // The alert may be deleted by the click. The QPointer then turns null, where a plain
        // pointer would dangle in the check below.
        QPointer<AlertWindow> alert = alerts.front();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(alert));
        EXPECT_TRUE(alert->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
        auto* button = alert->findChild<QPushButton*>(QStringLiteral("acknowledge_button"));
        alert->set_press_guard_ms(0); // a deliberate click, not a stray one
        // Sent to the window handle and not to the button, so the click passes Qt's check for
        // modal windows. A click given directly to the widget would work even behind a modal box
        // and prove nothing.
        QTest::mouseClick(alert->windowHandle(), Qt::LeftButton, Qt::NoModifier,
                          button->mapTo(alert.data(), button->rect().center()));
        QCoreApplication::sendPostedEvents();
        // Deferred deletes are held back until control returns to an event loop, so they are asked
        // for by type here.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        // Closed: deleted, or kept hidden for the next call.
        EXPECT_TRUE(alert.isNull() || !alert->isVisible());
        EXPECT_TRUE(app->alert_windows().open_windows().isEmpty());
    }

    // A click on "Clear Display" through the window system; it only works when the main window is not blocked.
    bool main_window_takes_clicks()
    {
        app->monitor_tab()->event_text()->setPlainText(QStringLiteral("marker"));
        auto* clear = window->findChild<QPushButton*>(QStringLiteral("clear_display_button"));
        QTest::mouseClick(window->windowHandle(), Qt::LeftButton, Qt::NoModifier,
                          clear->mapTo(window, clear->rect().center()));
        // The marker is still there when the click was blocked, because the click is what clears
        // the display.
        return app->monitor_tab()->event_text()->toPlainText() != QStringLiteral("marker");
    }

    QtDialogs qt_dialogs;
};

TEST_F(AlertOverBoxes, AnOpenPumpBoxNeitherHoldsNorBlocksTheAlert)
{
    app->messages()->post(ListenerStatusMessage{QStringLiteral("UDP"), false, QStringLiteral("bind failed")});
    // Both messages want a box in the same run of the pump. The first one opens and the second has
    // to wait its turn, which gives one visible and one waiting box.
    app->messages()->post(EmailResultMessage{false, QStringLiteral("Failed: refused")});
    app->pump().drain();
    const auto boxes = QApplication::topLevelWidgets();
    int open_boxes = 0;
    for (QWidget* widget : boxes)
        if (qobject_cast<QMessageBox*>(widget) && widget->isVisible())
            ++open_boxes;
    // One at a time: the second opens when the first is closed.
    ASSERT_EQ(open_boxes, 1);
    EXPECT_EQ(qt_dialogs.waiting_boxes(), 1u);
    ASSERT_FALSE(main_window_takes_clicks()); // the box really is modal to the main window

    alert_is_shown_and_acknowledged();

    for (QWidget* widget : QApplication::topLevelWidgets())
        if (auto* box = qobject_cast<QMessageBox*>(widget))
            box->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

TEST_F(AlertOverBoxes, AnOperatorActionBoxWaitingForAnAnswerDoesNotBlockTheAlert)
{
    bool checked = false;
    // Queued before the blocking call below and run by the event loop inside that box. It is the
    // only place where the test can act while the operator's answer is awaited.
    QTimer::singleShot(0, app.get(), [&] {
        EXPECT_NE(QApplication::activeModalWidget(), nullptr);
        EXPECT_FALSE(main_window_takes_clicks());
        alert_is_shown_and_acknowledged();
        checked = true;
        // Closing the box ends its event loop and lets the call to error return; without this the
        // test would stand still there.
        QApplication::activeModalWidget()->close();
    });
    qt_dialogs.error(window, QStringLiteral("Full Test"), QStringLiteral("blocking box"));
    // Shows that the checks above ran at all, as a box that returned at once would have skipped
    // them.
    EXPECT_TRUE(checked);
}

TEST_F(AlertOverBoxes, TwoListenerErrorBoxesCloseFromTheKeyboardOneAfterTheOther)
{
    app->messages()->post(ListenerStatusMessage{QStringLiteral("UDP"), false, QStringLiteral("UDP taken")});
    app->messages()->post(ListenerStatusMessage{QStringLiteral("TCP"), false, QStringLiteral("TCP taken")});
    app->pump().drain();
    // The boxes come in the order in which their messages were posted, so the loop expects UDP
    // first and TCP second.
    for (const char* text : {"UDP taken", "TCP taken"}) {
        QPointer<QMessageBox> box = qt_dialogs.shown_box();
        ASSERT_FALSE(box.isNull()) << text;
        EXPECT_EQ(box->windowTitle(), QStringLiteral("Listener Error"));
        EXPECT_EQ(box->text(), QLatin1String(text));
        // The window system activates a window in its own time, so this is retried. The Return key
        // below goes to whichever widget has the focus, as it would for an operator.
        QTRY_COMPARE(QApplication::activeWindow(), box.data());
        ASSERT_NE(QApplication::focusWidget(), nullptr);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
        QTRY_VERIFY(box.isNull() || !box->isVisible());
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        // Lets the queued work run that brings up the next box before the loop looks for it.
        QCoreApplication::processEvents();
    }
    EXPECT_EQ(qt_dialogs.shown_box(), nullptr);
    EXPECT_EQ(qt_dialogs.waiting_boxes(), 0u);
}

// Saved from the form, a megabyte of customer name must not freeze the window wherever it is shown.
TEST_F(AlertOverBoxes, AMegabyteCustomerNameIsShownCutInTheBoxTheHeaderTheAlertAndTheMonitor)
{
    // Six letters and 1'048'576 times N, far more than a label or a box could lay out in
    // reasonable time.
    const QString name = QStringLiteral("Harbor") + QStringLiteral("N").repeated(1 << 20);
    window->notebook()->setCurrentIndex(2);
    auto* entry = window->findChild<QLineEdit*>(QStringLiteral("customer_name_entry"));
    ASSERT_NE(entry, nullptr);
    entry->setText(name);
    QString box_shown;
    // The save is written on a thread of its own: its box comes once that has ended.
    QTimer answer;
    answer.setInterval(10);
    // The click below does not return until the box is answered, so the answer has to come from a
    // timer. It looks every 10 ms because the box appears only after the saving thread has ended.
    QObject::connect(&answer, &QTimer::timeout, app.get(), [&] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            box_shown = box->text();
            box->close();
            answer.stop();
        }
    });
    answer.start();
    window->findChild<QPushButton*>(QStringLiteral("save_settings_button"))->click();
    EXPECT_TRUE(box_shown.startsWith(QStringLiteral("Settings were saved.\n\nProtected site: HarborNNN")));
    // The text ends in an ellipsis, the sign that the name was cut and not just shortened by
    // chance.
    EXPECT_TRUE(box_shown.endsWith(QChar(0x2026)));
    EXPECT_LT(box_shown.size(), 5000);
    EXPECT_TRUE(window->customer_header_label()->is_elided());

    app->messages()->post(EventMessage{1, EventRecord{}});
    app->pump().drain();
    ASSERT_EQ(app->alert_windows().open_windows().size(), 1);
    auto* banner = app->alert_windows().open_windows().front()->findChild<FittedLabel*>(QStringLiteral("alert_banner"));
    EXPECT_TRUE(banner->is_elided());
    EXPECT_LT(app->monitor_tab()->event_text()->toPlainText().size(), 5000);
    window->notebook()->setCurrentIndex(0);
    // Draws the whole window into a picture, so the long name is also laid out and painted, not
    // merely stored in the widgets.
    EXPECT_FALSE(window->grab().isNull());
}

TEST_F(ApplicationFixture, TypingInTheSettingsFormWhileAnAlertOpensLosesNothing)
{
    start();
    window->show();
    // The focus widget exists only in an active window, and the key presses below are sent to it.
    ASSERT_TRUE(QTest::qWaitForWindowActive(window));
    window->notebook()->setCurrentIndex(2);
    auto* name = window->findChild<QLineEdit*>(QStringLiteral("customer_name_entry"));
    ASSERT_NE(name, nullptr);
    name->setFocus();
    name->clear();
    QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("Harbor"));

    EventRecord event;
    event.dialed = QStringLiteral("911");
    app->messages()->post(EventMessage{1, event});
    app->pump().drain();
    ASSERT_EQ(app->alert_windows().open_windows().size(), 1);
    QPointer<AlertWindow> alert = app->alert_windows().open_windows().front();
    QTest::qWait(50); // whatever the window system does with the new window

    // The keys go to the focus widget and not to the field by name. Had the alert taken the focus,
    // the space would press its button and the letters would be lost to the form.
    for (const char* keys : {" ", "Point"})
        QTest::keyClicks(QApplication::focusWidget(), QLatin1String(keys));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(name->text(), QStringLiteral("Harbor Point"));
    // Neither the space nor the Return key may have acknowledged the call: the alert has to be
    // there and visible still.
    ASSERT_FALSE(alert.isNull());
    EXPECT_TRUE(alert->isVisible());
}

TEST_F(ApplicationFixture, CloseReturnsWithATcpSenderConnectedAndStopsEverything)
{
    start();
    ASSERT_TRUE(pump_until([this] { return app->listener_states().tcp == ListenerState::ready; }));
    QTcpSocket sender;
    sender.connectToHost(QHostAddress::LocalHost, app->tcp_port());
    ASSERT_TRUE(sender.waitForConnected(5000));
    // The record has no end, so the reader keeps waiting for more and close meets a connection in
    // the middle of a record.
    sender.write("911 half a record without its end");
    ASSERT_TRUE(sender.waitForBytesWritten(5000));
    // A connected socket does not mean that a reader has taken it up, so the test waits for the
    // reader before it closes.
    ASSERT_TRUE(pump_until([this] { return app->listener_shared()->tcp_readers.load() > 0; }));
    // Left in the queue on purpose, with no drain before the close.
    app->messages()->post(EventMessage{1, EventRecord{}});
    QPointer<MainWindow> root = window;
    app->alert_windows().show_alert(EventRecord{}, QString());

    app->close();
    EXPECT_FALSE(app->running());
    EXPECT_TRUE(app->alert_windows().open_windows().isEmpty());
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(root.isNull());
    EXPECT_TRUE(log().contains(QStringLiteral("| INFO | MainThread | Olvane 640318 closing")));
    // No run after close: the queued event is never handled.
    app->process_messages();
    // The message can still be taken, so the call to process_messages after the close did not
    // touch it.
    EXPECT_TRUE(app->messages()->take().has_value());
}

TEST_F(ApplicationFixture, TheWindowCloseRequestRunsTheShutdown)
{
    start();
    QPointer<MainWindow> root = window;
    window->show();
    // The way the operator closes the program: the request of the window leads to the same
    // shutdown as app->close(), down to the deletion of the window.
    window->close();
    EXPECT_FALSE(app->running());
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(root.isNull());
    EXPECT_TRUE(log().contains(QStringLiteral("Olvane 640318 closing")));
}

// With the option on, a close request while calls wait for acknowledgement asks first; "Keep Running" keeps
// everything as it was. The end of the session never asks.
TEST_F(ApplicationFixture, CloseAsksFirstWhileCallsAreNotAcknowledged)
{
    NotificationSettings settings;
    settings.alerting.confirm_close = true;
    write_settings_file(paths.settings_file, settings);
    start();
    window->show();
    // The false stands for "Keep Running" and has to be set before the close, which asks at once
    // and goes by the answer.
    dialogs.question_answers = {false};
    window->close();
    EXPECT_TRUE(app->running()) << "closing stops listening: asked with nothing open too";
    ASSERT_EQ(dialogs.boxes.size(), 1u);
    // With no call open the question carries no count, and it is asked all the same because
    // closing ends the listening.
    EXPECT_EQ(dialogs.boxes[0].text, QStringLiteral("Closing Olvane stops listening for 911 calls."));
    dialogs.question_answers = {true};
    window->close();
    EXPECT_FALSE(app->running());
    EXPECT_TRUE(log().contains(QStringLiteral("Closed by the operator; unacknowledged emergency calls: 0")));
    dialogs.boxes.clear();
    // The first run is destroyed before the second starts on the same folder, so the settings file
    // with the option is read again.
    app.reset();
    start();
    window->show();
    EventRecord event;
    event.received_at = QStringLiteral("2025-03-04 02:05:09 PM");
    event.raw_message = QStringLiteral("CALL 911");
    app->show_alert(1, event);
    app->show_alert(2, event);

    dialogs.question_answers = {false};
    window->close();
    ASSERT_EQ(dialogs.boxes.size(), 1u);
    EXPECT_EQ(dialogs.boxes[0].title, QStringLiteral("Close Olvane"));
    EXPECT_EQ(dialogs.boxes[0].text, QStringLiteral("2 emergency calls are not acknowledged. Closing Olvane stops "
                                                    "listening for 911 calls."));
    EXPECT_TRUE(app->running());
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(app->alert_windows().open_windows().size(), 2);

    // Told before the close request, so that the same window->close() which asked a moment ago now
    // goes through; the count of boxes stays at 1.
    app->session_ending();
    window->close();
    EXPECT_EQ(dialogs.boxes.size(), 1u) << "the end of the session does not ask";
    EXPECT_FALSE(app->running());
    EXPECT_TRUE(
        log().contains(QStringLiteral("The session ends: closing without asking; unacknowledged emergency calls: 2")))
        << log().toStdString();
}

TEST_F(ApplicationFixture, CloseAnsweredWithCloseOlvaneEndsTheProgramAndIsLogged)
{
    NotificationSettings settings;
    settings.alerting.confirm_close = true;
    write_settings_file(paths.settings_file, settings);
    start();
    window->show();
    EventRecord event;
    event.raw_message = QStringLiteral("CALL 911");
    app->show_alert(1, event);
    window->close();
    ASSERT_EQ(dialogs.boxes.size(), 1u);
    // One call takes the singular, "1 emergency call is", unlike the two calls of the test before.
    EXPECT_EQ(dialogs.boxes[0].text, QStringLiteral("1 emergency call is not acknowledged. Closing Olvane stops "
                                                    "listening for 911 calls."));
    EXPECT_FALSE(app->running());
    EXPECT_TRUE(log().contains(QStringLiteral("Closed by the operator; unacknowledged emergency calls: 1")));
}

// A shutdown (SIGTERM) never asks, with or without the option, and leaves the count in the log.
TEST_F(ApplicationFixture, AShutdownRequestClosesWithoutAskingAndLogsTheUnacknowledgedCount)
{
    NotificationSettings settings;
    settings.alerting.confirm_close = true;
    write_settings_file(paths.settings_file, settings);
    start();
    window->show();
    EventRecord event;
    event.raw_message = QStringLiteral("CALL 911");
    // Three ids stand for three calls, which the log line has to count although the alerts are
    // closed along with the program.
    for (qint64 id = 1; id <= 3; ++id)
        app->show_alert(id, event);
    app->shutdown_requested();
    EXPECT_TRUE(dialogs.boxes.empty());
    EXPECT_FALSE(app->running());
    EXPECT_TRUE(log().contains(QStringLiteral("Closing on a shutdown request; unacknowledged emergency calls: 3")))
        << log().toStdString();
}

TEST_F(ApplicationFixture, WithoutTheOptionCloseNeverAsks)
{
    // No settings file is written, so the option is at its default, and an open alert alone must
    // not bring up the question.
    start();
    window->show();
    EventRecord event;
    event.raw_message = QStringLiteral("CALL 911");
    app->show_alert(1, event);
    window->close();
    EXPECT_TRUE(dialogs.boxes.empty());
    EXPECT_FALSE(app->running());
}

TEST(CloseQuestionBox, KeepRunningIsTheDefaultAndTheEscapeAnswer)
{
    QWidget parent;
    const std::unique_ptr<QMessageBox> box =
        close_question_box(&parent, QStringLiteral("Close Olvane"), QStringLiteral("text"));
    ASSERT_NE(box->defaultButton(), nullptr);
    EXPECT_EQ(box->defaultButton()->text(), QStringLiteral("Keep Running"));
    // Enter and Escape both lead to "Keep Running", so a stray key press cannot end the listening.
    EXPECT_EQ(box->escapeButton(), box->defaultButton());
    EXPECT_EQ(box->buttons().size(), 2);
    // Blocks the parent window alone, which leaves the alert windows usable while the question is
    // open.
    EXPECT_EQ(box->windowModality(), Qt::WindowModal);
}

// With the option on, what a run leaves unacknowledged opens again at the next start, marked and with one bell:
// the calls it stored and the one its journal still held, but neither the acknowledged call, the full test nor
// a call of the day before. Acknowledged then, they are recorded and stay closed at the start after.
TEST_F(ApplicationFixture, UnacknowledgedCallsOfTheLastDayReopenAfterARestartOnce)
{
    NotificationSettings settings;
    settings.alerting.record_acknowledgements = true;
    settings.alerting.reopen_alerts = true;
    write_settings_file(paths.settings_file, settings);
    int rings = 0;
    // Set before the first start, because start copies the hooks; the same counter then serves the
    // later runs too.
    alerting.ring = [&rings] { ++rings; };
    // earlier_alerts() is null when the option is off, so the pointer is tested before it is asked
    // whether it has finished.
    const auto reopening_done = [this] { return app->earlier_alerts() && app->earlier_alerts()->finished(); };
    const auto id_of = [this](const QString& location) {
        for (const StoredRow& row : app->database()->fetch_all())
            if (row.text(QStringLiteral("location")) == location)
                return row.id();
        // A location that is not in the history gives -1, so a wait on its acknowledgement runs
        // out instead of finding another row.
        return qint64(-1);
    };
    const auto acknowledge = [](AlertWindow* alert) {
        alert->findChild<QPushButton*>(QStringLiteral("acknowledge_button"))->click();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    };
    // The old window is deleted before the new one is built, so the two runs do not overlap.
    const auto restart = [this] {
        app->close();
        app.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        start();
    };

    start();
    // The first run has its own look for earlier calls. The test lets it end before it sends
    // anything, so the calls below are clearly calls of this run.
    ASSERT_TRUE(pump_until([&] { return udp_ready() && reopening_done(); }));
    QUdpSocket socket;
    for (int room = 1; room <= 3; ++room)
        socket.writeDatagram("Emergency call blocked! Location:\"Room " + QByteArray::number(room) +
                                 "\" Dialled:911 Usr:201:\"Caller\" Extn:201:12:TDM:M1P2",
                             QHostAddress::LocalHost, app->udp_port());
    ASSERT_TRUE(pump_until([this] { return app->alert_windows().open_windows().size() == 3; }));
    app->monitor_tab()->test_system();
    ASSERT_TRUE(pump_until([this] { return app->alert_windows().open_windows().size() == 4; }));
    for (AlertWindow* alert : app->alert_windows().open_windows())
        if (value_of(alert, "Location") == QStringLiteral("Room 1"))
            acknowledge(alert);
    const qint64 room_1 = id_of(QStringLiteral("Room 1"));
    // The click does not mean that the record is in the database yet. Closing before it is there
    // could let Room 1 come back.
    ASSERT_TRUE(pump_until([&] { return fetch_acknowledgement(paths.database_file, room_1).has_value(); }));
    EventRecord yesterday;
    // 25 hours back is outside the last day, so this call stays closed although nobody
    // acknowledged it.
    yesterday.received_at = format_received_at(QDateTime::currentDateTime().addSecs(-25 * 3600));
    yesterday.location = QStringLiteral("Yesterday's room");
    yesterday.raw_message = QStringLiteral("Emergency call blocked! Dialled:911");
    app->database()->insert(yesterday);

    // The next start finds one call the earlier run could not store yet.
    app->close();
    // The steps of restart are spelled out here because the journal has to be written after the
    // old run has ended and before the new one reads it.
    app.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    const QByteArray journaled_at = format_received_at(QDateTime::currentDateTime().addSecs(-3600)).toUtf8();
    // One record on one line, closed by a line break. Its received time is an hour ago, so it
    // falls within the last day and has to be shown.
    testing::write_file(EventStore::journal_path(paths.database_file),
                        R"({"received_at":")" + journaled_at +
                            R"(","location":"Room 4","raw_message":"Emergency call blocked! Room 4","key":"k-4"})"
                            "\n");
    // Drops the rings of the first run, so the 1 expected below belongs to the reopening.
    rings = 0;
    start();
    ASSERT_TRUE(pump_until(reopening_done));
    QStringList followed;
    for (const auto& [key, alert] : app->alert_tracker().alerts()) {
        EXPECT_TRUE(alert.earlier_run);
        followed << alert.event().location;
    }
    // Room 4 comes last although its received time is the earliest, as its call enters the history
    // only in this run. Room 1, the full test and the call of the day before are absent.
    EXPECT_EQ(followed, (QStringList{QStringLiteral("Room 2"), QStringLiteral("Room 3"), QStringLiteral("Room 4")}));
    // Three calls reopen with a single ring, also though one of them came by way of the journal.
    EXPECT_EQ(rings, 1);
    const QList<AlertWindow*> reopened = app->alert_windows().open_windows();
    ASSERT_EQ(reopened.size(), 3);
    for (AlertWindow* alert : reopened)
        EXPECT_EQ(alert->windowTitle(), QStringLiteral("EMERGENCY CALL ALERT \u2014 from an earlier run"));
    const QString monitor = app->monitor_tab()->event_text()->toPlainText();
    EXPECT_EQ(monitor.count(QStringLiteral("From an earlier run, not acknowledged")), 3);
    EXPECT_TRUE(monitor.endsWith(QStringLiteral("\n3 emergency calls from an earlier run are not acknowledged\n")));
    EXPECT_EQ(log().count(QStringLiteral("| INFO | MainThread | 3 emergency calls from an earlier run are not "
                                         "acknowledged")),
              1)
        << log().toStdString();

    for (AlertWindow* alert : reopened)
        acknowledge(alert);
    // Looked up only now, because the call had no row in the history before this run took it from
    // the journal.
    const qint64 room_4 = id_of(QStringLiteral("Room 4"));
    ASSERT_TRUE(pump_until([&] { return fetch_acknowledgement(paths.database_file, room_4).has_value(); }));
    // All three records must be in the file before the restart, or an alert would open again for a
    // reason this test does not mean.
    ASSERT_TRUE(pump_until([&] {
        return fetch_acknowledgement(paths.database_file, id_of(QStringLiteral("Room 2"))).has_value() &&
               fetch_acknowledgement(paths.database_file, id_of(QStringLiteral("Room 3"))).has_value();
    }));

    restart();
    ASSERT_TRUE(pump_until(reopening_done));
    EXPECT_TRUE(app->alert_tracker().alerts().empty());
    EXPECT_TRUE(app->alert_windows().open_windows().isEmpty());
    EXPECT_TRUE(log().contains(QStringLiteral("No emergency call from an earlier run is waiting for acknowledgement")));
}

// Off, the start reads and writes nothing more: the history file stays as it was.
TEST_F(ApplicationFixture, WithoutTheReopeningTheStartLeavesTheHistoryAsItIs)
{
    start();
    EventRecord event;
    event.received_at = format_received_at(QDateTime::currentDateTime());
    event.raw_message = QStringLiteral("Emergency call blocked! Dialled:911");
    // Recent and not acknowledged, the very call that would come back if the reopening were on.
    app->database()->insert(event);
    app->close();
    app.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // Read after the application is closed and destroyed, so the bytes are those the run left
    // behind. The comparison below is made after a close as well.
    const QByteArray history = testing::read_file(paths.database_file);
    start();
    EXPECT_EQ(app->earlier_alerts(), nullptr);
    EXPECT_TRUE(app->alert_windows().open_windows().isEmpty());
    app->close();
    EXPECT_EQ(testing::read_file(paths.database_file), history);
    // The log holds both runs, so this covers the first start on an empty history as well as the
    // second one.
    EXPECT_FALSE(log().contains(QStringLiteral("earlier run")));
}

} // namespace
} // namespace olvane
