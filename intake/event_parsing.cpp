#include "intake/event_parsing.h"

#include "intake/unicode_text.h"

namespace olvane {

namespace {

QRegularExpression field_pattern(QStringView pattern)
{
    return compile_text_pattern(pattern, PatternCase::insensitive);
}

struct FieldPatterns
{
    QRegularExpression dialed = field_pattern(uR"re(\bDiall?ed(?:\s+Digits)?\s*:\s*"?([^"\s]+))re");
    QRegularExpression failure_cause = field_pattern(uR"re(\bFailCause\s*:\s*"([^"]*)")re");
    QRegularExpression location = field_pattern(uR"re(\bLocation\s*:\s*"([^"]*)")re");
    QRegularExpression user = field_pattern(uR"re(\bUsr\s*:\s*([^:\s]+)\s*:\s*"([^"]*)")re");
    // Base extension, extension id, telephone type, and module-and-port (which may hold colons).
    QRegularExpression extension = field_pattern(
        uR"re(\bExtn\s*:\s*([^:\s]+)(?:\s*:\s*([^:\s]+))?(?:\s*:\s*([^:\s]+))?(?:\s*:\s*([^\s]+))?)re");
    QRegularExpression module = field_pattern(uR"re(\bM(\d+)P\d+\b)re");
    QRegularExpression port = field_pattern(uR"re(\bM\d+P(\d+)\b)re");
    QRegularExpression called_number = field_pattern(uR"re(\b(?:Called|ConnectedTo|Destination)\s*:\s*"?([^"\s]+))re");
    QRegularExpression elin = field_pattern(uR"re(\bELIN\s*:\s*"?([^"\s]+))re");
};

const FieldPatterns& patterns()
{
    static const FieldPatterns compiled;
    return compiled;
}

QString group_text(const QRegularExpressionMatch& match, int group)
{
    return strip_white_space(match.capturedView(group));
}

} // namespace

QString extract(const QRegularExpression& pattern, QStringView text, const QString& default_value)
{
    QRegularExpressionMatch match;
    if (pattern.patternOptions().testFlag(QRegularExpression::CaseInsensitiveOption)) {
        match = pattern.match(text);
    } else {
        QRegularExpression insensitive = pattern;
        insensitive.setPatternOptions(pattern.patternOptions() | QRegularExpression::CaseInsensitiveOption);
        match = insensitive.match(text);
    }
    if (!match.hasMatch())
        return default_value;
    return group_text(match, 1);
}

QString format_received_at(const QDateTime& time)
{
    const QDate date = time.date();
    const QTime clock = time.time();
    const int hour12 = clock.hour() % 12 == 0 ? 12 : clock.hour() % 12;
    return QString::asprintf("%04d-%02d-%02d %02d:%02d:%02d %s", date.year(), date.month(), date.day(), hour12,
                             clock.minute(), clock.second(), clock.hour() < 12 ? "AM" : "PM");
}

EventRecord parse_emergency_message(const QString& raw_message, const QString& source_ip,
                                    std::optional<QDateTime> received_at)
{
    const FieldPatterns& p = patterns();
    QString without_nul = raw_message;
    without_nul.remove(QChar(0));
    const QString text = strip_white_space(without_nul);

    EventRecord event;
    event.received_at = format_received_at(received_at.value_or(QDateTime::currentDateTime()));
    event.source_ip = source_ip;
    event.dialed = extract(p.dialed, text, QStringLiteral("Unknown"));
    event.failure_cause = extract(p.failure_cause, text);
    event.location = extract(p.location, text);
    event.called_number = extract(p.called_number, text);
    event.elin = extract(p.elin, text);

    QString user_extension;
    const QRegularExpressionMatch user = p.user.match(text);
    if (user.hasMatch()) {
        user_extension = group_text(user, 1);
        event.user_name = group_text(user, 2);
    }

    const QRegularExpressionMatch extension = p.extension.match(text);
    if (extension.hasMatch()) {
        event.base_extension = group_text(extension, 1);
        event.extension_id = group_text(extension, 2);
        event.telephone_type = group_text(extension, 3);
        const QString module_and_port = group_text(extension, 4);
        event.module = extract(p.module, module_and_port);
        event.port = extract(p.port, module_and_port);
    } else {
        event.base_extension = user_extension;
    }
    event.user_extension = user_extension.isEmpty() ? event.base_extension : user_extension;

    if (!event.failure_cause.isEmpty())
        event.result = QStringLiteral("Blocked / Failed");
    else if (text.toLower().contains(u"connected"))
        event.result = QStringLiteral("Connected");
    else
        event.result = QStringLiteral("Emergency Call");
    event.raw_message = text;
    return event;
}

} // namespace olvane
