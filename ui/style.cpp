#include "ui/style.h"

#include <QApplication>
#include <QHash>
#include <QStyle>
#include <QStyleFactory>

namespace olvane {

QFont ui_font(int point_size, bool bold)
{
    // Every alert window asks for the same few; a copy of a kept font shares its resolved engine.
    static QHash<int, QFont> made;
    const int key = point_size * 2 + (bold ? 1 : 0);
    const auto found = made.constFind(key);
    if (found != made.constEnd())
        return *found;
    QFont font(QStringLiteral("Segoe UI"), point_size, bold ? QFont::Bold : QFont::Normal);
    font.setStyleHint(QFont::SansSerif);
    made.insert(key, font);
    return font;
}

QFont text_view_font()
{
    QFont font(QStringLiteral("Consolas"), 10);
    // Where Consolas is missing, the hint steers the substitute towards a fixed-width family,
    // which keeps columns aligned.
    font.setStyleHint(QFont::Monospace);
    font.setFixedPitch(true);
    return font;
}

void create_style()
{
    const QString vista = QStringLiteral("windowsvista");
    if (QStyleFactory::keys().contains(vista, Qt::CaseInsensitive)) {
        // QApplication takes ownership of the style, so nothing here deletes it.
        if (QStyle* style = QStyleFactory::create(vista))
            QApplication::setStyle(style);
    }
    // Exact class names win over inherited ones, so headings keep their bold font.
    QApplication::setFont(ui_font(9), "QTableView");
    QApplication::setFont(ui_font(9), "QTreeView");
    QApplication::setFont(ui_font(9, true), "QHeaderView");
}

} // namespace olvane
