/*
 * Checks the emergency alert windows by building an EventRecord, showing it through AlertWindows
 * and reading the resulting widgets back by object name. AlertWindows returns a window while fewer
 * than its cap are open and otherwise queues the call in an overflow window, returning null; as
 * alerts close, waiting calls open and are reported through a callback. Closing a window finishes
 * through posted and deferred events, so delete_closed_windows drains those before a test counts
 * windows or looks at a QPointer. The two suites whose names end in Child skip unless an
 * environment variable is set, and ScreenFitTest starts this same program again on a simulated
 * screen to run one of them.
 */
#include "ui/alert_window.h"

#include "app/application.h"
#include "base/diagnostic_log.h"
#include "base/event_record.h"
#include "base/event_summary.h"
#include "tests/support/temp_folder.h"
#include "tests/ui/alert_values.h"
#include "tests/ui/recording_dialogs.h"
#include "ui/fitted_label.h"
#include "ui/main_window.h"
#include "ui/overflow_window.h"
#include "ui/screen_fit.h"

#include <QAccessible>
#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFontInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QProcess>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace olvane {
namespace {

using testing::value_of;

// Clicks through the window system, where modal blocking applies, as a real click would.
void click_acknowledge(AlertWindow* window)
{
    // The ASSERT macros leave only this helper when they fail, so the calling test goes on and
    // then fails at its own checks.
    auto* button = window->findChild<QPushButton*>(QStringLiteral("acknowledge_button"));
    ASSERT_NE(button, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    // Without this, a press in the window's first second would be ignored and the click would
    // close nothing. The setting stays on the window, which matters when a closed window is kept
    // for a later call.
    window->set_press_guard_ms(0); // a deliberate click, not a stray one
    // The click goes to the top-level QWindow rather than to the button widget, so the button's
    // centre has to be mapped into the window's coordinates first.
    QTest::mouseClick(window->windowHandle(), Qt::LeftButton, Qt::NoModifier,
                      button->mapTo(window, button->rect().center()));
}

// Finishes the closing of windows without entering an event loop. The order matters: work posted
// by a close may itself ask for a deletion, so ordinary posted events go first.
void delete_closed_windows()
{
    QCoreApplication::sendPostedEvents();
    // Qt leaves deferred deletions queued in a general sendPostedEvents call made at the level
    // where they were requested, so they have to be asked for by type.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// Fills in only three of the shown fields, so the other seven rows must come out with their
// fallback texts. The empty customer name likewise turns into "Customer site" on the banner.
TEST(AlertWindowTest, ShowsTheTenRowsWithTheirFallbacks)
{
    EventRecord event;
    event.received_at = QStringLiteral("2025-01-02 03:04:05 PM");
    event.dialed = QStringLiteral("911");
    event.result = QStringLiteral("Blocked / Failed");
    // Set so that the loop over all labels below can prove the number appears nowhere, neither in
    // a row of its own nor inside another text.
    event.called_number = QStringLiteral("5551234"); // not shown
    AlertWindows alerts;
    AlertWindow* window = alerts.show_alert(event, QString());

    EXPECT_EQ(window->windowTitle(), QStringLiteral("EMERGENCY CALL ALERT"));
    EXPECT_TRUE(window->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    EXPECT_EQ(window->parentWidget(), nullptr);
    EXPECT_EQ(window->size(), QSize(900, 610));
    EXPECT_EQ(window->findChild<QLabel*>(QStringLiteral("alert_banner"))->text(),
              QStringLiteral("911 EMERGENCY CALL ALERT\nCustomer site"));
    // value_of gives "<missing>" when no label has the row's object name, so a renamed or dropped
    // row fails as a text mismatch and not as a null pointer.
    EXPECT_EQ(value_of(window, "Received"), event.received_at);
    EXPECT_EQ(value_of(window, "Number_dialed"), QStringLiteral("911"));
    EXPECT_EQ(value_of(window, "Result"), QStringLiteral("Blocked / Failed"));
    EXPECT_EQ(value_of(window, "Failure_cause"), QStringLiteral("None reported"));
    EXPECT_EQ(value_of(window, "User"), QStringLiteral("Not configured"));
    EXPECT_EQ(value_of(window, "Extension"), QStringLiteral("Unknown"));
    EXPECT_EQ(value_of(window, "Location"), QStringLiteral("Not configured"));
    EXPECT_EQ(value_of(window, "Telephone"), QStringLiteral("Unknown"));
    // Module and port fall back separately, each to a question mark. With only the module set to
    // 1, the next test expects "1 / ?".
    EXPECT_EQ(value_of(window, "Module_Port"), QStringLiteral("? / ?"));
    EXPECT_EQ(value_of(window, "Avaya_source"), QStringLiteral("Unknown"));
    const auto labels = window->findChildren<QLabel*>();
    EXPECT_EQ(labels.size(), 21); // banner + ten rows of two
    for (QLabel* label : labels) {
        EXPECT_FALSE(label->text().contains(QStringLiteral("5551234")));
        // QLabel's default format guesses whether a text is rich text, so plain text has to be set
        // on each label for tags in call data to appear as typed.
        EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->text().toStdString();
        // Without the large-text option every row is in one size: the names bold, the values plain.
        if (label->objectName() == QLatin1String("alert_banner")) {
            EXPECT_EQ(label->font().pointSize(), 24);
            EXPECT_TRUE(label->font().bold());
        } else {
            EXPECT_EQ(label->font().pointSize(), 11) << label->text().toStdString();
            EXPECT_EQ(label->font().bold(), !label->objectName().startsWith(QLatin1String("alert_value_")))
                << label->text().toStdString();
        }
    }
}

// Puts tags into a call field and into the customer name, the two sources of text on the window,
// and expects both back unchanged in the row, the banner and the accessible name.
TEST(AlertWindowTest, ModuleWithoutPortAndMarkupShownLiterally)
{
    EventRecord event;
    event.module = QStringLiteral("1");
    event.location = QStringLiteral("<b>x</b>");
    AlertWindows alerts;
    AlertWindow* window = alerts.show_alert(event, QStringLiteral("<i>Site</i>"));
    EXPECT_EQ(value_of(window, "Module_Port"), QStringLiteral("1 / ?"));
    EXPECT_EQ(value_of(window, "Location"), QStringLiteral("<b>x</b>"));
    EXPECT_EQ(window->findChild<QLabel*>(QStringLiteral("alert_banner"))->text(),
              QStringLiteral("911 EMERGENCY CALL ALERT\n<i>Site</i>"));
    // The accessible name carries the row's name in front of the value, so that the value makes
    // sense when it is read alone.
    EXPECT_EQ(window->findChild<QLabel*>(QStringLiteral("alert_value_Location"))->accessibleName(),
              QStringLiteral("Location: <b>x</b>"));
}

TEST(AlertWindowTest, ALongLocationWrapsInsideThePanelWithoutClipping)
{
    EventRecord event;
    // The phrase is 35 characters with its trailing blank; six of them less the last blank make
    // 209 characters, which must take at least three lines in a column of at most 570 pixels.
    event.location = QStringLiteral("Building 4 north wing second floor ").repeated(6).trimmed();
    AlertWindows alerts;
    AlertWindow* window = alerts.show_alert(event, QStringLiteral("Clinic"));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));

    auto* location = window->findChild<QLabel*>(QStringLiteral("alert_value_Location"));
    EXPECT_LE(location->width(), 570);
    EXPECT_GE(location->height(), 3 * location->fontMetrics().lineSpacing());
    // The long text must be absorbed inside the details; the window itself may not grow from its
    // opening size.
    EXPECT_EQ(window->size(), QSize(900, 610));
    for (QLabel* label : window->findChildren<QLabel*>()) {
        if (label->wordWrap()) {
            // heightForWidth gives the height the wrapped text needs at the width the layout
            // really granted. A smaller label would lose its last lines.
            EXPECT_GE(label->height(), label->heightForWidth(label->width())) << label->text().toStdString();
        }
    }
}

// Every wrapped label of the window gets at least the height its lines need, and each line fits its width.
void expect_nothing_cut(QWidget* window)
{
    // A FittedLabel puts its line breaks into its text, so each line can be split off and measured
    // by itself. The checks are EXPECTs, so one run reports every label and line that does not
    // fit.
    for (auto* label : window->findChildren<FittedLabel*>()) {
        EXPECT_GE(label->height(), label->heightForWidth(label->width())) << label->objectName().toStdString();
        // Measured inside the contents margins, since the full label width would let a line run
        // under them unnoticed.
        const int room = label->contentsRect().width();
        for (const QString& line : label->text().split(QLatin1Char('\n')))
            EXPECT_LE(label->fontMetrics().horizontalAdvance(line), room) << line.toStdString();
    }
}

TEST(AlertWindowTest, AtItsMinimumSizeTheDetailsScrollAndNoLineIsCut)
{
    EventRecord event;
    event.location = QStringLiteral("Building 4 north wing second floor ").repeated(6).trimmed();
    event.user_name = QStringLiteral("Z").repeated(300); // one word wider than the value column
    AlertWindows alerts;
    AlertWindow* window = alerts.show_alert(event, QStringLiteral("North Clinic"));
    window->resize(window->minimumSize());
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    // Lets the resize and the layout pass it causes take effect before the labels' texts and sizes
    // are read.
    QCoreApplication::processEvents();
    EXPECT_EQ(window->size(), QSize(760, 520));

    auto* location = window->findChild<FittedLabel*>(QStringLiteral("alert_value_Location"));
    EXPECT_GE(location->text().count(QLatin1Char('\n')), 1);
    // A break between words takes the place of one blank, so joining the lines with blanks must
    // give back the whole location. A lost or doubled word would show here.
    EXPECT_EQ(location->text().split(QLatin1Char('\n')).join(QLatin1Char(' ')), event.location);
    auto* user = window->findChild<FittedLabel*>(QStringLiteral("alert_value_User"));
    EXPECT_EQ(user->text().remove(QLatin1Char('\n')), event.user_name); // wrapped inside the word, not cut
    expect_nothing_cut(window);

    auto* scroll = window->findChild<QScrollArea*>(QStringLiteral("alert_details_scroll"));
    ASSERT_NE(scroll, nullptr);
    // The scrolled content has to be as tall as its rows need at the viewport's width; otherwise
    // the layout would squeeze them and scrolling could not bring the rest into view.
    EXPECT_GE(scroll->widget()->height(), scroll->widget()->heightForWidth(scroll->viewport()->width()));
    // A maximum above zero means the content is taller than the viewport, so the details really
    // scroll at this size and the checks above are not passing merely because there was room.
    EXPECT_GT(scroll->verticalScrollBar()->maximum(), 0);
}

TEST(AlertWindowTest, AMegabyteCustomerNameIsElidedInTheBanner)
{
    // One unbroken word of 6 + 1,048,576 characters. It can neither wrap at a blank nor fit, so
    // the banner has to shorten it, and the test also shows that measuring such a text comes to an
    // end.
    const QString name = QStringLiteral("Harbor") + QStringLiteral("X").repeated(1 << 20);
    AlertWindows alerts;
    AlertWindow* window = alerts.show_alert(EventRecord{}, name);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    QCoreApplication::processEvents();

    auto* banner = window->findChild<FittedLabel*>(QStringLiteral("alert_banner"));
    const QStringList lines = banner->text().split(QLatin1Char('\n'));
    // The heading takes one line, which leaves at most two for the name. The last of them must end
    // in the ellipsis character U+2026.
    ASSERT_LE(lines.size(), 3);
    EXPECT_EQ(lines.front(), QStringLiteral("911 EMERGENCY CALL ALERT"));
    EXPECT_TRUE(lines.at(1).startsWith(QStringLiteral("HarborXX")));
    EXPECT_TRUE(lines.back().endsWith(QChar(0x2026))) << lines.back().toStdString();
    EXPECT_TRUE(banner->is_elided());
    expect_nothing_cut(window);
}

// Read from across the room: who called and from where in at least twice the size, the rest as it was; the
// option applies to the windows that open after it is set.
TEST(AlertWindowTest, LargeTextDoublesTheCallerExtensionAndLocationOfNewAlerts)
{
    EventRecord event;
    event.dialed = QStringLiteral("911");
    event.user_name = QStringLiteral("Radiology Nurse Station");
    event.user_extension = QStringLiteral("218");
    event.location = QStringLiteral("Building A, Floor 2");
    bool large = false;
    AlertWindows alerts;
    // The option is handed over as a function and not as a value. It is asked again for each new
    // alert, so changing the captured variable between the two calls below gives one normal and
    // one large window from the same AlertWindows.
    alerts.set_large_text([&large] { return large; });
    AlertWindow* normal = alerts.show_alert(event, QStringLiteral("Clinic"));
    large = true;
    AlertWindow* big = alerts.show_alert(event, QStringLiteral("Clinic"));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(big));
    QCoreApplication::processEvents();

    const auto value = [](AlertWindow* window, const char* row) {
        return window->findChild<FittedLabel*>(QStringLiteral("alert_value_") + QLatin1String(row));
    };
    for (const char* row : {"Received", "Number_dialed", "Result", "Failure_cause", "User", "Extension", "Location",
                            "Telephone", "Module_Port", "Avaya_source"}) {
        SCOPED_TRACE(row);
        const FittedLabel* before = value(normal, row);
        const FittedLabel* after = value(big, row);
        EXPECT_EQ(after->text(), before->text());
        EXPECT_EQ(before->font().pointSize(), 11) << "an open window keeps its look";
        // Wrapping one side in std::string compares the characters; two const char pointers would
        // be compared by address.
        if (row == std::string("User") || row == std::string("Extension") || row == std::string("Location")) {
            // The normal size is 11 points, so these three rows need at least 22.
            EXPECT_GE(after->font().pointSizeF(), 2 * before->font().pointSizeF());
            // The font asked for and the font the platform found can differ, so the doubling is
            // also checked on the pixel size that QFontInfo resolves.
            EXPECT_GE(QFontInfo(after->font()).pixelSize(), 2 * QFontInfo(before->font()).pixelSize());
        } else {
            EXPECT_EQ(after->font(), before->font());
        }
    }
    // The larger rows must find their room inside the details: neither the window's size nor the
    // banner's font may change with the option.
    EXPECT_EQ(big->size(), QSize(900, 610));
    EXPECT_EQ(big->findChild<QLabel*>(QStringLiteral("alert_banner"))->font(),
              normal->findChild<QLabel*>(QStringLiteral("alert_banner"))->font());
    expect_nothing_cut(big);
}

// In large text a very long caller name takes at most three lines, so the extension and location stay in sight at
// the window's size.
TEST(AlertWindowTest, LargeTextKeepsTheExtensionAndLocationInSightBelowALongCallerName)
{
    EventRecord event;
    event.dialed = QStringLiteral("911");
    event.user_extension = QStringLiteral("218");
    event.location = QStringLiteral("Building A, Floor 2");
    for (int word = 0; word < 60; ++word)
        event.user_name += QStringLiteral("Radiology Nurse Station %1 ").arg(word);
    // The loop leaves a blank after the last number. It is trimmed so that the whole name can be
    // compared with the accessible name below.
    event.user_name = event.user_name.trimmed();
    AlertWindows alerts;
    alerts.set_large_text([] { return true; });
    AlertWindow* window = alerts.show_alert(event, QStringLiteral("Clinic"));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    QCoreApplication::processEvents();
    ASSERT_EQ(window->size(), QSize(900, 610));

    const auto value = [window](const char* row) {
        return window->findChild<FittedLabel*>(QStringLiteral("alert_value_") + QLatin1String(row));
    };
    const FittedLabel* caller = value("User");
    EXPECT_TRUE(caller->is_elided());
    // Two line breaks make three lines, the most a caller name may take in large text.
    EXPECT_EQ(caller->text().count(QLatin1Char('\n')), 2) << caller->text().toStdString();
    EXPECT_TRUE(caller->text().endsWith(QStringLiteral("\u2026")));
    EXPECT_EQ(caller->accessibleName(), QStringLiteral("User: ") + event.user_name) << "read whole";
    for (const char* row : {"Extension", "Location"}) {
        SCOPED_TRACE(row);
        const FittedLabel* label = value(row);
        EXPECT_TRUE(label->isVisible());
        // visibleRegion is clipped by the parents, the scroll viewport included, so equality with
        // the label's own rectangle means the row shows in full without scrolling.
        EXPECT_EQ(label->visibleRegion().boundingRect(), label->rect()) << "nothing of it scrolled or cut off";
        EXPECT_TRUE(window->rect().contains(QRect(label->mapTo(window, QPoint(0, 0)), label->size())));
    }

    // Normal text wraps the name whole, as it always did.
    AlertWindows normal;
    // This second AlertWindows has no large-text function set, so the same sixty-part name must
    // wrap in full and not be elided.
    AlertWindow* small = normal.show_alert(event, QStringLiteral("Clinic"));
    EXPECT_FALSE(small->findChild<FittedLabel*>(QStringLiteral("alert_value_User"))->is_elided());
}

// Screen readers hear the texts without the blanks that pad them: a field's own, and those between the fields of a
// waiting call's row.
TEST(AlertAccessibilityTest, NamesAreReadWithoutPaddingBlanks)
{
    // The blanks come in different places: before, between and after words, and as a tab followed
    // by a blank. Each run inside a text must be heard as one blank and the outer ones not at all,
    // so "  Front   Desk " becomes "Front Desk".
    EventRecord event;
    event.received_at = QStringLiteral("2025-03-04 02:05:09 PM");
    event.dialed = QStringLiteral("911");
    event.user_name = QStringLiteral("  Front   Desk ");
    event.user_extension = QStringLiteral(" 201  ");
    event.location = QStringLiteral("Room\t 5   ");
    // A cap of one sends the second call below to the overflow window, so that one test covers
    // both an alert's rows and a waiting call's row.
    AlertWindows alerts(1);
    AlertWindow* window = alerts.show_alert(event, QStringLiteral("North Clinic"));
    ASSERT_NE(window, nullptr);
    for (const auto& [row, spoken] : {std::pair{"User", "User: Front Desk"}, std::pair{"Extension", "Extension: 201"},
                                      std::pair{"Location", "Location: Room 5"}}) {
        SCOPED_TRACE(row);
        QAccessibleInterface* label = QAccessible::queryAccessibleInterface(
            window->findChild<QLabel*>(QStringLiteral("alert_value_") + QLatin1String(row)));
        ASSERT_NE(label, nullptr);
        EXPECT_EQ(label->text(QAccessible::Name), QString::fromUtf8(spoken));
    }
    // The line breaks around the two facts show that each stands on a line of its own and that
    // nothing padded slipped in between.
    EXPECT_TRUE(window->accessibleDescription().contains(QStringLiteral("\nExtension: 201\nLocation: Room 5\n")));
    QAccessibleInterface* banner =
        QAccessible::queryAccessibleInterface(window->findChild<QLabel*>(QStringLiteral("alert_banner")));
    EXPECT_EQ(banner->text(QAccessible::Name), QStringLiteral("911 EMERGENCY CALL ALERT\nNorth Clinic"));

    // Null is the normal answer at the cap: the call is now in the waiting list, not lost.
    EXPECT_EQ(alerts.show_alert(event, QStringLiteral("North Clinic")), nullptr);
    QListWidget* waiting = alerts.overflow_window()->calls();
    ASSERT_EQ(waiting->count(), 1);
    // The row's visible text still holds a run of blanks. This makes sure the accessible name
    // checked below really had something to drop.
    EXPECT_TRUE(waiting->item(0)->text().contains(QStringLiteral("   ")));
    QAccessibleInterface* list = QAccessible::queryAccessibleInterface(waiting);
    ASSERT_NE(list, nullptr);
    ASSERT_GE(list->childCount(), 1);
    EXPECT_EQ(list->child(0)->text(QAccessible::Name).toStdString(),
              "2025-03-04 02:05:09 PM, 911, Front Desk, Extension 201, Room 5");
}

// A main window with the keyboard in a text field, as the operator has it while typing.
class StrayKeyTest : public ::testing::Test
{
protected:
    // The checks are EXPECTs because gtest's ASSERT macros return from the function and cannot be
    // used in a constructor. The window has to be active before setFocus, or the field would not
    // receive the keyboard.
    StrayKeyTest()
    {
        auto* layout = new QVBoxLayout(&main_window);
        field = new QLineEdit(&main_window);
        layout->addWidget(field);
        main_window.show();
        EXPECT_TRUE(QTest::qWaitForWindowActive(&main_window));
        field->setFocus();
        QTest::keyClicks(field, QStringLiteral("Harbor"));
    }

