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
    // A failure is shown in a "Listener Error" box only the first time; later ones (a port still not
    // bound, a listener that stopped and is starting again) only turn the status red with their text.
    bool show_box = true;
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

// Announced calls that are in neither the history nor its journal while the log cannot be written either:
// nothing on disk says they happened. Sent again whenever the number changes; 0 once all are stored.
struct UnsavedCallsMessage
{
    long long count = 0;
};

using UiMessage =
    std::variant<ListenerStatusMessage, EventMessage, EmailResultMessage, HistoryRefreshMessage, UnsavedCallsMessage>;

} // namespace olvane
