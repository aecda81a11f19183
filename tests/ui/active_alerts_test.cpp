#include "ui/active_alerts.h"

#include "history/alert_acknowledgements.h"
#include "history/history_database.h"
#include "intake/full_test.h"
#include "notify/notification_settings.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_folder.h"
#include "tests/support/wait_until.h"
#include "tests/ui/recording_dialogs.h"
#include "ui/alert_window.h"
#include "ui/event_screen.h"
#include "ui/history_tab.h"
#include "ui/monitor_tab.h"
#include "ui/overflow_window.h"

#include <QAccessible>
#include <QApplication>
#include <QCoreApplication>
#include <QCursor>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QLabel>
#include <QListWidget>
#include <QLocale>
#include <QPushButton>
#include <QScreen>
#include <QSignalSpy>
#include <QTableView>
#include <QTest>

#include <gtest/gtest.h>

namespace olvane {
namespace {

using namespace std::chrono_literals;
using Column = ActiveAlertsModel::Column;

// Builds the expected column as text, because extensions() reads the cells as strings.
QStringList numbers(std::initializer_list<int> extensions)
{
    QStringList texts;
    for (const int extension : extensions)
        texts << QString::number(extension);
    return texts;
}

// The monitor page on screen with its list on, a real history file, and a screen that opens two windows at
// most, so further calls wait; a clock the test moves and a bell it counts.
class ActiveAlertsTest : public ::testing::Test
{
protected:
    ActiveAlertsTest()
        : database(std::make_shared<HistoryDatabase>(folder.file(QStringLiteral("history.db")))),
          settings(std::make_shared<SettingsHolder>())
    {
        AlertTrackerHooks hooks;
        hooks.monotonic_ms = [this] { return clock_ms; };
        hooks.ring = [this] { ++rings; };
        screen = std::make_unique<EventScreen>(monitor, history, settings, database->path(), hooks, 2);
        list = screen->add_alert_list(dialogs);
        set([](AlertingSettings& a) { a.alert_list = true; });
        // The pointer stays where a test left it: away from the list, which holds new calls while it is over.
        QCursor::setPos(QGuiApplication::primaryScreen()->geometry().bottomRight());
        monitor.resize(1000, 700);
        monitor.show();
        list->refresh();
        QCoreApplication::processEvents();
    }
    ~ActiveAlertsTest() override { screen->close_all(); }

    // Edits a copy of the current settings and then replaces the whole set, so the snapshot others
    // may hold is not changed under them. The list is not refreshed here; a test that needs that
    // calls refresh itself.
    void set(const std::function<void(AlertingSettings&)>& change)
    {
        NotificationSettings next = *settings->current();
        change(next.alerting);
        settings->replace(next);
    }

    // A call without a database id, enough for tests that look only at the screen. Each call has
    // the same received time, so only the extension and the room tell them apart.
    static EventMessage call(int extension)
    {
        EventRecord event;
        event.received_at = QStringLiteral("2025-03-04 02:05:09 PM");
        event.dialed = QStringLiteral("911");
        event.user_name = QStringLiteral("Test Caller");
        event.user_extension = QString::number(extension);
        event.location = QStringLiteral("Room %1").arg(extension);
        event.raw_message = QStringLiteral("CALL: 911 dialled");
        return {std::nullopt, event};
    }
    // Inserts the call first, so that its message carries the id under which an acknowledgement
    // can later be looked up.
    EventMessage stored_call(int extension)
    {
        EventMessage message = call(extension);
        message.id = database->insert(message.event);
        return message;
    }

    QString cell(int row, Column column) const
    {
        return list->model()->data(list->model()->index(row, column)).toString();
    }
    QStringList extensions() const
    {
        QStringList shown;
        for (int row = 0; row < list->model()->rowCount(); ++row)
            shown << cell(row, ActiveAlertsModel::EXTENSION);
        return shown;
    }
    int row_of(const QString& extension) const { return static_cast<int>(extensions().indexOf(extension)); }
    // A deliberate press: on a row that has stood where it is for the settling time.
    void press_acknowledge(int row)
    {
        clock_ms += ActiveAlertsModel::SETTLE_MILLISECONDS;
        press_at_once(row);
    }
    void press_at_once(int row)
    {
        QTableView* view = list->view();
        view->scrollTo(list->model()->index(row, ActiveAlertsModel::ACKNOWLEDGE));
        const QPoint at = view->visualRect(list->model()->index(row, ActiveAlertsModel::ACKNOWLEDGE)).center();
        QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, at);
        QCoreApplication::processEvents();
    }
    AlertWindow* window_of(const QString& extension) const
    {
        for (AlertWindow* window : screen->alert_windows().open_windows()) {
            if (window->accessibleDescription().contains(QStringLiteral("Extension: ") + extension + QLatin1Char('\n')))
                return window;
        }
        return nullptr;
    }

