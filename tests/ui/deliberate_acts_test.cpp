// Presses and close requests that land as a new call arrives, on the alert's button and title bar and on the
// waiting list, and the list of active alerts as the working surface: the newest few windows, live calls first,
// its own window on top.
#include "history/history_database.h"
#include "notify/notification_settings.h"
#include "tests/support/temp_folder.h"
#include "tests/ui/recording_dialogs.h"
#include "ui/active_alerts.h"
#include "ui/alert_window.h"
#include "ui/event_screen.h"
#include "ui/history_tab.h"
#include "ui/monitor_tab.h"
#include "ui/overflow_window.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QListWidget>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTableView>
#include <QTest>
#include <QWindow>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace olvane {
namespace {

EventRecord call_record(int extension)
{
    EventRecord event;
    event.received_at = QStringLiteral("2025-03-04 02:05:09 PM");
    event.dialed = QStringLiteral("911");
    event.user_name = QStringLiteral("Caller %1").arg(extension);
    event.user_extension = QString::number(extension);
    event.location = QStringLiteral("Room %1").arg(extension);
    event.raw_message = QStringLiteral("CALL: 911 dialled");
    return event;
}

QStringList numbers(std::initializer_list<int> extensions)
{
    QStringList texts;
    for (const int extension : extensions)
        texts << QString::number(extension);
    return texts;
}

void settle_deletions()
{
    QCoreApplication::sendPostedEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
}

// What the window system sends for the title bar's close (or its keys): a close request to the native window,
// which reaches the widget as a spontaneous close event. Returns whether the window took it.
bool request_close(QWidget* window)
{
    QCloseEvent request;
    QCoreApplication::sendEvent(window->windowHandle(), &request);
    settle_deletions();
    return request.isAccepted();
}

// A press and release through the window system on the middle of widget, in its top-level window.
void click_through_window_system(QWidget* widget, QPoint at = {})
{
    QWidget* top = widget->window();
    const QPoint point = widget->mapTo(top, at.isNull() ? widget->rect().center() : at);
    QTest::mouseClick(top->windowHandle(), Qt::LeftButton, Qt::NoModifier, point);
    settle_deletions();
}

QPushButton* acknowledge_button(AlertWindow* window)
{
    return window->findChild<QPushButton*>(QStringLiteral("acknowledge_button"));
}

// Each window opens as its call arrives; the press or close request comes 0 to 900 ms later.
TEST(ArrivalMomentTest, NeitherThePressNorTheTitleBarCloseActsInTheAlertsFirstSecond)
{
    const std::vector<int> delays{0, 150, 250, 600, 900};
    for (const bool close_request : {false, true}) {
        SCOPED_TRACE(close_request ? "title bar close" : "ACKNOWLEDGE");
        AlertWindows alerts;
        std::vector<QPointer<AlertWindow>> windows;
        std::vector<std::unique_ptr<QSignalSpy>> acknowledged;
        for (std::size_t i = 0; i < delays.size(); ++i) {
            windows.emplace_back(alerts.show_alert(call_record(int(200 + i)), QString()));
            ASSERT_TRUE(QTest::qWaitForWindowExposed(windows.back()));
            acknowledged.push_back(std::make_unique<QSignalSpy>(windows.back().data(), &AlertWindow::acknowledged));
        }
        QElapsedTimer since;
        since.start();
        for (std::size_t i = 0; i < delays.size(); ++i) {
            SCOPED_TRACE(delays[i]);
            QTest::qWait(int(std::max<qint64>(0, delays[i] - since.elapsed())));
            ASSERT_LT(since.elapsed(), AlertWindow::PRESS_GUARD_MS) << "the machine is too slow for this check";
            if (close_request)
                EXPECT_FALSE(request_close(windows[i]));
            else
                click_through_window_system(acknowledge_button(windows[i]));
            ASSERT_FALSE(windows[i].isNull());
            EXPECT_TRUE(windows[i]->isVisible());
            EXPECT_EQ(acknowledged[i]->size(), 0);
        }

        // After the second the same act is meant: the title bar's close closes as the button does.
        QTest::qWait(int(AlertWindow::PRESS_GUARD_MS + 50 - since.elapsed()));
        if (close_request)
            EXPECT_TRUE(request_close(windows[0]));
        else
            click_through_window_system(acknowledge_button(windows[0]));
        EXPECT_TRUE(windows[0].isNull() || !windows[0]->isVisible());
        EXPECT_EQ(acknowledged[0]->size(), 1);
        if (!windows[0].isNull()) {
            EXPECT_EQ(windows[0]->closed_by_button(), !close_request);
        }
        alerts.close_all();
    }
}

TEST(ArrivalMomentTest, AMovedAlertIsGuardedAgainAndTheProgramsOwnCloseIsNeverRefused)
{
    AlertWindows alerts;
    QPointer<AlertWindow> alert = alerts.show_alert(call_record(201), QString());
    ASSERT_TRUE(QTest::qWaitForWindowExposed(alert));
    QTest::qWait(int(AlertWindow::PRESS_GUARD_MS + 50));
    ASSERT_TRUE(alert->accepts_presses());
    // The window system placed it somewhere else: the title bar's close is now where something else was.
    alert->move(alert->pos() + QPoint(40, 30));
    QCoreApplication::processEvents();
    EXPECT_FALSE(alert->accepts_presses());
    EXPECT_FALSE(request_close(alert));
    EXPECT_TRUE(alert->isVisible());

    QPointer<AlertWindow> fresh = alerts.show_alert(call_record(202), QString());
    ASSERT_TRUE(QTest::qWaitForWindowExposed(fresh));
    fresh->close(); // the program's, as the list's ACKNOWLEDGE does it
    settle_deletions();
    EXPECT_TRUE(fresh.isNull() || !fresh->isVisible());
}

// A real click on the title bar's close under a window manager, made by xdotool as the pointer would, as the
// alert comes and once it has stood for its second. Run under Xvfb and openbox by scripts/ci.d/53-x11.sh.
TEST(TitleBarCloseX11, AClickOnTheCloseButtonAsTheAlertOpensIsRefusedAndOneAfterItCloses)
{
    const QString xdotool = QStandardPaths::findExecutable(QStringLiteral("xdotool"));
    if (QGuiApplication::platformName() != QLatin1String("xcb") || xdotool.isEmpty())
        GTEST_SKIP() << "needs an X server with a window manager, and xdotool";
    AlertWindows alerts;
    QPointer<AlertWindow> alert = alerts.show_alert(call_record(201), QString());
    QSignalSpy acknowledged(alert.data(), &AlertWindow::acknowledged);
    QElapsedTimer since;
    since.start();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(alert));
    // The window manager frames it a moment after it maps it.
    QTRY_VERIFY_WITH_TIMEOUT(alert->frameGeometry().top() < alert->geometry().top(), 3000);
    const QRect frame = alert->frameGeometry();
    const int title = alert->geometry().top() - frame.top();
    // openbox puts the close button last in the title bar, a square as high as the bar's inside.
    const QPoint close_button(frame.right() - title / 2 - 2, frame.top() + title / 2);
    const auto click = [&] {
        QProcess::execute(xdotool, {QStringLiteral("mousemove"), QString::number(close_button.x()),
                                    QString::number(close_button.y()), QStringLiteral("click"), QStringLiteral("1")});
        QTest::qWait(200);
        settle_deletions();
    };
    QTest::qWait(int(std::max<qint64>(0, 250 - since.elapsed())));
    ASSERT_FALSE(alert->accepts_presses()) << "placed " << since.elapsed() << " ms ago";
    click();
    ASSERT_FALSE(alert.isNull());
    EXPECT_TRUE(alert->isVisible()) << "closed by a click " << since.elapsed() << " ms after it came";
    EXPECT_EQ(acknowledged.size(), 0);

