/*
 * Works out sizes and places for top-level windows so that title bar, borders and contents fit the
 * screen's work area. Sizing and centring can be asked for before a window is shown, with an
 * estimated frame. The later check uses the frame the window really has and moves the window
 * without resizing it.
 */
#include "ui/screen_fit.h"

#include <QGuiApplication>
#include <QPointer>
#include <QScreen>
#include <QTimer>
#include <QWidget>
#include <QWindow>

#include <algorithm>

namespace olvane {
namespace {

// A title bar and borders as most window systems draw them, in logical pixels.
constexpr int FRAME_ALLOWANCE_WIDTH = 16;
constexpr int FRAME_ALLOWANCE_HEIGHT = 48;

const QScreen* screen_of(const QWidget* window)
{
    const QScreen* screen = window->screen();
    return screen ? screen : QGuiApplication::primaryScreen();
}

QSize frame_of(const QWidget* window)
{
    if (const QWindow* handle = window->windowHandle()) {
        const QMargins frame = handle->frameMargins();
        // A top margin of 0 is taken as a frame not yet known, and the allowance below is used.
        if (frame.top() > 0)
            return {frame.left() + frame.right(), frame.top() + frame.bottom()};
    }
    return {FRAME_ALLOWANCE_WIDTH, FRAME_ALLOWANCE_HEIGHT};
}

} // namespace

QSize room_on_screen(const QWidget* window)
{
    const QScreen* screen = screen_of(window);
    if (!screen)
        return {QWIDGETSIZE_MAX, QWIDGETSIZE_MAX};
    const QSize available = screen->availableGeometry().size();
    const QSize frame = frame_of(window);
    // With the allowance, a work area of 1920 by 1040 leaves 1904 by 992.
    return {std::max(1, available.width() - frame.width()), std::max(1, available.height() - frame.height())};
}

QPoint centred_on_screen(const QWidget* window)
{
    const QScreen* screen = screen_of(window);
    if (!screen)
        return window->pos();
    const QRect available = screen->availableGeometry();
    const QSize outer = window->size() + frame_of(window);
    // Held at 0 when the window is larger than the area, so its top left corner, with the title
    // bar, stays in view.
    return {available.x() + std::max(0, (available.width() - outer.width()) / 2),
            available.y() + std::max(0, (available.height() - outer.height()) / 2)};
}

void keep_on_screen_after_showing(QWidget* window)
{
    const auto keep = [target = QPointer<QWidget>(window)] {
        if (!target || !target->isVisible() || target->isMaximized() || target->isFullScreen())
            return;
        const QScreen* screen = screen_of(target);
        if (!screen)
            return;
        const QRect available = screen->availableGeometry();
        const QRect frame = target->frameGeometry();
        if (available.contains(frame))
            return;
        // right() is left() + width() - 1, hence the + 1. The outer max() wins when the frame is
        // wider than the area: the left edge shows and the right one hangs over.
        const int x = std::max(available.left(), std::min(frame.left(), available.right() + 1 - frame.width()));
        const int y = std::max(available.top(), std::min(frame.top(), available.bottom() + 1 - frame.height()));
        target->move(x, y);
    };
    // The frame and the place are the window system's, and known only after it has mapped the window.
    QTimer::singleShot(200, window, keep);
    QTimer::singleShot(1000, window, keep);
}

} // namespace olvane
