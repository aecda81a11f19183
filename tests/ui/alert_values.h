#pragma once

#include <QLabel>
#include <QString>
#include <QWidget>

namespace olvane::testing {

// The text an alert window shows for one of its rows, by the row's object name.
inline QString value_of(QWidget* alert, const char* row)
{
    auto* label = alert->findChild<QLabel*>(QStringLiteral("alert_value_") + QLatin1String(row));
    return label ? label->text() : QStringLiteral("<missing>");
}

} // namespace olvane::testing