    QTRY_VERIFY_WITH_TIMEOUT(alert->accepts_presses(), 3000);
    click();
    QTRY_COMPARE_WITH_TIMEOUT(acknowledged.size(), 1, 3000);
    EXPECT_TRUE(alert.isNull() || !alert->isVisible());
    if (!alert.isNull()) {
        EXPECT_FALSE(alert->closed_by_button()) << "the title bar's close, not ACKNOWLEDGE";
    }
}

// Two windows at most, so further calls wait in the overflow window; each new call goes on top of its list.
TEST(ArrivalMomentTest, AClickOnTheWaitingListInTheSecondAfterANewCallOpensNothing)
{
    AlertWindows alerts(2);
    for (int extension = 201; extension <= 204; ++extension)
        alerts.show_alert(call_record(extension), QString());
    OverflowWindow* overflow = alerts.overflow_window();
    ASSERT_NE(overflow, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(overflow));
    QListWidget* list = overflow->calls();
    ASSERT_EQ(list->count(), 2);
    const auto click_row = [&](int row) {
        const QRect rect = list->visualItemRect(list->item(row));
        click_through_window_system(list->viewport(), rect.center());
    };
    // Just shown, under the pointer: not yet.
    click_row(0);
    EXPECT_EQ(alerts.open_windows().size(), 2);
    EXPECT_FALSE(request_close(overflow)) << "its close takes the count as seen";
    EXPECT_TRUE(overflow->isVisible());
    QTest::qWait(int(OverflowWindow::SETTLE_MS + 50));

    // A new call takes the top row as the pointer comes down on it.
    alerts.show_alert(call_record(205), QString());
    ASSERT_TRUE(list->item(0)->text().contains(QStringLiteral("Extension 205")));
    QElapsedTimer since;
    since.start();
    for (const int delay : {0, 150, 900}) {
        SCOPED_TRACE(delay);
        QTest::qWait(int(std::max<qint64>(0, delay - since.elapsed())));
        ASSERT_LT(since.elapsed(), OverflowWindow::SETTLE_MS);
        click_row(0);
        EXPECT_EQ(alerts.open_windows().size(), 2);
        EXPECT_EQ(alerts.waiting_count(), 3);
    }

    // Once it has stood there, the click is meant: the call under the pointer opens.
    QTest::qWait(int(OverflowWindow::SETTLE_MS + 50 - since.elapsed()));
    click_row(0);
    ASSERT_EQ(alerts.open_windows().size(), 3);
    EXPECT_TRUE(alerts.open_windows().back()->accessibleDescription().contains(QStringLiteral("Extension: 205\n")));
    EXPECT_EQ(alerts.waiting_count(), 2);
    alerts.close_all();
}