    // What the window system makes of the newly shown alert, given time to act.
    static void settle() { QTest::qWait(50); }

    // Members are destroyed in reverse order, so the alerts go before the main window. The field
    // belongs to the main window, which deletes it as its child.
    QWidget main_window;
    QLineEdit* field = nullptr;
    AlertWindows alerts;
};

// Sends the keys to whichever widget has the focus at that moment, as real typing would. If the
// alert had taken the keyboard, Space or Return would reach it and could close it.
TEST_F(StrayKeyTest, KeysTypedWhileAnAlertOpensStayWithTheOperatorsWindow)
{
    QPointer<AlertWindow> alert = alerts.show_alert(EventRecord{}, QString());
    settle();
    EXPECT_EQ(QApplication::activeWindow(), &main_window);
    ASSERT_EQ(QApplication::focusWidget(), field);
    for (const Qt::Key key : {Qt::Key_Space, Qt::Key_Return, Qt::Key_Enter})
        QTest::keyClick(QApplication::focusWidget(), key);
    QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("Point"));
    delete_closed_windows();

    ASSERT_FALSE(alert.isNull());
    EXPECT_TRUE(alert->isVisible());
    // Space supplies the blank in "Harbor Point"; Return and Enter add no text to a line edit. The
    // exact match proves that no key was lost to the alert.
    EXPECT_EQ(field->text(), QStringLiteral("Harbor Point"));
    auto* button = alert->findChild<QPushButton*>(QStringLiteral("acknowledge_button"));
    // A default or auto-default button can be triggered by Return while the focus is elsewhere in
    // its dialog, so both must be off for ACKNOWLEDGE.
    EXPECT_FALSE(button->isDefault());
    EXPECT_FALSE(button->autoDefault());
}

