#include "ui/screen_fit.h"

#include <QGuiApplication>
#include <QScreen>
#include <QWidget>
#include <QWindow>

#include <algorithm>

namespace olvane {
namespace {

// A title bar and borders as most window systems draw them, in logical pixels.
constexpr int FRAME_ALLOWANCE_WIDTH = 16;
constexpr int FRAME_ALLOWANCE_HEIGHT = 48;

} // namespace

QSize room_on_screen(const QWidget* window)
{
    const QScreen* screen = window->screen();
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    if (!screen)
        return {QWIDGETSIZE_MAX, QWIDGETSIZE_MAX};
    const QSize available = screen->availableGeometry().size();
    int frame_width = FRAME_ALLOWANCE_WIDTH;
    int frame_height = FRAME_ALLOWANCE_HEIGHT;
    if (const QWindow* handle = window->windowHandle()) {
        const QMargins frame = handle->frameMargins();
        if (frame.top() > 0) {
            frame_width = frame.left() + frame.right();
            frame_height = frame.top() + frame.bottom();
        }
    }
    return {std::max(1, available.width() - frame_width), std::max(1, available.height() - frame_height)};
}

} // namespace olvane
