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

// Whether one of the four 16-bit lanes is zero (exact as a yes or no, whichever lane it is).
bool has_zero_lane(quint64 lanes)
{
    return ((lanes - 0x0001000100010001ULL) & ~lanes & 0x8000800080008000ULL) != 0;
}

// Calls `look(at)` at every "g" and "G" and at the first "1" of every "11" of the text, in order,
// until it returns true. Every match of the patterns holds the "g" of emergency or an "11", and text
// mostly has neither.
template <typename Look> bool any_anchor(QStringView text, Look&& look)
{
    const char16_t* units = text.utf16();
    const qsizetype size = text.size();
    qsizetype at = 0;
#if defined(__SSE2__) || defined(_M_X64)
    // Sixteen units at a time (SSE2 is on every x86-64), and a closer look only where one is.
    const __m128i lower_bit = _mm_set1_epi16(0x20);
    const __m128i g = _mm_set1_epi16(u'g');
    const __m128i one = _mm_set1_epi16(u'1');
    const auto hits = [&](qsizetype from) {
        const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(units + from));
        const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(units + from + 1));
        return _mm_or_si128(_mm_cmpeq_epi16(_mm_or_si128(chunk, lower_bit), g),
                            _mm_and_si128(_mm_cmpeq_epi16(chunk, one), _mm_cmpeq_epi16(next, one)));
    };
    for (; at + 17 <= size; at += 16) {
        // The two halves' hits packed to one byte each: bit k of the mask is unit k.
        for (unsigned mask = unsigned(_mm_movemask_epi8(_mm_packs_epi16(hits(at), hits(at + 8)))); mask != 0;
             mask &= mask - 1) {
            if (look(at + qCountTrailingZeroBits(mask)))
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
            if (((c | 0x20) == u'g' || (c == u'1' && at + 1 < size && units[at + 1] == u'1')) && look(at))
                return true;
        }
    }
    return false;
}

// Which side of a word boundary the unit at `at` (outside the text: none) stands on, for the
// plain texts of looks_like_emergency. Beyond ASCII only white space and the replacement character
// are certain; any other character is a question for the regular expression engine's tables.
enum class Side
{
    word,
    other,
    unsure,
};

