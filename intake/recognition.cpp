#include "intake/recognition.h"

#include "intake/unicode_text.h"

#include <QRegularExpression>
#include <QString>

namespace olvane {

namespace {

struct RecognitionPatterns
{
    // Any one of these reports an emergency call.
    QRegularExpression emergency_word =
        compile_text_pattern(uR"re(\bemergency\b)re", PatternCase::insensitive);
    QRegularExpression dialled_911 =
        compile_text_pattern(uR"re(\bdiall?ed\s*:\s*["']?\*?9?11\b)re", PatternCase::insensitive);
    QRegularExpression alarm_911 =
        compile_text_pattern(uR"re(\b911\s+(?:call|alarm|event)\b)re", PatternCase::insensitive);
    // The *711 test call counts only together with an alarm word.
    QRegularExpression dialled_711 = compile_text_pattern(uR"re((?:diall?ed\s*:?\s*)["']?\*?711\b)re", PatternCase::sensitive);
    QRegularExpression alarm_word = compile_text_pattern(
        uR"re(\b(?:emergency|failcause|no\s+channel|call\s+blocked)\b)re", PatternCase::sensitive);
};

const RecognitionPatterns& patterns()
{
    static const RecognitionPatterns compiled;
    return compiled;
}

bool found(const QRegularExpression& pattern, const QString& text)
{
    return pattern.match(text).hasMatch();
}

} // namespace

bool looks_like_emergency(QStringView raw)
{
    const QString text = raw.toString().toLower();
    const RecognitionPatterns& p = patterns();
    if (found(p.emergency_word, text) || found(p.dialled_911, text) || found(p.alarm_911, text))
        return true;
    return found(p.dialled_711, text) && found(p.alarm_word, text);
}

} // namespace olvane
