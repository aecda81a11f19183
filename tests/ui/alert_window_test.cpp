#include "ui/alert_window.h"

#include "base/event_record.h"

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

namespace olvane {
namespace {

QString value_of(QWidget* window, const char* row)
{
    auto* label = window->findChild<QLabel*>(QStringLiteral("alert_value_") + QLatin1String(row));
    return label ? label->text() : QStringLiteral("<missing>");
}

// Clicks through the window system, where modal blocking applies, as a real click would.
void click_acknowledge(QWidget* window)
{
    auto* button = window->findChild<QPushButton*>(QStringLiteral("acknowledge_button"));
    ASSERT_NE(button, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    QTest::mouseClick(window->windowHandle(), Qt::LeftButton, Qt::NoModifier,
                      button->mapTo(window, button->rect().center()));
}

void delete_closed_windows()
{
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

TEST(AlertWindowTest, ShowsTheTenRowsWithTheirFallbacks)
{
    EventRecord event;
    event.received_at = QStringLiteral("2025-01-02 03:04:05 PM");
    event.dialed = QStringLiteral("911");
    event.result = QStringLiteral("Blocked / Failed");
    event.called_number = QStringLiteral("5551234"); // not shown
    AlertWindows alerts;
    AlertWindow* window = alerts.show_alert(event, QString());

    EXPECT_EQ(window->windowTitle(), QStringLiteral("EMERGENCY CALL ALERT"));
    EXPECT_TRUE(window->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    EXPECT_EQ(window->parentWidget(), nullptr);
    EXPECT_EQ(window->size(), QSize(900, 610));
    EXPECT_EQ(window->findChild<QLabel*>(QStringLiteral("alert_banner"))->text(),
              QStringLiteral("911 EMERGENCY CALL ALERT\nCustomer site"));
    EXPECT_EQ(value_of(window, "Received"), event.received_at);
    EXPECT_EQ(value_of(window, "Number_dialed"), QStringLiteral("911"));
    EXPECT_EQ(value_of(window, "Result"), QStringLiteral("Blocked / Failed"));
    EXPECT_EQ(value_of(window, "Failure_cause"), QStringLiteral("None reported"));
    EXPECT_EQ(value_of(window, "User"), QStringLiteral("Not configured"));
    EXPECT_EQ(value_of(window, "Extension"), QStringLiteral("Unknown"));
    EXPECT_EQ(value_of(window, "Location"), QStringLiteral("Not configured"));
    EXPECT_EQ(value_of(window, "Telephone"), QStringLiteral("Unknown"));
    EXPECT_EQ(value_of(window, "Module_Port"), QStringLiteral("? / ?"));
    EXPECT_EQ(value_of(window, "Avaya_source"), QStringLiteral("Unknown"));
    const auto labels = window->findChildren<QLabel*>();
    EXPECT_EQ(labels.size(), 21); // banner + ten rows of two
    for (QLabel* label : labels) {
        EXPECT_FALSE(label->text().contains(QStringLiteral("5551234")));
        EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->text().toStdString();
    }
}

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
    EXPECT_EQ(window->findChild<QLabel*>(QStringLiteral("alert_value_Location"))->accessibleName(),
              QStringLiteral("Location: <b>x</b>"));
}

TEST(AlertWindowTest, ALongLocationWrapsInsideThePanelWithoutClipping)
{
    EventRecord event;
    event.location = QStringLiteral("Building 4 north wing second floor ").repeated(6).trimmed();
    AlertWindows alerts;
    AlertWindow* window = alerts.show_alert(event, QStringLiteral("Clinic"));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));

    auto* location = window->findChild<QLabel*>(QStringLiteral("alert_value_Location"));
    EXPECT_LE(location->width(), 570);
    EXPECT_GE(location->height(), 3 * location->fontMetrics().lineSpacing());
    EXPECT_EQ(window->size(), QSize(900, 610));
    for (QLabel* label : window->findChildren<QLabel*>()) {
        if (label->wordWrap()) {
            EXPECT_GE(label->height(), label->heightForWidth(label->width())) << label->text().toStdString();
        }
    }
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
    ASSERT_EQ(alerts.open_windows(), (QList<AlertWindow*>{older, newer}));
    // The newest takes the front: it is the window that became active.
    EXPECT_TRUE(QTest::qWaitForWindowActive(newer));
    EXPECT_EQ(QApplication::activeWindow(), newer);

    click_acknowledge(newer);
    delete_closed_windows();
    const QList<AlertWindow*> open = alerts.open_windows();
    ASSERT_EQ(open.size(), 1);
    EXPECT_EQ(open.front(), older);
    EXPECT_EQ(value_of(open.front(), "Number_dialed"), QStringLiteral("911"));
}

TEST(AlertWindowTest, CloseAllClosesEveryOpenAlert)
{
    AlertWindows alerts;
    QPointer<AlertWindow> one = alerts.show_alert(EventRecord{}, QString());
    QPointer<AlertWindow> two = alerts.show_alert(EventRecord{}, QString());
    alerts.close_all();
    EXPECT_TRUE(one.isNull());
    EXPECT_TRUE(two.isNull());
    EXPECT_TRUE(alerts.open_windows().isEmpty());
}

} // namespace
} // namespace olvane
