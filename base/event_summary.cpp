/*
 * Turns an event into labelled text lines by walking SUMMARY_FIELDS, so that table alone sets
 * their order and fallback words. An empty value is replaced before its label is put in front, and
 * the event itself is never changed.
 */
#include "base/event_summary.h"

#include <QStringList>

namespace olvane {

namespace {

QString with_fallback(const QString& value, const char* fallback)
{
    // A null QString counts as empty too, but a value of blanks does not and is shown as it is.
    return fallback != nullptr && value.isEmpty() ? QString::fromLatin1(fallback) : value;
}

QString line(const char* label, const QString& value)
{
    return QLatin1String(label) + QLatin1String(": ") + value;
}

} // namespace

QString shown_value(const EventRecord& event, const EventField& field)
{
    return with_fallback(event.*field.member, field.fallback);
}

QString shown_value(const EventRecord& event, QString EventRecord::*member)
{
    for (const EventField& field : SUMMARY_FIELDS) {
        if (field.member == member)
            return shown_value(event, field);
    }
    // Members outside the table, such as raw_message, have no fallback here and come back even
    // when empty.
    return event.*member;
}

QString field_line(const EventRecord& event, const EventField& field)
{
    return line(field.label, shown_value(event, field));
}

QString format_event(const EventRecord& event, const QString& customer_name)
{
    QStringList text{line(CUSTOMER_LABEL, with_fallback(customer_name, CUSTOMER_FALLBACK))};
    for (const EventField& field : SUMMARY_FIELDS)
        text.append(field_line(event, field));
    return text.join(QLatin1Char('\n'));
}

QString customer_site_name(const QString& customer_name)
{
    return with_fallback(customer_name, "Customer site");
}

} // namespace olvane