// Runs its test once for each key in the list below, since each of them could press a button.
class DeliberateKey : public ::testing::TestWithParam<Qt::Key>
{
};

// Sends the same key twice. With the alert active but the focus not on the button it must do
// nothing; after Tab has moved the focus to the button it must close the alert.
TEST_P(DeliberateKey, OnlyClosesTheAlertOnceTheOperatorMovedTheFocusToAcknowledge)
{
    AlertWindows alerts;
    QPointer<AlertWindow> alert = alerts.show_alert(EventRecord{}, QString());
    alert->activateWindow(); // the operator clicked into the alert
    ASSERT_TRUE(QTest::qWaitForWindowActive(alert));
    auto* button = alert->findChild<QPushButton*>(QStringLiteral("acknowledge_button"));
    ASSERT_NE(QApplication::focusWidget(), button);
    QTest::keyClick(QApplication::focusWidget(), GetParam());
    delete_closed_windows();
    ASSERT_FALSE(alert.isNull());

    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    ASSERT_EQ(QApplication::focusWidget(), button);
    QTest::keyClick(button, GetParam());
    // A closed alert may be hidden and kept for reuse or be deleted, so either state counts as
    // closed. The macro keeps the events running while it waits.
    QTRY_VERIFY(alert.isNull() || !alert->isVisible());
}

