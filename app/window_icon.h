#pragma once

#include <QIcon>

namespace olvane {

// The icon every window of the program carries: the installed theme's, else the program's own, in the
// sizes window managers draw (16, 32, 48). Each new window sends every size of its icon to the window
// system (on X11, _NET_WM_ICON: all seven sizes of the theme were 360 KB an alert window), so the larger
// sizes, which only menus and launchers show, stay with the desktop file's icon. Call after the
// QGuiApplication exists.
QIcon window_icon();

} // namespace olvane
