#include "intake/recognition.h"

#include "base/unicode_text.h"
#include "intake/text_pattern.h"

#include <QRegularExpression>
#include <QString>

#include <algorithm>
#include <cstring>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#endif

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
    // The *711 test call counts only together with an alarm word. Written "\s*(?::\s*)?", which matches
    // what "\s*:?\s*" matches: two white-space runs side by side would try every split of a long run.
    QRegularExpression dialled_711 =
        compile_text_pattern(uR"re((?:diall?ed\s*(?::\s*)?)["']?\*?711\b)re", PatternCase::sensitive);
    QRegularExpression alarm_word =
        compile_text_pattern(uR"re(\b(?:emergency|failcause|no\s+channel|call\s+blocked)\b)re", PatternCase::sensitive);
    // The same two for text as it is (see looks_like_emergency): there, lowering and then matching
    // these lower-case patterns exactly is the same as matching without regard to case.
    QRegularExpression dialled_711_as_is =
        compile_text_pattern(uR"re((?:diall?ed\s*(?::\s*)?)["']?\*?711\b)re", PatternCase::insensitive);
    QRegularExpression alarm_word_as_is = compile_text_pattern(
        uR"re(\b(?:emergency|failcause|no\s+channel|call\s+blocked)\b)re", PatternCase::insensitive);
};

const RecognitionPatterns& patterns()
{
    static const RecognitionPatterns compiled;
    return compiled;
}

bool found(const QRegularExpression& pattern, QStringView text, QRegularExpression::MatchOptions options)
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
        return at >= 4 &&
               lowered_contains(text.sliced(at - 4, qMin<qsizetype>(9, size - at + 4)), QLatin1StringView("emergency"));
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

// Whether one of the four 16-bit lanes is zero (exact as a yes or no, whichever lane it is).
bool has_zero_lane(quint64 lanes)
{
    return ((lanes - 0x0001000100010001ULL) & ~lanes & 0x8000800080008000ULL) != 0;
}

bool could_be_emergency(QStringView text)
{
    // Every match holds a "g" (of emergency) or a "1" (of 11); only there is a closer look needed.
    const char16_t* units = text.utf16();
    const qsizetype size = text.size();
    qsizetype at = 0;
#if defined(__SSE2__) || defined(_M_X64)
    // Eight units at a time (SSE2 is on every x86-64), and a closer look only where one is.
    const __m128i lower_bit = _mm_set1_epi16(0x20);
    const __m128i g = _mm_set1_epi16(u'g');
    const __m128i one = _mm_set1_epi16(u'1');
    for (; at + 8 <= size; at += 8) {
        const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(units + at));
        const __m128i hits =
            _mm_or_si128(_mm_cmpeq_epi16(_mm_or_si128(chunk, lower_bit), g), _mm_cmpeq_epi16(chunk, one));
        // Two bits for each unit.
        for (unsigned mask = unsigned(_mm_movemask_epi8(hits)); mask != 0; mask &= mask - 1) {
            const unsigned bit = unsigned(qCountTrailingZeroBits(mask));
            mask &= ~(1u << bit);
            if (candidate_at(text, at + bit / 2))
                return true;
        }
    }
#endif
    // Elsewhere, and for the last few units, four at a time past those that are neither.
    while (at < size) {
        if (at + 4 <= size) {
            quint64 chunk;
            std::memcpy(&chunk, units + at, 8);
            if (!has_zero_lane((chunk | 0x0020002000200020ULL) ^ 0x0067006700670067ULL) &&
                !has_zero_lane(chunk ^ 0x0031003100310031ULL)) {
                at += 4;
                continue;
            }
        }
        for (const qsizetype stop = qMin(size, at + 4); at < stop; ++at) {
            const char16_t c = units[at];
            if (((c | 0x20) == u'g' || c == u'1') && candidate_at(text, at))
                return true;
        }
    }
    return false;
}

} // namespace

bool looks_like_emergency(QStringView raw)
{
    if (!could_be_emergency(raw))
        return false;
    const RecognitionPatterns& p = patterns();
    const char16_t* units = raw.utf16();
    // Without the four characters where lowering and matching without regard to case part (U+0130
    // lowers to two, U+212A to "k"; U+0131 and U+017F stay as they are but match "i" and "s"), the
    // case-insensitive patterns need no lowered copy: the usual case. A character beyond the BMP
    // neither lowers nor folds to an ASCII letter or digit, the only characters the patterns spell
    // out, and stays a letter or a digit if it was one, so it changes no match either, as long as
    // every surrogate has its pair (the match below skips the check of the subject).
    bool surrogates = false;
    const bool plain = std::all_of(units, units + raw.size(), [&surrogates](char16_t c) {
        surrogates |= QChar::isSurrogate(c);
        return c < 0x80 || (c != 0x130 && c != 0x131 && c != 0x17F && c != 0x212A);
    });
    if (plain && (!surrogates || is_valid_utf16(raw))) {
        const auto options = QRegularExpression::DontCheckSubjectStringMatchOption;
        if (found(p.emergency_word, raw, options) || found(p.dialled_911, raw, options) ||
            found(p.alarm_911, raw, options))
            return true;
        return found(p.dialled_711_as_is, raw, options) && found(p.alarm_word_as_is, raw, options);
    }
    // Lowering keeps a valid text valid, so one look at the input serves both.
    const bool valid_utf16 = is_valid_utf16(raw);
    const QString text = valid_utf16 ? lower_case(raw) : raw.toString().toLower();
    const auto options =
        valid_utf16 ? QRegularExpression::DontCheckSubjectStringMatchOption : subject_match_options(text);
    if (found(p.emergency_word, text, options) || found(p.dialled_911, text, options) ||
        found(p.alarm_911, text, options))
        return true;
    return found(p.dialled_711, text, options) && found(p.alarm_word, text, options);
}

} // namespace olvane
