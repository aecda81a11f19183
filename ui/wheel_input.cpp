/*
 * Tells X11 from other window systems by Qt's platform plugin name.
 */
#include "ui/wheel_input.h"

#include <QGuiApplication>

namespace olvane {

bool wheel_arrives_as_buttons()
{
    return QGuiApplication::platformName() == QLatin1String("xcb");
}

} // namespace olvane
