/*
 * Gives a scroll bar one style sheet that covers both orientations, then fixes its thickness for
 * the orientation it has.
 */
#include "ui/scroll_bar_style.h"

#include <QScrollBar>

namespace olvane {

namespace {

// Arrow buttons and handle share the raised look; only the part under the pointer turns blue.
const char* const SCROLL_BAR_STYLE = R"(
QScrollBar { background: #f2f2f2; border: none; }
QScrollBar:vertical { width: 22px; margin: 20px 0 20px 0; }
QScrollBar:horizontal { height: 20px; margin: 0 20px 0 20px; }
QScrollBar::handle { background: #d7d7d7; border: 2px outset #d7d7d7; }
QScrollBar::handle:vertical { min-height: 24px; }
QScrollBar::handle:horizontal { min-width: 24px; }
QScrollBar::handle:hover { background: #a9c7dd; border-color: #a9c7dd; }
QScrollBar::add-line, QScrollBar::sub-line { background: #d7d7d7; border: 2px outset #d7d7d7; }
QScrollBar::add-line:hover, QScrollBar::sub-line:hover { background: #a9c7dd; border-color: #a9c7dd; }
QScrollBar::add-line:vertical { subcontrol-position: bottom; subcontrol-origin: margin; height: 16px; }
QScrollBar::sub-line:vertical { subcontrol-position: top; subcontrol-origin: margin; height: 16px; }
QScrollBar::add-line:horizontal { subcontrol-position: right; subcontrol-origin: margin; width: 16px; }
QScrollBar::sub-line:horizontal { subcontrol-position: left; subcontrol-origin: margin; width: 16px; }
QScrollBar::up-arrow, QScrollBar::down-arrow, QScrollBar::left-arrow, QScrollBar::right-arrow {
    width: 6px; height: 6px; background: #5a5a5a; }
QScrollBar::add-page, QScrollBar::sub-page { background: #f2f2f2; }
)";

} // namespace

// The sheet's numbers depend on each other: an arrow button is 16 px plus a 2 px border on both
// sides, which fills the 20 px margin kept free at each end. The sheet's thicknesses of 22 and 20
// px repeat the two constants in the header, so both places change together.
void apply_shared_scroll_bar_style(QScrollBar* bar)
{
    bar->setStyleSheet(QString::fromLatin1(SCROLL_BAR_STYLE));
    // Read once: a bar whose orientation changes later keeps the thickness set here.
    if (bar->orientation() == Qt::Vertical)
        bar->setFixedWidth(VERTICAL_SCROLL_BAR_WIDTH);
    else
        bar->setFixedHeight(HORIZONTAL_SCROLL_BAR_HEIGHT);
}

} // namespace olvane