Side side_at(QStringView text, qsizetype at)
{
    if (at < 0 || at >= text.size())
        return Side::other;
    const char16_t c = text[at].unicode();
    if (c < 0x80) {
        const bool word = (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'_';
        return word ? Side::word : Side::other;
    }
    return c == 0xFFFD || is_white_space(c) ? Side::other : Side::unsure;
}

enum class Verdict
{
    no,
    yes,
    unsure, // ask the regular expressions
};

// A boundary between a word character of the match and the unit at `at`.
Verdict boundary_beside(QStringView text, qsizetype at)
{
    switch (side_at(text, at)) {
    case Side::other:
        return Verdict::yes;
    case Side::word:
        return Verdict::no;
    case Side::unsure:
        break;
    }
    return Verdict::unsure;
}

Verdict both(Verdict first, Verdict second)
{
    if (first == Verdict::no || second == Verdict::no)
        return Verdict::no;
    return first == Verdict::yes && second == Verdict::yes ? Verdict::yes : Verdict::unsure;
}

// Whether `word` (lower-case ASCII) stands at `at`, in either case.
bool ascii_word_at(QStringView text, qsizetype at, QLatin1StringView word)
{
    if (at < 0 || at + word.size() > text.size())
        return false;
    for (qsizetype k = 0; k < word.size(); ++k) {
        if (ascii_lower(text[at + k]) != char16_t(word[k].unicode()))
            return false;
    }
    return true;
}

// Where "dialed" or "dialled" ending right before `end` starts; -1 when neither does. Its "i" is the
// one letter of these patterns that a character beyond ASCII may stand for (U+0130 and U+0131, in
// their own ways): there the answer is `unsure`.
qsizetype dialled_before(QStringView text, qsizetype end, bool& unsure)
{
    if (!ascii_word_at(text, end - 2, QLatin1StringView("ed")))
        return -1;
    for (const qsizetype start : {end - 6, end - 7}) {
        if (start < 0 || !ascii_word_at(text, start + 2, QLatin1StringView(start == end - 6 ? "al" : "all")) ||
            ascii_lower(text[start]) != u'd')
            continue;
        const char16_t i = text[start + 1].unicode();
        if ((i | 0x20) == u'i')
            return start;
        unsure |= i == 0x130 || i == 0x131;
    }
    return -1;
}

qsizetype white_space_before(QStringView text, qsizetype at)
{
    while (at > 0 && is_white_space(text[at - 1].unicode()))
        --at;
    return at;
}

// The patterns whose match holds the "11" at `at`, read backwards from it; each optional piece
// before the "11" is a character that nothing else there may be, so one way back is the only way.
// A match of the *711 test call is `test_call`: it counts only with an alarm word, which the caller
// leaves to the regular expressions.
Verdict eleven_at(QStringView text, qsizetype at, bool& test_call)
{
    const qsizetype size = text.size();
    const qsizetype end = at + 2;
    // Most "11" stand in numbers and times: before every match's "11" stands one of these.
    if (at > 0) {
        const char16_t before = text[at - 1].unicode();
        if (before != u'9' && before != u'7' && before != u'*' && before != u'"' && before != u'\'' && before != u':' &&
            !is_white_space(before))
            return Verdict::no;
    } else {
        return Verdict::no;
    }
    Verdict verdict = Verdict::no;
    const auto take = [&verdict](Verdict found) {
        if (found == Verdict::yes || verdict == Verdict::yes)
            verdict = Verdict::yes;
        else if (found == Verdict::unsure)
            verdict = Verdict::unsure;
    };
    // \b911\s+(?:call|alarm|event)\b
    if (at >= 1 && text[at - 1] == u'9' && end < size && is_white_space(text[end].unicode())) {
        qsizetype word = end;
        while (word < size && is_white_space(text[word].unicode()))
            ++word;
        qsizetype word_end = -1;
        if (ascii_word_at(text, word, QLatin1StringView("call")))
            word_end = word + 4;
        else if (ascii_word_at(text, word, QLatin1StringView("alarm")) ||
                 ascii_word_at(text, word, QLatin1StringView("event")))
            word_end = word + 5;
        if (word_end >= 0)
            take(both(boundary_beside(text, at - 2), boundary_beside(text, word_end)));
    }
    const Verdict after = boundary_beside(text, end);
    if (after == Verdict::no)
        return verdict;
    // \bdiall?ed\s*:\s*["']?\*?9?11\b
    qsizetype p = at;
    if (p > 0 && text[p - 1] == u'9')
        --p;
    if (p > 0 && text[p - 1] == u'*')
        --p;
    if (p > 0 && (text[p - 1] == u'"' || text[p - 1] == u'\''))
        --p;
    p = white_space_before(text, p);
    if (p > 0 && text[p - 1] == u':') {
        bool unsure = false;
        const qsizetype start = dialled_before(text, white_space_before(text, p - 1), unsure);
        if (start >= 0)
            take(both(after, boundary_beside(text, start - 1)));
        if (unsure)
            take(Verdict::unsure);
    }
    // (?:diall?ed\s*(?::\s*)?)["']?\*?711\b
    if (at >= 1 && text[at - 1] == u'7') {
        p = at - 1;
        if (p > 0 && text[p - 1] == u'*')
            --p;
        if (p > 0 && (text[p - 1] == u'"' || text[p - 1] == u'\''))
            --p;
        p = white_space_before(text, p);
        if (p > 0 && text[p - 1] == u':')
            p = white_space_before(text, p - 1);
        bool unsure = false;
        if (dialled_before(text, p, unsure) >= 0 || unsure)
            test_call = true;
    }
    return verdict;
}

// The recognition rules by hand; exact for valid UTF-16. The patterns are case-insensitive, and those of
// the *711 test call are matched on the lowered text; but in the words that the search decides by
// itself only the "i" of "dialed" can stand for a character beyond ASCII (dialled_before), and a
// character beyond ASCII beside a match leaves the boundary to the engine, so lowering changes
// none of its answers. Every match holds the "g" of "emergency" or an "11": only those places are
// looked at.
Verdict recognised_by_hand(QStringView text)
{
    bool test_call = false;
    bool unsure = false;
    const bool yes = any_anchor(text, [&](qsizetype at) {
        Verdict found = Verdict::no;
        if ((text[at].unicode() | 0x20) == u'g') {
            // \bemergency\b
            if (ascii_word_at(text, at - 4, QLatin1StringView("emergency")))
                found = both(boundary_beside(text, at - 5), boundary_beside(text, at + 5));
        } else {
            found = eleven_at(text, at, test_call);
        }
        unsure |= found == Verdict::unsure;
        return found == Verdict::yes;
    });
    if (yes)
        return Verdict::yes;
    return unsure || test_call ? Verdict::unsure : Verdict::no;
}

bool recognised_by_patterns(QStringView raw, bool plain_and_valid)
{
    const RecognitionPatterns& p = patterns();
    if (plain_and_valid) {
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

// Without the four characters where lowering and matching without regard to case part (U+0130
// lowers to two, U+212A to "k"; U+0131 and U+017F stay as they are but match "i" and "s"), the
// case-insensitive patterns need no lowered copy: the usual case. A character beyond the BMP
// neither lowers nor folds to an ASCII letter or digit, the only characters the patterns spell
// out, and stays a letter or a digit if it was one, so it changes no match either, as long as
// every surrogate has its pair (the match then skips the check of the subject).
bool is_plain_and_valid(QStringView raw)
{
    const char16_t* units = raw.utf16();
    const qsizetype size = raw.size();
    const auto parting = [](char16_t c) { return c == 0x130 || c == 0x131 || c == 0x17F || c == 0x212A; };
    bool surrogates = false;
    qsizetype at = 0;
#if defined(__SSE2__) || defined(_M_X64)
    // Binary payloads make long texts of ASCII and U+FFFD: eight units at a time past them.
    const __m128i surrogate_bits = _mm_set1_epi16(short(0xF800));
    const __m128i surrogate = _mm_set1_epi16(short(0xD800));
    for (; at + 8 <= size; at += 8) {
        const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(units + at));
        __m128i odd = _mm_cmpeq_epi16(_mm_and_si128(chunk, surrogate_bits), surrogate);
        for (const short c : {short(0x130), short(0x131), short(0x17F), short(0x212A)})
            odd = _mm_or_si128(odd, _mm_cmpeq_epi16(chunk, _mm_set1_epi16(c)));
        if (_mm_movemask_epi8(odd) == 0)
            continue;
        for (qsizetype k = at; k < at + 8; ++k) {
            if (parting(units[k]))
                return false;
        }
        surrogates = true;
    }
#endif
    for (; at < size; ++at) {
        if (parting(units[at]))
            return false;
        surrogates |= QChar::isSurrogate(units[at]);
    }
    return !surrogates || is_valid_utf16(raw);
}

} // namespace

bool looks_like_emergency(QStringView raw)
{
    // The hand-written search decides nearly every text. Its "no" is exact for valid UTF-16, and the
    // patterns match no other text at all (the engine refuses an invalid subject), so only a "yes"
    // needs the text checked.
    switch (recognised_by_hand(raw)) {
    case Verdict::no:
        return false;
    case Verdict::yes:
        if (is_valid_utf16(raw))
            return true;
        break;
    case Verdict::unsure:
        break;
    }
    return recognised_by_patterns(raw, is_plain_and_valid(raw));
}

bool _looks_like_emergency_by_patterns(QStringView raw)
{
    return recognised_by_patterns(raw, is_plain_and_valid(raw));
}

} // namespace olvane