INSTANTIATE_TEST_SUITE_P(Keys, DeliberateKey, ::testing::Values(Qt::Key_Space, Qt::Key_Return, Qt::Key_Enter),
                         [](const ::testing::TestParamInfo<Qt::Key>& info) {
                             // gtest accepts only letters, digits and underscores in these names,
                             // and they must differ; the key names Space, Return and Enter meet
                             // both.
                             return QKeySequence(info.param).toString().toStdString();
                         });

// Follows six calls through a cap of three: calls 1 to 3 open, 4 to 6 wait, one is opened by a
// click, and the other two open by themselves as alerts are closed.
TEST(AlertOverflowTest, BeyondTheCapCallsWaitNewestFirstAndEachOpensOnAClick)
{
    EXPECT_EQ(AlertWindows::MAX_OPEN_ALERTS, 100);
    AlertWindows alerts(3);
    const auto call = [](int n) {
        EventRecord event;
        event.dialed = QStringLiteral("911");
        event.location = QStringLiteral("Room %1").arg(n);
        event.raw_message = QStringLiteral("raw ").repeated(1000);
        return event;
    };
    std::vector<qint64> opened_later;
    // Called only for calls that had to wait, at the moment their alert opens. Calls 1 to 3 opened
    // at once, and their ids must be absent from the list checked at the end.
    alerts.set_opened_later([&](AlertWindow* window, std::optional<qint64> id, const EventRecord& event) {
        EXPECT_NE(window, nullptr);
        EXPECT_TRUE(event.raw_message.isEmpty()); // not kept while waiting; the history has it
        opened_later.push_back(id.value_or(-1));
    });
    for (int n = 1; n <= 3; ++n)
        EXPECT_NE(alerts.show_alert(call(n), QString(), n), nullptr);
    EXPECT_EQ(alerts.overflow_window(), nullptr);
    for (int n = 4; n <= 6; ++n)
        EXPECT_EQ(alerts.show_alert(call(n), QString(), n), nullptr);

    EXPECT_EQ(alerts.open_windows().size(), 3);
    OverflowWindow* overflow = alerts.overflow_window();
    ASSERT_NE(overflow, nullptr);
    EXPECT_TRUE(overflow->isVisible());
    EXPECT_TRUE(overflow->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    EXPECT_EQ(overflow->heading(), QStringLiteral("3 more emergency calls are waiting"));
    ASSERT_EQ(overflow->calls()->count(), 3);
    EXPECT_TRUE(overflow->calls()->item(0)->text().contains(QStringLiteral("Room 6")));
    EXPECT_TRUE(overflow->calls()->item(2)->text().contains(QStringLiteral("Room 4")));

    // A click opens that call's own alert, beyond the cap: the operator asked for it.
    overflow->set_settle_ms(0); // a deliberate click, not a stray one
    const QListWidget* list = overflow->calls();
    // The list runs newest first, here rooms 6, 5 and 4, so index 1 is room 5. The click goes to
    // the viewport because visualItemRect is given in its coordinates.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::NoModifier, list->visualItemRect(list->item(1)).center());
    ASSERT_EQ(alerts.open_windows().size(), 4);
    EXPECT_EQ(value_of(alerts.open_windows().back(), "Location"), QStringLiteral("Room 5"));
    EXPECT_EQ(overflow->heading(), QStringLiteral("2 more emergency calls are waiting"));

    // Acknowledging makes room for the oldest waiting call once fewer than the cap are open.
    alerts.open_windows().front()->close();
    // Two closes are needed. The click left four alerts open, so the first close only brings them
    // back to the cap of three; the second leaves two and makes room for call 4. A closed alert
    // must leave the list at once, or front() would return the same window again here.
    alerts.open_windows().front()->close();
    delete_closed_windows();
    ASSERT_EQ(alerts.open_windows().size(), 3);
    EXPECT_EQ(value_of(alerts.open_windows().back(), "Location"), QStringLiteral("Room 4"));
    EXPECT_EQ(alerts.waiting_count(), 1);
    EXPECT_EQ(overflow->calls()->count(), 1);
    EXPECT_TRUE(overflow->calls()->item(0)->text().contains(QStringLiteral("Room 6")));

    alerts.open_windows().front()->close();
    delete_closed_windows();
    // Room 6 was the last call waiting. Once it has an alert of its own, the overflow window hides
    // itself.
    EXPECT_EQ(alerts.waiting_count(), 0);
    EXPECT_FALSE(overflow->isVisible());
    EXPECT_EQ(opened_later, (std::vector<qint64>{5, 4, 6})); // clicked, then made room for in arrival order
}

// The id decides what is kept: a call with an id is stored and its raw message can be left out
// while it waits, but for one without an id the waiting entry holds the only copy and must keep
// it.
TEST(AlertOverflowTest, AWaitingCallThatCouldNotBeSavedKeepsItsRawMessage)
{
    AlertWindows alerts(1);
    EventRecord event;
    event.dialed = QStringLiteral("911");
    event.raw_message = QStringLiteral("Emergency call blocked! Dialled:911");
    std::vector<std::pair<qint64, QString>> opened_later;
    alerts.set_opened_later([&](AlertWindow*, std::optional<qint64> id, const EventRecord& opened) {
        // The test writes -1 for a missing id so that both calls fit in one list of pairs.
        opened_later.emplace_back(id.value_or(-1), opened.raw_message);
    });
    ASSERT_NE(alerts.show_alert(event, QString(), 1), nullptr);
    EXPECT_EQ(alerts.show_alert(event, QString(), std::nullopt), nullptr);
    EXPECT_EQ(alerts.show_alert(event, QString(), 3), nullptr);
    // With a cap of one, each pass closes the only open alert and thereby opens the next waiting
    // call: first the one without an id, then call 3.
    for (int k = 0; k < 2; ++k) {
        alerts.open_windows().front()->close();
        delete_closed_windows();
    }
    // Only the stored call's raw message waits in the history.
    EXPECT_EQ(opened_later, (std::vector<std::pair<qint64, QString>>{{-1, event.raw_message}, {3, QString()}}));
}

TEST(AlertWindowTest, AcknowledgingTheFrontAlertLeavesTheOtherOpen)
{
    EventRecord first;
    first.dialed = QStringLiteral("911");
    EventRecord second;
    second.dialed = QStringLiteral("*711");
    AlertWindows alerts;
    AlertWindow* older = alerts.show_alert(first, QString());
    AlertWindow* newer = alerts.show_alert(second, QString());
    // The list is in opening order, oldest first. Other tests rely on this when they take back()
    // for the alert just opened.
    ASSERT_EQ(alerts.open_windows(), (QList<AlertWindow*>{older, newer}));
    // The newest takes the front, raised without taking the keyboard.
    EXPECT_TRUE(newer->testAttribute(Qt::WA_ShowWithoutActivating));

    click_acknowledge(newer);
    delete_closed_windows();
    const QList<AlertWindow*> open = alerts.open_windows();
    ASSERT_EQ(open.size(), 1);
    EXPECT_EQ(open.front(), older);
    EXPECT_EQ(value_of(open.front(), "Number_dialed"), QStringLiteral("911"));
}

// A closed window is kept hidden (a few at most) and opens again for a later call as a new one would: that call's
// texts and accessible names only, no mark of the last one, its size, and the 1 s guard from its own showing.
TEST(AlertWindowTest, AClosedWindowIsKeptAndShowsOnlyTheNextCall)
{
    AlertWindows alerts;
    EventRecord first;
    first.dialed = QStringLiteral("911");
    first.user_name = QStringLiteral("Front Desk");
    first.location = QStringLiteral("Room 5");
    // The Arrival holds a pointer to the record and not a copy, so the record has to stay alive
    // through the call.
    AlertWindows::Arrival marked{&first, std::nullopt, 1, true, true};
    QPointer<AlertWindow> window = alerts.show_alerts({marked}, QStringLiteral("North Clinic")).front();
    ASSERT_NE(window, nullptr);
    window->mark_earlier_run();
    // Takes the margins of a fresh, unmarked window as the reference. They are copied out before
    // the temporary AlertWindows is destroyed at the end of the statement.
    const QMargins plain_margins = AlertWindows().show_alert(EventRecord{}, QString())->layout()->contentsMargins();
    ASSERT_NE(window->layout()->contentsMargins(), plain_margins) << "the test band takes room";
    // Moves the window away from its opening size, so the later check against OPEN_SIZE proves
    // that reuse resets it.
    window->resize(1000, 700);
    click_acknowledge(window);
    delete_closed_windows();
    // The pointer survives the deferred deletions, which shows that the window was hidden and
    // kept. The checks below make sure it no longer holds the call's data while it waits.
    ASSERT_FALSE(window.isNull());
    EXPECT_FALSE(window->isVisible());
    EXPECT_EQ(alerts.kept_windows(), 1);
    EXPECT_TRUE(alerts.open_windows().isEmpty());
    EXPECT_EQ(window->accessibleDescription(), QString()) << "nothing of the call is left to read";
    EXPECT_EQ(value_of(window, "Location"), QString());

    EventRecord second;
    second.dialed = QStringLiteral("911");
    second.location = QStringLiteral("Room 9");
    AlertWindow* again = alerts.show_alert(second, QStringLiteral("South Clinic"));
    // The same address is what proves reuse; without this check a new window would pass everything
    // that follows.
    ASSERT_EQ(again, window.data()) << "the kept window is used";
    ASSERT_TRUE(QTest::qWaitForWindowExposed(again));
    EXPECT_EQ(alerts.kept_windows(), 0);
    EXPECT_EQ(alerts.open_windows(), QList<AlertWindow*>{again});
    EXPECT_FALSE(again->marked_as_test());
    EXPECT_FALSE(again->marked_earlier_run());
    EXPECT_EQ(again->windowTitle(), QStringLiteral("EMERGENCY CALL ALERT"));
    EXPECT_EQ(again->accessibleName(), QStringLiteral("EMERGENCY CALL ALERT"));
    EXPECT_EQ(again->layout()->contentsMargins(), plain_margins);
    EXPECT_EQ(again->size(), AlertWindow::OPEN_SIZE);
    EXPECT_EQ(again->findChild<QLabel*>(QStringLiteral("alert_banner"))->text(),
              QStringLiteral("911 EMERGENCY CALL ALERT\nSouth Clinic"));
    EXPECT_EQ(value_of(again, "Location"), QStringLiteral("Room 9"));
    // The second call has no user name, so the row must show the fallback and not the first call's
    // "Front Desk".
    EXPECT_EQ(value_of(again, "User"), shown_value(second, &EventRecord::user_name));
    const QString facts = again->accessibleDescription();
    EXPECT_TRUE(facts.startsWith(QStringLiteral("911 EMERGENCY CALL ALERT\nSouth Clinic\n"))) << facts.toStdString();
    EXPECT_TRUE(facts.contains(QStringLiteral("\nLocation: Room 9\n"))) << facts.toStdString();
    EXPECT_FALSE(facts.contains(QStringLiteral("Front Desk"))) << facts.toStdString();
    // click_acknowledge had set this window's guard to 0, so a reused window must get back the
    // full guard as well as a new start of its time.
    EXPECT_FALSE(again->accepts_presses()) << "its first second starts again";

    // A large-text alert is not made from a normal one; beyond the few kept, closed windows are deleted.
    std::vector<QPointer<AlertWindow>> many;
    // These open while the reused window is still showing, so none of them can be made from it and
    // each is a new window. Two more than the limit are opened so that closing them all goes past
    // it.
    for (int i = 0; i < AlertWindows::MAX_KEPT_WINDOWS + 2; ++i)
        many.emplace_back(alerts.show_alert(second, QString()));
    again->close();
    delete_closed_windows();
    alerts.set_large_text([] { return true; });
    AlertWindow* large = alerts.show_alert(second, QString());
    EXPECT_NE(large, window.data());
    EXPECT_TRUE(large->large_text());
    // The count is still 1: the large-text alert left the normal window in the store and was built
    // anew.
    EXPECT_EQ(alerts.kept_windows(), 1);
    for (const QPointer<AlertWindow>& open : many)
        open->close();
    delete_closed_windows();
    EXPECT_EQ(alerts.kept_windows(), AlertWindows::MAX_KEPT_WINDOWS);
    // The closed normal windows are those in the list plus the reused one, which was kept first.
    // With the limit kept, (limit + 2) + 1 - limit = 3 must be deleted, all of them from the list.
    EXPECT_EQ(std::count_if(many.begin(), many.end(), [](const QPointer<AlertWindow>& w) { return w.isNull(); }),
              many.size() + 1 - AlertWindows::MAX_KEPT_WINDOWS);
    alerts.close_all();
    EXPECT_TRUE(window.isNull()) << "closing all deletes the kept ones too";
}

TEST(AlertWindowTest, CloseAllClosesEveryOpenAlert)
{
    AlertWindows alerts;
    QPointer<AlertWindow> one = alerts.show_alert(EventRecord{}, QString());
    QPointer<AlertWindow> two = alerts.show_alert(EventRecord{}, QString());
    // The pointers are checked straight afterwards without draining events, so close_all has to
    // delete the windows before it returns and not leave them to a deferred deletion.
    alerts.close_all();
    EXPECT_TRUE(one.isNull());
    EXPECT_TRUE(two.isNull());
    EXPECT_TRUE(alerts.open_windows().isEmpty());
}

// A press through the window system on ACKNOWLEDGE, and its release after hold_ms.
void press_acknowledge(AlertWindow* window, int hold_ms = 0)
{
    // Unlike click_acknowledge, this leaves the press guard as it is. The window may be gone when
    // it returns, so callers hold it in a QPointer.
    auto* button = window->findChild<QPushButton*>(QStringLiteral("acknowledge_button"));
    const QPoint at = button->mapTo(window, button->rect().center());
    QTest::mousePress(window->windowHandle(), Qt::LeftButton, Qt::NoModifier, at);
    // Waits with the events running, so the guard's time can pass while the button is held down.
    if (hold_ms > 0)
        QTest::qWait(hold_ms);
    QTest::mouseRelease(window->windowHandle(), Qt::LeftButton, Qt::NoModifier, at);
    delete_closed_windows();
}

TEST(AlertPressGuardTest, APressInTheFirstSecondIsIgnoredAndOneAfterItAcknowledges)
{
    AlertWindows alerts;
    QPointer<AlertWindow> alert = alerts.show_alert(EventRecord{}, QString());
    ASSERT_TRUE(QTest::qWaitForWindowExposed(alert));
    EXPECT_EQ(AlertWindow::PRESS_GUARD_MS, 1000);

    // This press and release both fall in the first second. The next is pressed inside it and
    // released about 1200 ms later, so only a guard that judges by the press ignores both.
    press_acknowledge(alert);
    ASSERT_FALSE(alert.isNull());
    EXPECT_TRUE(alert->isVisible());
    // Pressed inside the second and let go after it: still the stray press, not a click. (A little past the
    // second: under a window manager the second counts from where it placed the window, a moment after show.)
    press_acknowledge(alert, int(AlertWindow::PRESS_GUARD_MS) + 200);
    ASSERT_FALSE(alert.isNull());
    EXPECT_TRUE(alert->accepts_presses());

    press_acknowledge(alert);
    // Acknowledged means hidden or deleted, as a closed window may be kept for the next call.
    EXPECT_TRUE(alert.isNull() || !alert->isVisible());
}

TEST(AlertStaysInSightTest, HasNoMinimiseButtonAndIsNotLeftMinimised)
{
    AlertWindows alerts;
    QPointer<AlertWindow> alert = alerts.show_alert(EventRecord{}, QString());
    ASSERT_TRUE(QTest::qWaitForWindowExposed(alert));
    EXPECT_FALSE(alert->windowFlags().testFlag(Qt::WindowMinimizeButtonHint));
    // Closing stays possible from the title bar; only minimising is withheld, since it would put
    // an unanswered call out of sight.
    EXPECT_TRUE(alert->windowFlags().testFlag(Qt::WindowCloseButtonHint));

    // The window manager's own minimise, which this cannot stand for, is tried under X by
    // scripts/ci.d/53-x11.sh.
    alert->showMinimized();
    // The alert has to restore itself within a second of being minimised. The count of one below
    // shows that it is the same alert and not a second one opened in its place.
    QTRY_VERIFY_WITH_TIMEOUT(!alert->isMinimized(), 1000);
    EXPECT_TRUE(alert->isVisible());
    EXPECT_EQ(alerts.open_windows().size(), 1);
}

// Records the accessibility events sent while it lives.
class AccessibleEvents
{
public:
    // Qt's update handler is a plain function pointer, so the lambda cannot capture and the list
    // has to be static. It is therefore shared by all instances, and only one may live at a time;
    // clearing it here drops what an earlier test recorded.
    AccessibleEvents()
    {
        recorded().clear();
        QAccessible::installUpdateHandler(
            [](QAccessibleEvent* event) { recorded().emplace_back(event->object(), event->type()); });
        QAccessible::setActive(true);
    }
    ~AccessibleEvents() { QAccessible::installUpdateHandler(nullptr); }
    // The object pointers are kept for comparing only. An object may have been deleted since its
    // event was recorded, so they must not be followed.
    static std::vector<std::pair<QObject*, QAccessible::Event>>& recorded()
    {
        static std::vector<std::pair<QObject*, QAccessible::Event>> events;
        return events;
    }
};

TEST(AlertAccessibilityTest, TheWindowIsAnAlertWithTheCallsFacts)
{
    EventRecord event;
    event.dialed = QStringLiteral("911");
    event.location = QStringLiteral("Room 5");
    AlertWindows alerts;
    AlertWindow* alert = alerts.show_alert(event, QStringLiteral("North Clinic"));

    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(alert);
    ASSERT_NE(accessible, nullptr);
    // The role is what tells assistive software that this is an alert and not an ordinary window.
    // The name gives the title, and the description gives the banner followed by the rows, one on
    // each line.
    EXPECT_EQ(accessible->role(), QAccessible::AlertMessage);
    EXPECT_EQ(accessible->text(QAccessible::Name), QStringLiteral("EMERGENCY CALL ALERT"));
    const QString facts = accessible->text(QAccessible::Description);
    EXPECT_TRUE(facts.startsWith(QStringLiteral("911 EMERGENCY CALL ALERT\nNorth Clinic\n"))) << facts.toStdString();
    EXPECT_TRUE(facts.contains(QStringLiteral("\nNumber dialed: 911\n")));
    EXPECT_TRUE(facts.contains(QStringLiteral("\nLocation: Room 5\n")));
}

TEST(AlertAccessibilityTest, AnAlertEventIsSentWhenItOpens)
{
    AccessibleEvents events;
    // With the variable set, a bridge is expected and gets up to ten seconds to connect. Without
    // it, inactive accessibility makes the test skip, because no events would be sent.
    if (qEnvironmentVariableIsSet("QT_LINUX_ACCESSIBILITY_ALWAYS_ON"))
        QTRY_VERIFY_WITH_TIMEOUT(QAccessible::isActive(), 10'000); // the bridge connects a moment after the start
    if (!QAccessible::isActive())
        GTEST_SKIP() << "no accessibility on this platform; run under an X server with AT-SPI";
    AlertWindows alerts;
    AlertWindow* alert = alerts.show_alert(EventRecord{}, QString());
    const auto& sent = AccessibleEvents::recorded();
    // Both the window and the event type must match, and exactly once: a second alert event could
    // have the call announced twice.
    EXPECT_EQ(std::count(sent.begin(), sent.end(), std::pair<QObject*, QAccessible::Event>{alert, QAccessible::Alert}),
              1);
}

// The checks run in a copy of this program on a screen of the size named in OLVANE_FIT_SCREEN
// ("WIDTHxHEIGHT"), with whatever scale QT_SCALE_FACTOR gives it.
TEST(ScreenFitChild, TheAlertAndTheMainWindowFitTheScreen)
{
    if (qEnvironmentVariableIsEmpty("OLVANE_FIT_SCREEN"))
        GTEST_SKIP() << "run by ScreenFitTest in a process of its own";
    const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
    // The window system frames and places a window a moment after it is shown.
    const auto fits = [&](QWidget* window) {
        // The result of the wait is dropped on purpose, because the check below repeats the
        // condition and reports the sizes when it fails.
        static_cast<void>(QTest::qWaitFor([&] { return available.contains(window->frameGeometry()); }, 2000));
        EXPECT_TRUE(available.contains(window->frameGeometry()))
            << window->objectName().toStdString() << " " << window->frameGeometry().width() << "x"
            << window->frameGeometry().height() << " on " << available.width() << "x" << available.height();
    };

    testing::TempFolder folder;
    const AppPaths paths = AppPaths::in_folder(folder.path());
    ASSERT_TRUE(DiagnosticLog::instance().reconfigure(paths.log_file));
    testing::RecordingDialogs dialogs;
    ApplicationOptions options;
    options.paths = paths;
    options.port = 0;
    // The application gets a pointer to this local object. It is declared before the application
    // and so is destroyed after it.
    options.dialogs = &dialogs;
    auto* main_window = new MainWindow();
    OlvaneApplication app(main_window, options);
    main_window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(main_window));
    // A screen too small for the main window's minimum (a magnified one) still gets the whole alert.
    if (room_on_screen(main_window).expandedTo(QSize(900, 620)) == room_on_screen(main_window))
        fits(main_window);
    // The minimum must hold even where the screen cannot. On 1920x1080 at scale 2 there are at
    // most 960x540 units, too low for 620, so the fit check above is left out there while this one
    // still applies.
    EXPECT_EQ(main_window->minimumSize(), QSize(900, 620));

    EventRecord event;
    event.location = QStringLiteral("Building 4 north wing second floor ").repeated(6).trimmed();
    event.user_name = QStringLiteral("Radiology Nurse Station");
    event.user_extension = QStringLiteral("2180417");
    const bool large_text = qEnvironmentVariableIsSet("OLVANE_FIT_LARGE_TEXT");
    AlertWindows alerts;
    alerts.set_large_text([large_text] { return large_text; });
    AlertWindow* alert = alerts.show_alert(event, QStringLiteral("North Clinic"));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(alert));
    QCoreApplication::processEvents();
    fits(alert);
    auto* button = alert->findChild<QPushButton*>(QStringLiteral("acknowledge_button"));
    // Puts the button's rectangle into the alert's coordinates. On a small screen the details may
    // scroll, but ACKNOWLEDGE must lie wholly inside the window.
    const QRect shown = QRect(button->mapTo(alert, QPoint(0, 0)), button->size());
    EXPECT_TRUE(alert->rect().contains(shown)) << shown.y() << "+" << shown.height() << " in " << alert->height();
    EXPECT_TRUE(button->visibleRegion().contains(button->rect()));
    expect_nothing_cut(alert);
    // The details scroll up and down only: nothing may reach past the right edge, where it would be cut.
    auto* scroll = alert->findChild<QScrollArea*>(QStringLiteral("alert_details_scroll"));
    EXPECT_LE(scroll->widget()->width(), scroll->viewport()->width());
    auto* location = alert->findChild<FittedLabel*>(QStringLiteral("alert_value_Location"));
    EXPECT_EQ(location->text().split(QLatin1Char('\n')).join(QLatin1Char(' ')), event.location);
    EXPECT_FALSE(location->is_elided());
    // Compares two truths: 22 points, twice the normal 11, must be reached with the option on and
    // must not be reached with it off.
    EXPECT_EQ(location->font().pointSize() >= 22, large_text);
    for (const char* row : {"User", "Extension", "Location"}) {
        const auto* label = alert->findChild<FittedLabel*>(QStringLiteral("alert_value_") + QLatin1String(row));
        // Measured against the scrolled content and not the viewport: a row may need scrolling to
        // be seen, but it must not lie where scrolling cannot reach.
        const QRect place(label->mapTo(scroll->widget(), QPoint(0, 0)), label->size());
        EXPECT_TRUE(scroll->widget()->rect().contains(place)) << row;
    }
}