// The monitor page on screen as its own window with the list on, a real history file, and the usual cap of
// alert windows; no bell.
class ListSurfaceTest : public ::testing::Test
{
protected:
    ListSurfaceTest()
        : database(std::make_shared<HistoryDatabase>(folder.file(QStringLiteral("history.db")))),
          settings(std::make_shared<SettingsHolder>())
    {
        AlertTrackerHooks hooks;
        hooks.ring = [this] { ++rings; };
        screen = std::make_unique<EventScreen>(monitor, history, settings, database->path(), hooks);
        list = screen->add_alert_list(dialogs);
        set_list(true);
        monitor.resize(1000, 700);
        monitor.show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&monitor));
    }
    ~ListSurfaceTest() override { screen->close_all(); }

    void set_list(bool on)
    {
        NotificationSettings next = *settings->current();
        next.alerting.alert_list = on;
        settings->replace(next);
        list->refresh();
        settle_deletions();
    }
    static std::vector<EventMessage> calls(int first, int count)
    {
        std::vector<EventMessage> made;
        for (int i = 0; i < count; ++i)
            made.push_back({std::nullopt, call_record(first + i)});
        return made;
    }
    QStringList windowed() const
    {
        QStringList shown;
        for (AlertWindow* window : screen->alert_windows().open_windows()) {
            const QString facts = window->accessibleDescription();
            const qsizetype at = facts.indexOf(QStringLiteral("Extension: ")) + 11;
            shown << facts.mid(at, facts.indexOf(QLatin1Char('\n'), at) - at);
        }
        shown.sort();
        return shown;
    }
    bool main_on_top() const
    {
        return monitor.windowFlags().testFlag(Qt::WindowStaysOnTopHint) &&
               monitor.windowHandle()->flags().testFlag(Qt::WindowStaysOnTopHint);
    }

    testing::TempFolder folder;
    std::shared_ptr<HistoryDatabase> database;
    std::shared_ptr<SettingsHolder> settings;
    testing::RecordingDialogs dialogs;
    MonitorTab monitor{settings, dialogs, [] { return ListenerStates{}; }, [] { return std::uint16_t(0); }};
    HistoryTab history{database, settings, dialogs};
    std::unique_ptr<EventScreen> screen;
    ActiveAlerts* list = nullptr;
    int rings = 0;
};