    // The order of these members matters. The pages are initialised from the database, the
    // settings and the dialogs, so those come first; destruction runs in reverse, so the screen
    // goes before the pages it was built on.
    testing::TempFolder folder;
    testing::LogCapture log;
    std::shared_ptr<HistoryDatabase> database;
    std::shared_ptr<SettingsHolder> settings;
    testing::RecordingDialogs dialogs;
    MonitorTab monitor{settings, dialogs, [] { return ListenerStates{}; }, [] { return std::uint16_t(0); }};
    HistoryTab history{database, settings, dialogs};
    std::unique_ptr<EventScreen> screen;
    // Borrowed from the screen, which hands it out in add_alert_list; the fixture does not delete
    // it.
    ActiveAlerts* list = nullptr;
    qint64 clock_ms = 0;
    int rings = 0;
};

TEST(WaitedText, CountsSecondsThenMinutesThenHours)
{
    // The cases sit on the borders between units. Parts of a unit are cut, not rounded: 59,999 ms
    // is still 59 s, and 3,725,000 ms is 1 h 2 min 5 s but shows without its seconds. Negative
    // times show as zero, and hours run on past a day, so 90,000,000 ms is 25 h.
    const struct
    {
        qint64 ms;
        const char* text;
    } cases[] = {{-5, "0 s"},
                 {0, "0 s"},
                 {59'999, "59 s"},
                 {60'000, "1 min 00 s"},
                 {65'000, "1 min 05 s"},
                 {3'599'999, "59 min 59 s"},
                 {3'600'000, "1 h 00 min"},
                 {3'725'000, "1 h 02 min"},
                 {90'000'000, "25 h 00 min"}};
    for (const auto& c : cases)
        EXPECT_EQ(waited_text(c.ms), QLatin1String(c.text)) << c.ms;
}

TEST_F(ActiveAlertsTest, ListsOpenAndWaitingCallsNewestFirstAndTheirWaitAdvances)
{
    EXPECT_FALSE(list->isHidden());
    EXPECT_EQ(list->heading(), QStringLiteral("No active alerts"));
    screen->show_alerts({call(201), call(202), call(203)});
    clock_ms = 65'000;
    screen->show_alert(std::nullopt, call(204).event);
    ASSERT_EQ(screen->alert_windows().open_windows().size(), 2);
    ASSERT_EQ(screen->alert_windows().waiting_count(), 2);

    EXPECT_EQ(extensions(), numbers({204, 203, 202, 201}));
    EXPECT_EQ(list->heading(), QStringLiteral("4 active alerts"));
    EXPECT_EQ(list->findChild<QLabel*>(QStringLiteral("active_alerts_heading"))->text(), list->heading());
    EXPECT_EQ(cell(0, ActiveAlertsModel::TIME), QStringLiteral("2025-03-04 02:05:09 PM"));
    EXPECT_EQ(cell(0, ActiveAlertsModel::CALLER), QStringLiteral("Test Caller"));
    EXPECT_EQ(cell(0, ActiveAlertsModel::LOCATION), QStringLiteral("Room 204"));
    EXPECT_EQ(cell(0, ActiveAlertsModel::WAITED), QStringLiteral("0 s"));
    EXPECT_EQ(cell(3, ActiveAlertsModel::WAITED), QStringLiteral("1 min 05 s"));

    // Each refresh repaints the waited times in sight, and nothing else.
    QSignalSpy repaints(list->model(), &QAbstractItemModel::dataChanged);
    clock_ms = 3'725'000;
    list->refresh();
    ASSERT_EQ(repaints.size(), 1);
    const QModelIndex first = repaints[0][0].value<QModelIndex>();
    const QModelIndex last = repaints[0][1].value<QModelIndex>();
    EXPECT_EQ(first.column(), ActiveAlertsModel::WAITED);
    EXPECT_EQ(last.column(), ActiveAlertsModel::WAITED);
    EXPECT_EQ(first.row(), 0);
    EXPECT_EQ(last.row(), 3);
    EXPECT_EQ(cell(3, ActiveAlertsModel::WAITED), QStringLiteral("1 h 02 min"));

    // The newest have the windows; acknowledged in its window: gone from the list, and the newest call without
    // one gets it, still listed.
    EXPECT_NE(window_of(QStringLiteral("204")), nullptr);
    ASSERT_NE(window_of(QStringLiteral("203")), nullptr);
    window_of(QStringLiteral("203"))->findChild<QPushButton*>(QStringLiteral("acknowledge_button"))->click();
    QCoreApplication::processEvents();
    EXPECT_EQ(extensions(), numbers({204, 202, 201}));
    EXPECT_NE(window_of(QStringLiteral("202")), nullptr);
    EXPECT_EQ(list->heading(), QStringLiteral("3 active alerts"));
}

TEST_F(ActiveAlertsTest, AcknowledgedInTheListTheWindowClosesOrTheCallLeavesTheWaitingList)
{
    set([](AlertingSettings& a) {
        a.record_acknowledgements = true;
        a.record_ack_details = true;
    });
    create_acknowledgement_table(database->path(), true);
    std::vector<EventMessage> calls{stored_call(201), stored_call(202), stored_call(203), stored_call(204)};
    screen->show_alerts(calls);
    ASSERT_NE(window_of(QStringLiteral("203")), nullptr);
    EXPECT_EQ(screen->alert_windows().waiting_count(), 2);
    EXPECT_EQ(screen->alert_windows().overflow_window(), nullptr) << "the list has the calls without a window";

    // An open one: its window closes and makes room for the newest call without one.
    press_acknowledge(row_of(QStringLiteral("203")));
    // Closed; the window itself may be kept and show another call now.
    EXPECT_EQ(window_of(QStringLiteral("203")), nullptr);
    EXPECT_EQ(extensions(), numbers({204, 202, 201}));
    EXPECT_NE(window_of(QStringLiteral("202")), nullptr);
    EXPECT_EQ(screen->alert_windows().waiting_count(), 1);

    // One without a window: it goes, and no window ever opens for it.
    press_acknowledge(row_of(QStringLiteral("201")));
    EXPECT_EQ(extensions(), numbers({204, 202}));
    EXPECT_EQ(screen->alert_windows().waiting_count(), 0);
    EXPECT_EQ(window_of(QStringLiteral("201")), nullptr);
    EXPECT_EQ(screen->alert_windows().open_windows().size(), 2);

    window_of(QStringLiteral("204"))->findChild<QPushButton*>(QStringLiteral("acknowledge_button"))->click();
    QCoreApplication::processEvents();
    EXPECT_EQ(extensions(), numbers({202}));
    EXPECT_TRUE(dialogs.boxes.empty()) << "one at a time is not asked about";

    ASSERT_TRUE(testing::wait_until([&] { return log.messages(QStringLiteral("INFO")).size() >= 3; }, 30s))
        << log.text().toStdString();
    const auto how = [&](const EventMessage& message) {
        const std::optional<Acknowledgement> record = fetch_acknowledgement_record(database->path(), *message.id);
        return record ? record->details.how : QStringLiteral("(none)");
    };
    EXPECT_EQ(how(calls[0]), QStringLiteral("list"));
    EXPECT_EQ(how(calls[1]), QStringLiteral("(none)"));
    EXPECT_EQ(how(calls[2]), QStringLiteral("list"));
    EXPECT_EQ(how(calls[3]), QStringLiteral("button"));
    EXPECT_TRUE(log.messages(QStringLiteral("ERROR")).isEmpty()) << log.text().toStdString();
}

// More calls than the waiting list holds: every one is listed, also those only counted beyond the waiting list,
// and the selected ones go together once the operator agrees.
TEST_F(ActiveAlertsTest, ThousandsOfSelectedCallsAreAcknowledgedTogetherOnlyOnceTheOperatorAgrees)
{
    const int count = AlertWindows::MAX_LISTED_WAITING + 3;
    std::vector<EventMessage> calls;
    for (int i = 0; i < count; ++i)
        calls.push_back(call(1000 + i));
    screen->show_alerts(calls);
    clock_ms += ActiveAlertsModel::SETTLE_MILLISECONDS;
    ASSERT_EQ(list->model()->rowCount(), count);
    EXPECT_EQ(list->heading(), QStringLiteral("%1 active alerts").arg(count));
    EXPECT_EQ(screen->alert_windows().overflow_window(), nullptr);
    EXPECT_EQ(screen->alert_windows().open_windows().size(), 2);

    QTableView* view = list->view();
    view->selectRow(0);
    view->selectionModel()->select(list->model()->index(1, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
    dialogs.question_answers = {false};
    list->acknowledge_selected_button()->click();
    ASSERT_EQ(dialogs.boxes.size(), 1u);
    EXPECT_EQ(dialogs.boxes[0].title, QStringLiteral("Acknowledge Alerts"));
    EXPECT_EQ(dialogs.boxes[0].text,
              QStringLiteral("Acknowledge the 2 selected emergency calls? Their alert windows close."));
    EXPECT_EQ(list->model()->rowCount(), count) << "answered no";

    // The oldest call was pushed off the waiting calls and can no longer get a window, but is a row all the same.
    const int unlisted = row_of(QStringLiteral("1000"));
    ASSERT_EQ(unlisted, count - 1);
    EXPECT_TRUE(screen->tracker().alerts().begin()->second.unlisted);
    view->selectRow(unlisted);
    clock_ms += ActiveAlertsModel::SETTLE_MILLISECONDS; // the row above it went
    list->acknowledge_selected_button()->click();
    EXPECT_EQ(dialogs.boxes.size(), 1u);
    EXPECT_EQ(list->model()->rowCount(), count - 1);
    EXPECT_EQ(screen->alert_windows().waiting_count(), AlertWindows::MAX_LISTED_WAITING);

    view->selectAll();
    clock_ms += ActiveAlertsModel::SETTLE_MILLISECONDS;
    list->acknowledge_selected_button()->click();
    ASSERT_EQ(dialogs.boxes.size(), 2u);
    EXPECT_EQ(dialogs.boxes[1].text,
              QStringLiteral("Acknowledge the %1 selected emergency calls? Their alert windows close.").arg(count - 1));
    QCoreApplication::processEvents();
    EXPECT_EQ(list->model()->rowCount(), 0);
    EXPECT_EQ(list->heading(), QStringLiteral("No active alerts"));
    EXPECT_TRUE(screen->tracker().alerts().empty());
    EXPECT_EQ(screen->alert_windows().waiting_count(), 0);
    EXPECT_TRUE(screen->alert_windows().open_windows().isEmpty());
}

// A press lands on the call that stood under the pointer: a row that has just come or moved there is left
// alone, and while the pointer is over the rows new calls wait in a band instead of pushing them down.
TEST_F(ActiveAlertsTest, NoPressActsOnARowThatJustCameOrMovedUnderThePointer)
{
    screen->show_alerts({call(201), call(202)});
    ASSERT_EQ(extensions(), numbers({202, 201}));
    for (const qint64 after : {0, 150, 900}) {
        SCOPED_TRACE(after);
        clock_ms += after;
        press_at_once(0);
        EXPECT_EQ(extensions(), numbers({202, 201})) << "pressed too soon after the call came";
        clock_ms -= after;
    }
    clock_ms += ActiveAlertsModel::SETTLE_MILLISECONDS;

    // The pointer is over the rows now: a new call is counted above them, and the rows stay in place.
    QTest::mouseMove(list->view()->viewport(), list->view()->visualRect(list->model()->index(0, 0)).center());
    QCoreApplication::processEvents();
    ASSERT_TRUE(list->view()->viewport()->underMouse());
    screen->show_alert(std::nullopt, call(203).event);
    screen->show_alert(std::nullopt, call(204).event);
    EXPECT_EQ(extensions(), numbers({202, 201}));
    EXPECT_FALSE(list->new_calls_band()->isHidden());
    EXPECT_EQ(list->new_calls_band()->text(), QStringLiteral("2 new calls"));
    EXPECT_EQ(list->heading(), QStringLiteral("4 active alerts"));
    press_at_once(0);
    EXPECT_EQ(extensions(), numbers({201})) << "the row that stood there went, not a new call";
    EXPECT_NE(window_of(QStringLiteral("203")), nullptr);

    // The remaining row moved up under the pointer: not yet.
    press_at_once(0);
    EXPECT_EQ(extensions(), numbers({201}));

    // Shown once asked for (or once the pointer leaves), newest first, and not pressable at once.
    list->new_calls_band()->click();
    EXPECT_EQ(extensions(), numbers({204, 203, 201}));
    EXPECT_TRUE(list->new_calls_band()->isHidden());
    press_at_once(0);
    EXPECT_EQ(extensions(), numbers({204, 203, 201}));

    // Space on a settled selected row acknowledges it through the same guard; Tab leaves the list.
    clock_ms += ActiveAlertsModel::SETTLE_MILLISECONDS;
    list->view()->selectRow(2);
    QTest::keyClick(list->view(), Qt::Key_Space);
    EXPECT_EQ(extensions(), numbers({204, 203}));
    EXPECT_FALSE(list->view()->tabKeyNavigation());
}

// Tab walks the monitor page in reading order, through the list and out of the received events.
TEST_F(ActiveAlertsTest, TabReachesEveryControlOfThePageInReadingOrder)
{
    screen->show_alert(std::nullopt, call(201).event);
    list->view()->selectRow(0);
    monitor.activateWindow();
    QApplication::setActiveWindow(&monitor);
    monitor.diagnostics_button()->setFocus(Qt::TabFocusReason);
    QStringList order;
    for (int step = 0; step < 4; ++step) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        order << QApplication::focusWidget()->objectName();
    }
    EXPECT_EQ(order, (QStringList{QStringLiteral("acknowledge_selected_button"), QStringLiteral("active_alerts_view"),
                                  QStringLiteral("event_text"), QStringLiteral("run_full_test_button")}))
        << order.join(QLatin1Char(' ')).toStdString();
}

TEST_F(ActiveAlertsTest, SilenceSitsBesideEitherCountAndANewCallRingsAtOnce)
{
    set([](AlertingSettings& a) {
        a.repeat_alarm = true;
        a.repeat_alarm_seconds = 5;
    });
    // Two buttons for one silence, one beside the list and one beside the monitor's own count.
    // Both must agree at each step, whichever is pressed.
    QPushButton* in_list = list->silence_button();
    QPushButton* in_monitor = monitor.silence_button();
    EXPECT_TRUE(in_list->isHidden());
    EXPECT_TRUE(in_monitor->isHidden());
    screen->show_alert(std::nullopt, call(201).event);
    list->refresh();
    // The clock has not moved, so this is the bell of the arrival itself and not a repeat.
    EXPECT_EQ(rings, 1);
    EXPECT_FALSE(in_list->isHidden());
    EXPECT_FALSE(in_monitor->isHidden());
    EXPECT_EQ(in_monitor->text(), QStringLiteral("Silence"));
    EXPECT_EQ(monitor.waiting_label()->text(), QStringLiteral("1 alert waiting for acknowledgement"));

    in_list->click();
    EXPECT_FALSE(in_list->isEnabled());
    EXPECT_FALSE(in_monitor->isEnabled());
    EXPECT_TRUE(in_monitor->text().startsWith(QStringLiteral("Silenced until "))) << in_monitor->text().toStdString();
    // A minute is twelve intervals of 5 seconds, but it lies within the two minutes a silence
    // lasts by default, so the tick rings nothing.
    clock_ms = 60'000;
    screen->tracker().tick();
    EXPECT_EQ(rings, 1);
    EXPECT_EQ(list->model()->rowCount(), 1) << "silenced, not acknowledged";

    screen->show_alert(std::nullopt, call(202).event);
    EXPECT_EQ(rings, 2) << "the new call rings at once";
    EXPECT_TRUE(in_monitor->isEnabled());
    EXPECT_EQ(in_monitor->text(), QStringLiteral("Silence"));
    EXPECT_EQ(in_list->text(), QStringLiteral("Silence"));

    in_monitor->click();
    EXPECT_FALSE(in_list->isEnabled()) << "one silence, whichever button";
    set([](AlertingSettings& a) { a.repeat_alarm = false; });
    // The silence is still running here, but with the repeat off there is nothing left to silence,
    // so the button is hidden and not merely disabled.
    list->refresh();
    EXPECT_TRUE(in_list->isHidden()) << "nothing repeats to silence";
}

TEST_F(ActiveAlertsTest, WhileOffTheListIsHiddenAndHoldsNothing)
{
    set([](AlertingSettings& a) { a.alert_list = false; });
    list->refresh();
    EXPECT_TRUE(list->isHidden());
    screen->show_alerts({call(201), call(202), call(203)});
    // The calls are still tracked and two have windows; only the list's own rows are held back.
    EXPECT_EQ(list->model()->rowCount(), 0);
    EXPECT_TRUE(monitor.silence_button()->isHidden());

    // Turned on while calls are open: they are all there at once.
    set([](AlertingSettings& a) { a.alert_list = true; });
    // This refresh must fill the list from the calls already tracked, since no new call arrives to
    // trigger it.
    list->refresh();
    EXPECT_FALSE(list->isHidden());
    EXPECT_EQ(extensions(), numbers({203, 202, 201}));
    set([](AlertingSettings& a) { a.alert_list = false; });
    list->refresh();
    EXPECT_TRUE(list->isHidden());
    EXPECT_EQ(list->model()->rowCount(), 0);
}

TEST_F(ActiveAlertsTest, ACallFromAnEarlierRunIsMarkedInItsRow)
{
    const EventMessage stored = stored_call(301);
    EventRecord earlier = stored.event;
    earlier.id = stored.id;
    screen->reopen_alerts({earlier}, {false}, QString());
    screen->show_alert(std::nullopt, call(302).event);
    ASSERT_EQ(extensions(), numbers({302, 301}));
    EXPECT_EQ(cell(0, ActiveAlertsModel::TIME), QStringLiteral("2025-03-04 02:05:09 PM"));
    EXPECT_EQ(cell(1, ActiveAlertsModel::TIME), QStringLiteral("2025-03-04 02:05:09 PM, from an earlier run"));
    // The mark is never cut by the column.
    const QTableView* view = list->view();
    EXPECT_GE(view->columnWidth(ActiveAlertsModel::TIME),
              view->fontMetrics().horizontalAdvance(cell(1, ActiveAlertsModel::TIME)));
}

// Whether the window's edges, all round, show something other than the alert's red: the band of a test.
bool banded_all_round(AlertWindow* window)
{
    const QImage image = window->grab().toImage();
    const QColor red{QStringLiteral("#bd1e1e")};
    const int w = image.width();
    const int h = image.height();
    for (const QPoint at : {QPoint(3, 3), QPoint(w / 2, 3), QPoint(w - 4, h / 2), QPoint(w / 2, h - 4),
                            QPoint(3, h / 2), QPoint(w - 4, h - 4)}) {
        if (image.pixelColor(at) == red)
            return false;
    }
    return true;
}

// A test call says so in its row and all round its window, also after its window was withdrawn for newer
// calls and opened again; with the option off nothing is marked.
TEST_F(ActiveAlertsTest, ATestCallIsMarkedInItsRowAndAllRoundItsWindow)
{
    EventMessage test = call(238);
    test.event.raw_message = QString::fromLatin1(FULL_TEST_RECORD);
    screen->show_alerts({test});
    ASSERT_EQ(screen->alert_windows().open_windows().size(), 1);
    AlertWindow* unmarked = screen->alert_windows().open_windows().front();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(unmarked));
    EXPECT_EQ(cell(0, ActiveAlertsModel::TIME), QStringLiteral("2025-03-04 02:05:09 PM"));
    EXPECT_FALSE(banded_all_round(unmarked));
    EXPECT_EQ(unmarked->findChild<QWidget*>(QStringLiteral("alert_details_scroll"))->mapTo(unmarked, QPoint(0, 0)).x(),
              22);
    clock_ms += ActiveAlertsModel::SETTLE_MILLISECONDS;
    screen->acknowledge_from_list({list->model()->key(0)});
    QCoreApplication::processEvents();

    set([](AlertingSettings& a) { a.mark_test_alerts = true; });
    screen->show_alerts({test});
    screen->show_alerts({call(201), call(202)});
    ASSERT_EQ(extensions(), numbers({202, 201, 238}));
    EXPECT_EQ(cell(2, ActiveAlertsModel::TIME), QStringLiteral("2025-03-04 02:05:09 PM, test"));
    EXPECT_EQ(cell(0, ActiveAlertsModel::TIME), QStringLiteral("2025-03-04 02:05:09 PM"));
    EXPECT_GE(list->view()->columnWidth(ActiveAlertsModel::TIME),
              list->view()->fontMetrics().horizontalAdvance(
                  QStringLiteral("2025-03-04 02:05:09 PM, from an earlier run, test")));
    // Two windows at most: the test's went to the newer calls.
    for (AlertWindow* window : screen->alert_windows().open_windows())
        EXPECT_FALSE(window->marked_as_test());

    clock_ms += ActiveAlertsModel::SETTLE_MILLISECONDS;
    screen->acknowledge_from_list({list->model()->key(0)});
    QCoreApplication::processEvents();
    ASSERT_EQ(extensions(), numbers({201, 238}));
    AlertWindow* marked = nullptr;
    for (AlertWindow* window : screen->alert_windows().open_windows()) {
        if (window->accessibleDescription().contains(QStringLiteral("Extension: 238\n")))
            marked = window;
    }
    ASSERT_NE(marked, nullptr) << "the test call has its window again";
    ASSERT_TRUE(QTest::qWaitForWindowExposed(marked));
    EXPECT_TRUE(marked->marked_as_test());
    EXPECT_EQ(marked->windowTitle(), QStringLiteral("TEST \u2014 no emergency"));
    EXPECT_TRUE(banded_all_round(marked));
    const QWidget* details = marked->findChild<QWidget*>(QStringLiteral("alert_details_scroll"));
    EXPECT_GT(details->mapTo(marked, QPoint(0, 0)).x(), 22) << "the band takes room of its own";
}

// The painted ACKNOWLEDGE of a row is no control: each cell tells a screen reader which keys acknowledge.
TEST_F(ActiveAlertsTest, EachCellTellsAScreenReaderHowToAcknowledge)
{
    screen->show_alert(std::nullopt, call(201).event);
    ASSERT_EQ(list->model()->rowCount(), 1);
    QAccessibleInterface* table = QAccessible::queryAccessibleInterface(list->view());
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table->text(QAccessible::Description), QStringLiteral("Space or Return acknowledges the selected calls"));
    ASSERT_NE(table->tableInterface(), nullptr);
    for (const int column : {int(ActiveAlertsModel::TIME), int(ActiveAlertsModel::ACKNOWLEDGE)}) {
        QAccessibleInterface* cell = table->tableInterface()->cellAt(0, column);
        ASSERT_NE(cell, nullptr);
        EXPECT_EQ(cell->text(QAccessible::Description),
                  QStringLiteral("Space or Return acknowledges the selected calls"));
    }
    EXPECT_EQ(table->tableInterface()->cellAt(0, ActiveAlertsModel::ACKNOWLEDGE)->text(QAccessible::Name),
              QStringLiteral("ACKNOWLEDGE"));
    EXPECT_EQ(table->tableInterface()->cellAt(0, ActiveAlertsModel::EXTENSION)->text(QAccessible::Name),
              QStringLiteral("201"));
}

// A screen reader presses a row's ACKNOWLEDGE through its "Acknowledge" action: the same guard as a click (a row
// that just came or moved there is left alone), the same acknowledgement, and only that row's call.
TEST_F(ActiveAlertsTest, AScreenReadersAcknowledgeActsOnTheRowThroughTheGuard)
{
    set([](AlertingSettings& a) {
        a.record_acknowledgements = true;
        a.record_ack_details = true;
    });
    create_acknowledgement_table(database->path(), true);
    const std::vector<EventMessage> calls{stored_call(201), stored_call(202), stored_call(203)};
    screen->show_alerts(calls);
    ASSERT_EQ(extensions(), numbers({203, 202, 201}));
    QAccessibleInterface* table = QAccessible::queryAccessibleInterface(list->view());
    ASSERT_NE(table, nullptr);
    ASSERT_NE(table->tableInterface(), nullptr);
    EXPECT_EQ(table->childCount(), 3 * ActiveAlertsModel::COLUMN_COUNT);
    const auto acknowledge_of = [&](int row) {
        QAccessibleInterface* cell = table->tableInterface()->cellAt(row, ActiveAlertsModel::ACKNOWLEDGE);
        EXPECT_NE(cell, nullptr);
        return cell;
    };
    QAccessibleInterface* button = acknowledge_of(1);
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(button->role(), QAccessible::Button);
    EXPECT_EQ(button->text(QAccessible::Name), QStringLiteral("ACKNOWLEDGE"));
    EXPECT_EQ(table->indexOfChild(button), 1 * ActiveAlertsModel::COLUMN_COUNT + ActiveAlertsModel::ACKNOWLEDGE);
    ASSERT_NE(button->actionInterface(), nullptr);
    EXPECT_EQ(button->actionInterface()->actionNames(), QStringList{QStringLiteral("Acknowledge")});
    // The other cells keep a cell's own action: selecting the row.
    QAccessibleInterface* caller = table->tableInterface()->cellAt(2, ActiveAlertsModel::CALLER);
    ASSERT_NE(caller, nullptr);
    EXPECT_EQ(caller->role(), QAccessible::Cell);
    ASSERT_EQ(caller->tableCellInterface()->columnHeaderCells().size(), 1);
    EXPECT_EQ(caller->tableCellInterface()->columnHeaderCells().front()->text(QAccessible::Name),
              QStringLiteral("User"));
    caller->actionInterface()->doAction(QAccessibleActionInterface::toggleAction());
    EXPECT_TRUE(list->view()->selectionModel()->isRowSelected(2, {}));
    list->view()->clearSelection();

    for (const qint64 after : {0, 900}) {
        SCOPED_TRACE(after);
        clock_ms += after;
        acknowledge_of(1)->actionInterface()->doAction(QStringLiteral("Acknowledge"));
        QCoreApplication::processEvents();
        EXPECT_EQ(extensions(), numbers({203, 202, 201})) << "too soon after the call came";
        clock_ms -= after;
    }
    clock_ms += ActiveAlertsModel::SETTLE_MILLISECONDS;
    acknowledge_of(1)->actionInterface()->doAction(QStringLiteral("Acknowledge"));
    QCoreApplication::processEvents();
    EXPECT_EQ(extensions(), numbers({203, 201}));
    ASSERT_TRUE(testing::wait_until(
        [&] { return fetch_acknowledgement_record(database->path(), *calls[1].id).has_value(); }, 30s));
    EXPECT_EQ(fetch_acknowledgement_record(database->path(), *calls[1].id)->details.how, QStringLiteral("list"));

    // The rows below moved up: the row now at 1 has just come there.
    acknowledge_of(1)->actionInterface()->doAction(QStringLiteral("Acknowledge"));
    QCoreApplication::processEvents();
    EXPECT_EQ(extensions(), numbers({203, 201}));
    clock_ms += ActiveAlertsModel::SETTLE_MILLISECONDS;
    acknowledge_of(1)->actionInterface()->doAction(QStringLiteral("Acknowledge"));
    QCoreApplication::processEvents();
    EXPECT_EQ(extensions(), numbers({203}));
}

// A call from an earlier run has waited since it came, not since this run showed it again.
TEST_F(ActiveAlertsTest, ACallFromAnEarlierRunHasWaitedSinceItCame)
{
    EventMessage stored = stored_call(301);
    EventRecord earlier = stored.event;
    earlier.id = stored.id;
    earlier.received_at =
        QLocale::c().toString(QDateTime::currentDateTime().addSecs(-72), QStringLiteral("yyyy-MM-dd hh:mm:ss AP"));
    screen->reopen_alerts({earlier}, {false}, QString());
    ASSERT_EQ(extensions(), numbers({301}));
    EXPECT_TRUE(cell(0, ActiveAlertsModel::WAITED).startsWith(QStringLiteral("1 min 1")))
        << cell(0, ActiveAlertsModel::WAITED).toStdString();
}

// For a screen reader's check from outside (tests/support/atspi_list.py): the list with three calls, on the steady
// clock, until the file named in OLVANE_SHOW_LIST_UNTIL exists (a minute at most); then prints the extensions
// still listed.
TEST(ShowListChild, ShowsThreeCallsUntilTold)
{
    const QString stop_file = qEnvironmentVariable("OLVANE_SHOW_LIST_UNTIL");
    if (stop_file.isEmpty())
        GTEST_SKIP() << "run by scripts/ci.d/53-x11.sh";
    if (qEnvironmentVariableIsSet("QT_LINUX_ACCESSIBILITY_ALWAYS_ON"))
        QTRY_VERIFY_WITH_TIMEOUT(QAccessible::isActive(), 10'000);
    testing::TempFolder folder;
    auto settings = std::make_shared<SettingsHolder>();
    NotificationSettings next = *settings->current();
    next.alerting.alert_list = true;
    settings->replace(next);
    testing::RecordingDialogs dialogs;
    MonitorTab monitor{settings, dialogs, [] { return ListenerStates{}; }, [] { return std::uint16_t(0); }};
    HistoryTab history{std::make_shared<HistoryDatabase>(folder.file(QStringLiteral("history.db"))), settings, dialogs};
    EventScreen screen(monitor, history, settings, folder.file(QStringLiteral("history.db")), {}, 2);
    ActiveAlerts* list = screen.add_alert_list(dialogs);
    QCursor::setPos(QGuiApplication::primaryScreen()->geometry().bottomRight());
    monitor.resize(1000, 700);
    monitor.show();
    list->refresh();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&monitor));
    std::vector<EventMessage> calls;
    for (const int extension : {201, 202, 203}) {
        EventRecord event;
        event.dialed = QStringLiteral("911");
        event.user_extension = QString::number(extension);
        event.location = QStringLiteral("Room %1").arg(extension);
        calls.push_back({std::nullopt, event});
    }
    screen.show_alerts(calls);
    std::printf("list shown\n");
    std::fflush(stdout);
    QElapsedTimer waited;
    waited.start();
    while (!QFile::exists(stop_file) && waited.elapsed() < 60'000)
        QTest::qWait(50);
    QStringList listed;
    for (int row = 0; row < list->model()->rowCount(); ++row)
        listed << list->model()->index(row, ActiveAlertsModel::EXTENSION).data().toString();
    std::printf("listed: %s\n", qPrintable(listed.join(QLatin1Char(','))));
    std::fflush(stdout);
    screen.close_all();
}

} // namespace
} // namespace olvane
