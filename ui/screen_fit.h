#pragma once

#include <QPoint>
#include <QSize>

class QWidget;

namespace olvane {

// The room a top-level window's contents have on the screen it is on: the screen's work area less the
// window system's frame. Before the frame is known (the window not yet mapped) a typical title bar and
// border are allowed for.
QSize room_on_screen(const QWidget* window);
// Where the window's frame goes to stand in the middle of that work area: a window that only just fits
// would otherwise be placed partly off it by some window systems.
QPoint centred_on_screen(const QWidget* window);
// Once the window system has framed and placed a window: moves it back inside the work area where its frame
// reaches past it, as far as it fits. Checked a moment after the first showing and again a little later.
void keep_on_screen_after_showing(QWidget* window);

} // namespace olvane