TEST_F(ListSurfaceTest, ManyCallsGetTheNewestFiveWindowsAndTheListsWindowStaysOnTopUntilNoneIsLeft)
{
    QWindow* native = monitor.windowHandle();
    for (const int count : {150, 2150}) {
        SCOPED_TRACE(count);
        screen->show_alerts(calls(1000, count));
        settle_deletions();
        EXPECT_EQ(rings, 1) << "calls that come together ring once";
        EXPECT_EQ(windowed(), (QStringList{QString::number(1000 + count - 5), QString::number(1000 + count - 4),
                                           QString::number(1000 + count - 3), QString::number(1000 + count - 2),
                                           QString::number(1000 + count - 1)}));
        EXPECT_EQ(screen->alert_windows().overflow_window(), nullptr);
        EXPECT_EQ(list->model()->rowCount(), count);
        EXPECT_EQ(list->heading(), QStringLiteral("%1 active alerts").arg(count));
        EXPECT_TRUE(list->isVisible());
        EXPECT_TRUE(main_on_top());
        EXPECT_TRUE(monitor.isVisible()) << "kept shown";
        EXPECT_EQ(monitor.windowHandle(), native) << "its native window is kept";

        // One more: it takes a window, the oldest of the five goes back to being a row.
        screen->show_alert(std::nullopt, call_record(5000));
        settle_deletions();
        EXPECT_EQ(windowed().size(), 5);
        EXPECT_TRUE(windowed().contains(QStringLiteral("5000")));
        EXPECT_FALSE(windowed().contains(QString::number(1000 + count - 5)));
        EXPECT_EQ(screen->tracker().unacknowledged_count(), count + 1) << "a withdrawn window acknowledges nothing";
        EXPECT_EQ(list->model()->rowCount(), count + 1);

        list->view()->selectAll();
        QTest::qWait(int(ActiveAlertsModel::SETTLE_MILLISECONDS + 50));
        list->acknowledge_selected();
        settle_deletions();
        EXPECT_TRUE(screen->tracker().alerts().empty());
        EXPECT_TRUE(screen->alert_windows().open_windows().isEmpty());
        EXPECT_FALSE(monitor.windowFlags().testFlag(Qt::WindowStaysOnTopHint)) << "nothing left to keep it on top";
        EXPECT_FALSE(native->flags().testFlag(Qt::WindowStaysOnTopHint));
        rings = 0;
    }
}

// The window manager is told, without the window being made again: run under Xvfb and openbox by
// scripts/ci.d/53-x11.sh.
TEST_F(ListSurfaceTest, UnderAWindowManagerTheListsWindowIsKeptAboveOthersWhileCallsWait)
{
    const QString xprop = QStandardPaths::findExecutable(QStringLiteral("xprop"));
    if (QGuiApplication::platformName() != QLatin1String("xcb") || xprop.isEmpty())
        GTEST_SKIP() << "needs an X server with a window manager, and xprop";
    const auto state = [&] {
        QProcess probe;
        probe.start(xprop, {QStringLiteral("-id"), QString::number(monitor.winId()), QStringLiteral("_NET_WM_STATE")});
        probe.waitForFinished(5000);
        return QString::fromUtf8(probe.readAllStandardOutput());
    };
    const WId native = monitor.winId();
    EXPECT_FALSE(state().contains(QStringLiteral("_NET_WM_STATE_ABOVE")));
    screen->show_alerts(calls(201, 7));
    QTRY_VERIFY_WITH_TIMEOUT(state().contains(QStringLiteral("_NET_WM_STATE_ABOVE")), 3000);
    EXPECT_EQ(monitor.winId(), native);
    EXPECT_TRUE(monitor.isVisible());
    EXPECT_EQ(screen->alert_windows().open_windows().size(), 5);

    std::vector<quint64> keys;
    for (const auto& [key, alert] : screen->tracker().alerts())
        keys.push_back(key);
    screen->acknowledge_from_list(keys);
    QTRY_VERIFY_WITH_TIMEOUT(!state().contains(QStringLiteral("_NET_WM_STATE_ABOVE")), 3000);
    EXPECT_TRUE(monitor.isVisible());
}