// For checks from outside the program (a screen reader's view, the window manager): shows one alert and
// keeps it open until the file named in OLVANE_SHOW_ALERT_UNTIL exists, a minute at most.
TEST(ShowAlertChild, ShowsOneAlertUntilTold)
{
    // An unset variable and an empty one both come back as an empty string, so an ordinary test
    // run skips here.
    const QString stop_file = qEnvironmentVariable("OLVANE_SHOW_ALERT_UNTIL");
    if (stop_file.isEmpty())
        GTEST_SKIP() << "run by scripts/ci.d/53-x11.sh";
    EventRecord event;
    event.dialed = QStringLiteral("911");
    event.location = QStringLiteral("Room 5");
    // Padded, as a fixed-width field of the phone system may be.
    event.user_extension = QStringLiteral("  201  ");
    // A screen reader's bridge connects a moment after the start; the alert must come after it, as a real
    // call does.
    if (qEnvironmentVariableIsSet("QT_LINUX_ACCESSIBILITY_ALWAYS_ON"))
        QTRY_VERIFY_WITH_TIMEOUT(QAccessible::isActive(), 10'000);
    AlertWindows alerts;
    QPointer<AlertWindow> alert = alerts.show_alert(event, QStringLiteral("North Clinic"));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(alert));
    std::printf("alert shown\n");
    // Output to a pipe is buffered, so without the flush a script waiting for this line would not
    // see it until the program ended.
    std::fflush(stdout);
    QElapsedTimer waited;
    waited.start();
    // qWait keeps the events running, so the window goes on painting and answering the outside
    // checks while the loop looks for the file.
    while (!QFile::exists(stop_file) && waited.elapsed() < 60'000)
        QTest::qWait(50);
    EXPECT_FALSE(alert.isNull());
    // The pointer is tested first, so an alert that has gone gives a failed check and not a crash.
    EXPECT_TRUE(alert && alert->isVisible() && !alert->isMinimized());
}

// One screen to try. The size is in pixels before scaling, so 1366x768 at 1.25 leaves about
// 1092x614 units for the windows.
struct FitScreen
{
    // The text must be width, "x", height: the test splits it at the "x" for the screen file, and
    // it also becomes part of the test's name.
    const char* size;
    const char* scale;
    bool large_text = false;
};

// The row's name, not its bytes, in the test list and in failures.
void PrintTo(const FitScreen& row, std::ostream* out)
{
    *out << row.size << " at " << row.scale << (row.large_text ? " in large text" : "");
}

// Each row needs a process of its own, because Qt reads the platform, its screens and the scale
// factor once, when the application starts.
class ScreenFitTest : public ::testing::TestWithParam<FitScreen>
{
};

TEST_P(ScreenFitTest, TheAlertAndTheMainWindowFitTheScreen)
{
    const FitScreen screen = GetParam();
    const QStringList size = QString::fromLatin1(screen.size).split(QLatin1Char('x'));
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString config = dir.filePath(QStringLiteral("screen.json"));
    QFile file(config);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // Describes a single screen at the origin with 96 dpi and a pixel ratio of 1, so that any
    // magnification comes from QT_SCALE_FACTOR alone.
    const QJsonObject one{{QStringLiteral("name"), QStringLiteral("desk")},
                          {QStringLiteral("x"), 0},
                          {QStringLiteral("y"), 0},
                          {QStringLiteral("width"), size.at(0).toInt()},
                          {QStringLiteral("height"), size.at(1).toInt()},
                          {QStringLiteral("logicalDpi"), 96},
                          {QStringLiteral("logicalBaseDpi"), 96},
                          {QStringLiteral("dpr"), 1}};
    file.write(QJsonDocument(QJsonObject{{QStringLiteral("screens"), QJsonArray{one}}}).toJson());
    // Closing writes out the buffered text; the child started below must find the file complete.
    file.close();

    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Named from the child's working folder: Qt splits the platform's options at ":", and so a Windows drive.
    environment.insert(QStringLiteral("OLVANE_UI_TEST_PLATFORM"), QStringLiteral("offscreen:configfile=screen.json"));
    environment.insert(QStringLiteral("QT_SCALE_FACTOR"), QString::fromLatin1(screen.scale));
    environment.insert(QStringLiteral("OLVANE_FIT_SCREEN"), QString::fromLatin1(screen.size));
    if (screen.large_text)
        environment.insert(QStringLiteral("OLVANE_FIT_LARGE_TEXT"), QStringLiteral("1"));
    else
        environment.remove(QStringLiteral("OLVANE_FIT_LARGE_TEXT"));
    // The environment began as a copy of this process's own. The large-text variable is therefore
    // removed when it is not wanted, as the child looks only at whether it is set and not at its
    // value.
    child.setProcessEnvironment(environment);
    // The platform option names the screen file without a folder, so the child has to start in the
    // folder that holds it.
    child.setWorkingDirectory(dir.path());
    child.setProcessChannelMode(QProcess::MergedChannels);
    // Runs this very program. The filter matches only the child suite, so the new process cannot
    // start further ones.
    child.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("--gtest_filter=ScreenFitChild.*"), QStringLiteral("--gtest_brief=1")});
    ASSERT_TRUE(child.waitForFinished(60'000));
    const QByteArray output = child.readAll();
    EXPECT_EQ(child.exitCode(), 0) << output.toStdString();
    // A skipped test also ends with exit code 0. Without this check, a child that never saw
    // OLVANE_FIT_SCREEN would pass without testing anything.
    EXPECT_FALSE(output.contains("SKIPPED")) << output.toStdString();
}

INSTANTIATE_TEST_SUITE_P(Screens, ScreenFitTest,
                         ::testing::Values(FitScreen{"1920x1080", "2"}, FitScreen{"1024x768", "1"},
                                           FitScreen{"1366x768", "1.25"}, FitScreen{"800x600", "1", true},
                                           FitScreen{"1024x768", "1", true}, FitScreen{"1920x1080", "2", true}),
                         [](const ::testing::TestParamInfo<FitScreen>& info) {
                             std::string name = std::string(info.param.size) + "_at_" + info.param.scale +
                                                (info.param.large_text ? "_large_text" : "");
                             // gtest allows no dots in a test name, so the scale 1.25 gives
                             // "1366x768_at_1_25". The large-text suffix keeps apart rows that
                             // share size and scale, such as the two for 1024x768.
                             std::replace(name.begin(), name.end(), '.', '_');
                             return name;
                         });

} // namespace
} // namespace olvane
