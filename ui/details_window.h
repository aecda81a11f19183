#pragma once

#include <QString>
#include <QtGlobal>

#include <optional>

class QWidget;

namespace olvane {

struct Acknowledgement;
struct EventRecord;
class HistoryDatabase;
class SettingsHolder;

// The text of the details window: summary, e-mail status and raw message.
QString event_details_text(const EventRecord& event, const QString& customer_name);
// The same with "Acknowledged: {time}" or "Acknowledged: not yet" after the e-mail status line, for when
// acknowledgements are recorded.
QString event_details_text(const EventRecord& event, const QString& customer_name,
                           const std::optional<QString>& acknowledged_at);

// Opens a details window for a stored event, owned by main_window, with the customer name in effect; does
// nothing when the event is gone. Returns the window, or nullptr when nothing was opened. Throws
// DatabaseError when the read fails.
QWidget* show_event_details(HistoryDatabase& history, const SettingsHolder& settings, QWidget* main_window,
                            qint64 event_id);

} // namespace olvane
