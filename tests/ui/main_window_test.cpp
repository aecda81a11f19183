/*
 * Shows a real main window with a chosen customer name and checks what its fitted labels end up
 * displaying. The fixture builds the header and tabs, waits until the window is exposed and runs
 * pending events, so that text and sizes are read after layout. The tests then read the labels
 * back for wrapping at spaces, for an ellipsis where a name cannot fit, and for a later change of
 * name.
 */
#include "ui/main_window.h"

#include "ui/fitted_label.h"

#include <QApplication>
#include <QTest>
#include <QWidget>

#include <gtest/gtest.h>

namespace olvane {
namespace {

// The header band at the main window's minimum size, with the given customer shown.
class HeaderTest : public ::testing::Test
{
protected:
    void show_with(const QString& customer)
    {
        window.create_header(customer);
        window.create_tabs(new QWidget, new QWidget, new QWidget);
        window.setMinimumSize(900, 620);
        window.resize(900, 620);
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        QCoreApplication::processEvents();
    }

    FittedLabel* label(const char* name) const { return window.findChild<FittedLabel*>(QLatin1String(name)); }

    // Each line fits the label's width and the label is tall enough for all of them: nothing is cut.
    static void expect_shown_whole_lines(FittedLabel* label)
    {
        // A label that was not found ends this helper only; the calling test goes on.
        ASSERT_NE(label, nullptr);
        const int room = label->contentsRect().width();
        const QStringList lines = label->text().split(QLatin1Char('\n'));
        for (const QString& line : lines)
            EXPECT_LE(label->fontMetrics().horizontalAdvance(line), room) << line.toStdString();
        EXPECT_GE(label->height(), static_cast<int>(lines.size()) * label->fontMetrics().lineSpacing());
    }

    MainWindow window;
};

TEST_F(HeaderTest, AtTheMinimumSizeTheTitleWrapsInsteadOfBeingCut)
{
    show_with(QStringLiteral("Harbor Point Medical Center"));
    for (const char* name : {"header_title", "header_subtitle", "customer_header_label"})
        expect_shown_whole_lines(label(name));
    // Joining the lines with spaces undoes the wrapping, so the check holds wherever the font
    // makes the breaks fall.
    EXPECT_EQ(label("header_title")->text().split(QLatin1Char('\n')).join(QLatin1Char(' ')),
              QStringLiteral("911 Emergency Call Listener"));
    EXPECT_FALSE(label("header_title")->is_elided());
    EXPECT_EQ(window.customer_header_label()->text().split(QLatin1Char('\n')).join(QLatin1Char(' ')),
              QStringLiteral("Harbor Point Medical Center"));
}

TEST_F(HeaderTest, ALongOneWordNameShowsItsStartAndAnEllipsis)
{
    // 35 letters repeated 20 times give 700 characters without one space, so there is no word
    // boundary to wrap at.
    const QString name = QStringLiteral("Harborpointmedicalcenternorthcampus").repeated(20);
    show_with(name);
    FittedLabel* customer = window.customer_header_label();
    expect_shown_whole_lines(customer);
    EXPECT_LE(customer->width(), 300);
    EXPECT_TRUE(customer->text().startsWith(QStringLiteral("Harborpoint")));
    EXPECT_TRUE(customer->text().endsWith(QChar(0x2026)));
    // Two line breaks at most, hence three lines at most.
    EXPECT_LE(customer->text().count(QLatin1Char('\n')), 2);
}

TEST_F(HeaderTest, AMegabyteNameRendersElidedAndTheWindowPaints)
{
    show_with(QStringLiteral("N").repeated(1 << 20));
    FittedLabel* customer = window.customer_header_label();
    EXPECT_TRUE(customer->is_elided());
    EXPECT_TRUE(customer->text().endsWith(QChar(0x2026)));
    EXPECT_LT(customer->text().size(), 1000);
    EXPECT_FALSE(window.grab().isNull());
    // The same label must drop its elided text when a short name follows.
    window.set_customer_name(QStringLiteral("Short"));
    EXPECT_EQ(customer->text(), QStringLiteral("Short"));
}

} // namespace
} // namespace olvane
