#pragma once

#include <QSize>

class QWidget;

namespace olvane {

// The room a top-level window's contents have on the screen it is on: the screen's work area less the
// window system's frame. Before the frame is known (the window not yet mapped) a typical title bar and
// border are allowed for.
QSize room_on_screen(const QWidget* window);

} // namespace olvane