TEST_F(ListSurfaceTest, LiveCallsTakeTheWindowsFromReopenedOnesWhichStayOneMarkedGroup)
{
    std::vector<EventRecord> earlier;
    for (int i = 7; i >= 0; --i) { // newest first, as they are read back
        EventRecord record = call_record(300 + i);
        record.id = database->insert(record);
        earlier.push_back(record);
    }
    screen->reopen_alerts(earlier, std::vector<bool>(earlier.size(), false), QString());
    settle_deletions();
    EXPECT_EQ(windowed(), (numbers({303, 304, 305, 306, 307})));
    for (AlertWindow* window : screen->alert_windows().open_windows())
        EXPECT_TRUE(window->marked_earlier_run());

    screen->show_alerts(calls(401, 2));
    settle_deletions();
    EXPECT_EQ(windowed(), (numbers({305, 306, 307, 401, 402})));
    const QList<AlertWindow*> open = screen->alert_windows().open_windows();
    EXPECT_EQ(std::count_if(open.begin(), open.end(), [](AlertWindow* w) { return w->marked_earlier_run(); }), 3);

    screen->show_alerts(calls(403, 5));
    settle_deletions();
    EXPECT_EQ(windowed(), (numbers({403, 404, 405, 406, 407}))) << "every live call before any reopened";

    // Rows: the live calls newest first, then the reopened ones as one marked group.
    QStringList rows;
    for (int row = 0; row < list->model()->rowCount(); ++row)
        rows << list->model()->data(list->model()->index(row, ActiveAlertsModel::EXTENSION)).toString();
    EXPECT_EQ(rows, (numbers({407, 406, 405, 404, 403, 402, 401, 307, 306, 305, 304, 303, 302, 301, 300})));
    const QModelIndex live = list->model()->index(0, ActiveAlertsModel::TIME);
    const QModelIndex reopened = list->model()->index(7, ActiveAlertsModel::TIME);
    EXPECT_FALSE(reopened.data().toString().isEmpty());
    EXPECT_TRUE(reopened.data().toString().endsWith(QStringLiteral(", from an earlier run")));
    EXPECT_FALSE(live.data().toString().contains(QStringLiteral("earlier")));
    EXPECT_TRUE(reopened.data(Qt::BackgroundRole).isValid());
    EXPECT_FALSE(live.data(Qt::BackgroundRole).isValid());

    // Live ones acknowledged: the reopened calls get their windows back, still marked.
    std::vector<quint64> live_keys;
    for (const auto& [key, alert] : screen->tracker().alerts()) {
        if (!alert.earlier_run)
            live_keys.push_back(key);
    }
    screen->acknowledge_from_list(live_keys);
    settle_deletions();
    EXPECT_EQ(windowed(), (numbers({303, 304, 305, 306, 307})));
    for (AlertWindow* window : screen->alert_windows().open_windows())
        EXPECT_TRUE(window->marked_earlier_run());
}

TEST_F(ListSurfaceTest, TurnedOffTheWaitingCallsGoBackToTheOverflowWindowInOrder)
{
    screen->show_alerts(calls(201, 8));
    settle_deletions();
    ASSERT_EQ(windowed().size(), 5);
    EXPECT_EQ(screen->alert_windows().waiting_count(), 3);

    set_list(false);
    EXPECT_EQ(windowed().size(), 8) << "the usual cap again";
    EXPECT_EQ(screen->alert_windows().waiting_count(), 0);
    EXPECT_FALSE(monitor.windowFlags().testFlag(Qt::WindowStaysOnTopHint));

    set_list(true);
    EXPECT_EQ(windowed(), (numbers({204, 205, 206, 207, 208})));
    EXPECT_TRUE(main_on_top());
    screen->show_alerts(calls(209, 2));
    set_list(false);
    OverflowWindow* overflow = screen->alert_windows().overflow_window();
    EXPECT_EQ(windowed().size(), 10);
    EXPECT_TRUE(overflow == nullptr || !overflow->isVisible());
}

TEST_F(ListSurfaceTest, WithTheListOffNothingChanges)
{
    set_list(false);
    screen->show_alerts(calls(1000, 150));
    settle_deletions();
    EXPECT_EQ(screen->alert_windows().open_windows().size(), AlertWindows::MAX_OPEN_ALERTS);
    ASSERT_NE(screen->alert_windows().overflow_window(), nullptr);
    EXPECT_EQ(screen->alert_windows().overflow_window()->heading(),
              QStringLiteral("50 more emergency calls are waiting"));
    EXPECT_FALSE(monitor.windowFlags().testFlag(Qt::WindowStaysOnTopHint));
}

} // namespace
} // namespace olvane
