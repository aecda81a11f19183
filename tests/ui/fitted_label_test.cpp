#include "ui/fitted_label.h"
#include "ui/style.h"

#include <QFontMetrics>
#include <QString>

#include <gtest/gtest.h>

namespace olvane {
namespace {

// The layout asks for heights at several widths; whatever it asked before, a label must answer for the
// text and the font it has now, as a new label with them does.
TEST(FittedLabelTest, HeightsFollowTheTextAndFontAfterQuestionsAtManyWidths)
{
    const QString short_text = QStringLiteral("Building A");
    const QString long_text =
        QStringLiteral("Building A Floor 2, the ward at the end of the long corridor past the lifts");
    const int widths[] = {600, 300, 150, 80, 450, 120};
    FittedLabel asked;
    asked.set_wrap_width(570);
    asked.setFont(ui_font(11));
    asked.set_full_text(short_text);
    for (const int width : widths)
        asked.heightForWidth(width);

    const auto expect_like_new = [&](const QString& text, const QFont& font) {
        FittedLabel fresh;
        fresh.set_wrap_width(570);
        fresh.setFont(font);
        fresh.set_full_text(text);
        for (const int width : widths)
            EXPECT_EQ(asked.heightForWidth(width), fresh.heightForWidth(width)) << width;
        EXPECT_EQ(asked.sizeHint(), fresh.sizeHint());
        EXPECT_EQ(asked.text(), fresh.text());
    };
    asked.set_full_text(long_text);
    expect_like_new(long_text, ui_font(11));
    asked.setFont(ui_font(24, true));
    expect_like_new(long_text, ui_font(24, true));
    asked.set_full_text(short_text);
    expect_like_new(short_text, ui_font(24, true));
}

// A text that fits one line is shown without being laid out; at every width around its own, the label shows
// what laying it out gives.
TEST(FittedLabelTest, ShowsWhatTheLayoutGivesAtWidthsAroundTheText)
{
    const QFont font = ui_font(11);
    const QString texts[] = {QStringLiteral("Building A Floor 2"),
                             QStringLiteral("Front Desk   "),
                             QStringLiteral("Jos\u00E9 Mart\u00EDnez \U0001F4DE"),
                             QStringLiteral("Ward\u20287"),
                             QStringLiteral("a\tb c"),
                             QStringLiteral("Kitchen\u0085Store")};
    for (const QString& text : texts) {
        const int natural = QFontMetrics(font).horizontalAdvance(text);
        for (int width = natural - 4; width <= natural + 6; ++width) {
            FittedLabel label;
            label.setFont(font);
            label.resize(width + 1, 40); // one pixel of the label's width is kept as slack
            label.set_full_text(text);
            EXPECT_EQ(label.text(), fit_text_lines(text, font, width, 0).join(QLatin1Char('\n')))
                << text.toStdString() << " at " << width;
        }
    }
}

} // namespace
} // namespace olvane
