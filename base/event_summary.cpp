#include "base/event_summary.h"

#include <QStringList>

namespace olvane {

QString format_event(const EventRecord& event, const QString& customer_name)
{
    struct Line
    {
        const char* label;
        const QString& value;
        const char* fallback; // nullptr: the field is printed as it is
    };
    const Line lines[] = {
        {"Customer / site: ", customer_name, "Not configured"},
        {"Received: ", event.received_at, nullptr},
        {"Avaya source: ", event.source_ip, "Unknown"},
        {"Number dialed: ", event.dialed, nullptr},
        {"Result: ", event.result, nullptr},
        {"Failure cause: ", event.failure_cause, "None reported"},
        {"User name: ", event.user_name, "Not configured"},
        {"Extension: ", event.user_extension, "Unknown"},
        {"Location: ", event.location, "Not configured"},
        {"Telephone type: ", event.telephone_type, "Unknown"},
        {"Extension ID: ", event.extension_id, "Unknown"},
        {"Module: ", event.module, "Unknown"},
        {"Port: ", event.port, "Unknown"},
        {"Called number: ", event.called_number, "Not reported"},
        {"ELIN: ", event.elin, "Not reported"},
    };
    QStringList text;
    for (const Line& line : lines) {
        const bool use_fallback = line.fallback != nullptr && line.value.isEmpty();
        text.append(QLatin1String(line.label) + (use_fallback ? QLatin1String(line.fallback) : line.value));
    }
    return text.join(QLatin1Char('\n'));
}

} // namespace olvane
