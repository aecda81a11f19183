#include "ui/details_window.h"

#include "intake/event_record.h"

namespace olvane {

QString event_details_text(const EventRecord&, const QString&)
{
    return {};
}

QWidget* show_event_details(const AppServices&, QWidget*, qint64)
{
    return nullptr;
}

} // namespace olvane
