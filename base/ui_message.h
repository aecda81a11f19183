#pragma once

#include "base/event_record.h"

#include <QString>

#include <optional>
#include <variant>

namespace olvane {

struct ListenerStatusMessage
{
    QString protocol; // "UDP" or "TCP"
    bool success = false;
    QString text;
};

struct EventMessage
{
    // Empty when the history could not store the event; the operator is still told.
    std::optional<qint64> id;
    EventRecord event;
};

struct EmailResultMessage
{
    bool success = false;
    QString text;
};

struct HistoryRefreshMessage
{
};

using UiMessage = std::variant<ListenerStatusMessage, EventMessage, EmailResultMessage, HistoryRefreshMessage>;

} // namespace olvane
