#include "intake/event_parsing.h"

#include "base/unicode_text.h"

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

// extract() for the patterns here, which are all case-insensitive already.
QString extract_field(const QRegularExpression& pattern, QStringView text, QRegularExpression::MatchOptions options,
                      const QString& default_value = {})
{
    const QRegularExpressionMatch match = pattern.match(text, 0, QRegularExpression::NormalMatch, options);
    return match.hasMatch() ? group_text(match, 1) : default_value;
}

} // namespace

QString extract(const QRegularExpression& pattern, QStringView text, const QString& default_value)
{
    const auto options = subject_match_options(text);
    if (pattern.patternOptions().testFlag(QRegularExpression::CaseInsensitiveOption))
        return extract_field(pattern, text, options, default_value);
    QRegularExpression insensitive = pattern;
    insensitive.setPatternOptions(pattern.patternOptions() | QRegularExpression::CaseInsensitiveOption);
    return extract_field(insensitive, text, options, default_value);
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
    const auto options = subject_match_options(text);

    EventRecord event;
    event.received_at = format_received_at(received_at.value_or(QDateTime::currentDateTime()));
    event.source_ip = source_ip;
    event.dialed = extract_field(p.dialed, text, options, QStringLiteral("Unknown"));
    event.failure_cause = extract_field(p.failure_cause, text, options);
    event.location = extract_field(p.location, text, options);
    event.called_number = extract_field(p.called_number, text, options);
    event.elin = extract_field(p.elin, text, options);

    QString user_extension;
    const QRegularExpressionMatch user = p.user.match(text, 0, QRegularExpression::NormalMatch, options);
    if (user.hasMatch()) {
        user_extension = group_text(user, 1);
        event.user_name = group_text(user, 2);
    }

    const QRegularExpressionMatch extension = p.extension.match(text, 0, QRegularExpression::NormalMatch, options);
    if (extension.hasMatch()) {
        event.base_extension = group_text(extension, 1);
        event.extension_id = group_text(extension, 2);
        event.telephone_type = group_text(extension, 3);
        const QString module_and_port = group_text(extension, 4);
        // A part of a valid text, cut at white space, is valid too.
        event.module = extract_field(p.module, module_and_port, options);
        event.port = extract_field(p.port, module_and_port, options);
    } else {
        event.base_extension = user_extension;
    }
    event.user_extension = user_extension.isEmpty() ? event.base_extension : user_extension;

    if (!event.failure_cause.isEmpty())
        event.result = QStringLiteral("Blocked / Failed");
    else if (lowered_contains(text, QLatin1StringView("connected")))
        event.result = QStringLiteral("Connected");
    else
        event.result = QStringLiteral("Emergency Call");
    event.raw_message = text;
    return event;
}

} // namespace olvane
