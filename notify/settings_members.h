#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <QString>

namespace olvane {

// A member of the wrong JSON type keeps the default, so a hand-edited file never stops the start.
// Any length the file holds: the file's own size limit is the only bound, so what was saved reads back.
inline void take_text(const QJsonObject& object, const char* key, QString& target)
{
    if (const QJsonValue value = object.value(QLatin1String(key)); value.isString())
        target = value.toString();
}

inline void take_flag(const QJsonObject& object, const char* key, bool& target)
{
    if (const QJsonValue value = object.value(QLatin1String(key)); value.isBool())
        target = value.toBool();
}

} // namespace olvane
