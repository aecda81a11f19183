#pragma once

#include <QString>
#include <QtGlobal>

#include <optional>

namespace olvane {

// The event's id as the log shows it; a call that was never stored has none.
inline QString id_text(std::optional<qint64> event_id)
{
    return event_id ? QString::number(*event_id) : QStringLiteral("none");
}

} // namespace olvane
