#pragma once

#include "base/event_record.h"

namespace olvane {

// The fifteen labelled lines that describe an event in the monitor, the alert e-mail and the details
// window. customer_name is the trimmed name of the settings in effect at the moment the text is made.
QString format_event(const EventRecord& event, const QString& customer_name);

} // namespace olvane
