#include "intake/recognition.h"

#include "base/unicode_text.h"

#include <QRegularExpression>
#include <QString>

namespace olvane {

namespace {

struct RecognitionPatterns
{
    // Any one of these reports an emergency call.
    QRegularExpression emergency_word = compile_text_pattern(uR"re(\bemergency\b)re", PatternCase::insensitive);
    QRegularExpression dialled_911 =
        compile_text_pattern(uR"re(\bdiall?ed\s*:\s*["']?\*?9?11\b)re", PatternCase::insensitive);
    QRegularExpression alarm_911 =
        compile_text_pattern(uR"re(\b911\s+(?:call|alarm|event)\b)re", PatternCase::insensitive);
    // The *711 test call counts only together with an alarm word.
    QRegularExpression dialled_711 =
        compile_text_pattern(uR"re((?:diall?ed\s*:?\s*)["']?\*?711\b)re", PatternCase::sensitive);
    QRegularExpression alarm_word = compile_text_pattern(
        uR"re(\b(?:emergency|failcause|no\s+channel|call\s+blocked)\b)re", PatternCase::sensitive);
};

const RecognitionPatterns& patterns()
{
    static const RecognitionPatterns compiled;
    return compiled;
}

bool found(const QRegularExpression& pattern, const QString& text, QRegularExpression::MatchOptions options)
{
    return pattern.match(text, 0, QRegularExpression::NormalMatch, options).hasMatch();
}

char16_t ascii_lower(QChar c)
{
    const char16_t u = c.unicode();
    return (u >= u'A' && u <= u'Z') ? char16_t(u + 32) : u;
}

bool is_gap_before_11(QChar c)
{
    const char16_t u = c.unicode();
    return u == u':' || u == u'"' || u == u'\'' || u == u'*' || u == u'9' || u == u'7' || is_white_space(u);
}

// A cheap test that every match of the patterns needs, so that routine text skips the regular
// expressions. On the lowered text each pattern needs one of:
//  - "emergency";
//  - "ed", then only white space, colons, quotes, "*", "9" or "7", then "11" (the dialled 911, 11
//    and *711 forms);
//  - "911" followed by white space.
// Those letters and digits come only from ASCII letters and digits under lowering (see
// lowered_contains), so an ASCII case-insensitive look at the text as given is exact.
// candidate_at looks at one "g" or "1".
bool candidate_at(QStringView text, qsizetype at)
{
    const qsizetype size = text.size();
    if ((text[at].unicode() | 0x20) == u'g')
        return at >= 4 && lowered_contains(text.sliced(at - 4, qMin<qsizetype>(9, size - at + 4)),
                                           QLatin1StringView("emergency"));
    if (at + 1 >= size || text[at + 1] != u'1')
        return false;
    if (at >= 1 && text[at - 1] == u'9' && at + 2 < size && is_white_space(text[at + 2].unicode()))
        return true;
    // Each run of gap characters is walked once: only the "11" right after it looks back.
    qsizetype before = at;
    while (before > 0 && is_gap_before_11(text[before - 1]))
        --before;
    return before >= 2 && ascii_lower(text[before - 2]) == u'e' && ascii_lower(text[before - 1]) == u'd';
}

bool could_be_emergency(QStringView text)
{
    // Every match holds a "g" (of emergency) or a "1" (of 11); only there is a closer look needed.
    // Long texts are searched for them with QStringView::indexOf, which is vectorised; for short
    // ones the calls cost more than one plain pass.
    constexpr qsizetype LONG_TEXT = 256;
    if (text.size() < LONG_TEXT) {
        for (qsizetype at = 0; at < text.size(); ++at) {
            const char16_t c = text[at].unicode();
            if (((c | 0x20) == u'g' || c == u'1') && candidate_at(text, at))
                return true;
        }
        return false;
    }
    for (const char16_t c : {u'g', u'G', u'1'}) {
        for (qsizetype at = text.indexOf(QChar(c)); at >= 0; at = text.indexOf(QChar(c), at + 1)) {
            if (candidate_at(text, at))
                return true;
        }
    }
    return false;
}

// The text lowered as QString::toLower() does it; ASCII text, the common case, takes a short cut.
QString lowered(QStringView text)
{
    QString result(text.size(), Qt::Uninitialized);
    char16_t* out = reinterpret_cast<char16_t*>(result.data());
    for (qsizetype k = 0; k < text.size(); ++k) {
        const char16_t c = text[k].unicode();
        if (c >= 0x80)
            return text.toString().toLower();
        out[k] = ascii_lower(QChar(c));
    }
    return result;
}

} // namespace

bool looks_like_emergency(QStringView raw)
{
    if (!could_be_emergency(raw))
        return false;
    const QString text = lowered(raw);
    const auto options = subject_match_options(text);
    const RecognitionPatterns& p = patterns();
    if (found(p.emergency_word, text, options) || found(p.dialled_911, text, options)
        || found(p.alarm_911, text, options))
        return true;
    return found(p.dialled_711, text, options) && found(p.alarm_word, text, options);
}

} // namespace olvane
