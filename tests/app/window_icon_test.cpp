#include "app/window_icon.h"

#include <QIcon>
#include <QList>
#include <QSize>

#include <gtest/gtest.h>

namespace olvane {
namespace {

// Every window sends each size of its icon to the window system, so only the sizes window managers draw.
TEST(WindowIconTest, TheProgramsOwnIconHasTheThreeSizesWindowManagersDraw)
{
    if (QIcon::hasThemeIcon(QStringLiteral("olvane")))
        GTEST_SKIP() << "an icon theme here has the program's icon";
    const QIcon icon = window_icon();
    EXPECT_EQ(icon.availableSizes(), (QList<QSize>{{16, 16}, {32, 32}, {48, 48}}));
    for (const QSize& size : icon.availableSizes())
        EXPECT_EQ(icon.pixmap(size, 1.0).size(), size);
}

} // namespace
} // namespace olvane
