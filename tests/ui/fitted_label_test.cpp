#include "ui/fitted_label.h"
#include "ui/style.h"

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

} // namespace
} // namespace olvane
