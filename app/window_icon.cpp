#include "app/window_icon.h"

#include <QList>
#include <QPixmap>
#include <QSize>
#include <QString>

namespace olvane {

namespace {

constexpr int WINDOW_ICON_SIZES[] = {16, 32, 48};

} // namespace

QIcon window_icon()
{
    QIcon icon;
    const QIcon theme = QIcon::fromTheme(QStringLiteral("olvane"));
    if (!theme.isNull()) {
        // The theme's own sizes among those; a scalable or larger-only theme icon drawn at each of them.
        const QList<QSize> available = theme.availableSizes();
        for (const int size : WINDOW_ICON_SIZES) {
            if (available.contains(QSize(size, size)))
                icon.addPixmap(theme.pixmap(QSize(size, size), 1.0));
        }
        if (icon.isNull()) {
            for (const int size : WINDOW_ICON_SIZES)
                icon.addPixmap(theme.pixmap(QSize(size, size), 1.0));
        }
        return icon;
    }
    for (const int size : WINDOW_ICON_SIZES)
        icon.addFile(QStringLiteral(":/olvane/olvane-%1.png").arg(size), QSize(size, size));
    return icon;
}

} // namespace olvane
