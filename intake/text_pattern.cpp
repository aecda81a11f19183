/*
 * Lowers, searches and checks decoded UTF-16 text, and turns the intake's pattern notation into
 * compiled regular expressions. The search and the surrogate check first go over blocks of units,
 * with SSE2 or inside a 64-bit integer, and leave close looks and the tail to loops over single
 * units. compile_text_pattern makes an expression, and subject_match_options, through
 * is_valid_utf16, picks the options for matching it against a given text. No function keeps state
 * between calls.
 */
#include "intake/text_pattern.h"

#include "base/unicode_text.h"

#include <cstring>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#endif

namespace olvane {

// The result starts with one unit per unit of the text, which is enough because each branch except
// the one for U+0130 writes as many units as it reads.
QString lower_case(QStringView text)
{
    const auto ascii_lower = [](char16_t c) { return (c >= u'A' && c <= u'Z') ? char16_t(c + 32) : c; };
    QString result(text.size(), Qt::Uninitialized);
    char16_t* out = reinterpret_cast<char16_t*>(result.data());
    qsizetype written = 0;
    for (qsizetype k = 0; k < text.size(); ++k) {
        const char16_t c = text[k].unicode();
        if (c < 0x80) {
            out[written++] = ascii_lower(c);
        } else if (c == 0x130) {
            result.resize(result.size() + 1); // one more unit for each U+0130; QString grows by doubling
            // The resize may have moved the data, so the write pointer is fetched again. For "A"
            // followed by U+0130 the result grows from 2 units to 3: "a", "i", U+0307.
            out = reinterpret_cast<char16_t*>(result.data());
            out[written++] = u'i';
            out[written++] = 0x307;
        } else if (QChar::isHighSurrogate(c) && k + 1 < text.size() && text[k + 1].isLowSurrogate()) {
            // The case mapping needs the whole code point: D801 DC00 (U+10400) becomes D801 DC28
            // (U+10428).
            const char32_t lower = QChar::toLower(QChar::surrogateToUcs4(c, text[k + 1].unicode()));
            out[written++] = QChar::highSurrogate(lower);
            out[written++] = QChar::lowSurrogate(lower);
            ++k;
        } else {
            // A surrogate without its partner also lands here and stays as it is.
            out[written++] = QChar::toLower(c);
        }
    }
    result.truncate(written);
    return result;
}

bool lowered_contains(QStringView text, QLatin1StringView word)
{
    const auto ascii_lower = [](char16_t c) { return (c >= u'A' && c <= u'Z') ? char16_t(c + 32) : c; };
    if (word.isEmpty())
        return true;
    const char16_t* units = text.utf16();
    // The last place where the word still fits. It is negative when the word is longer than the
    // text; then no loop below runs and the answer is false.
    const qsizetype last = text.size() - word.size();
    // Does not check bounds itself: `at` must not exceed `last`.
    const auto word_at = [&](qsizetype at) {
        qsizetype k = 0;
        while (k < word.size() && ascii_lower(units[at + k]) == char16_t(word[k].unicode()))
            ++k;
        return k == word.size();
    };
    qsizetype at = 0;
#if defined(__SSE2__) || defined(_M_X64)
    // Eight places at a time where SSE2 is (every x86-64), a closer look only where the first
    // letter stands, in either case.
    const __m128i lower_bit = _mm_set1_epi16(0x20);
    // With bit 0x20 set, "A" (0x41) and "a" (0x61) both compare equal to 0x61, so the word's first
    // letter has to be lower case.
    const __m128i first_letter = _mm_set1_epi16(short(word[0].unicode()));
    for (; at + 8 <= text.size() && at <= last; at += 8) {
        const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(units + at));
        unsigned mask = unsigned(_mm_movemask_epi8(_mm_cmpeq_epi16(_mm_or_si128(chunk, lower_bit), first_letter)));
        // Two bits for each unit.
        for (; mask != 0; mask &= mask - 1) {
            const qsizetype place = at + qCountTrailingZeroBits(mask) / 2;
            // One bit of the pair is cleared here and the other by the loop's step. A match in
            // unit 2 sets bits 4 and 5, and 4 / 2 gives the unit.
            mask &= mask - 1;
            if (place <= last && word_at(place))
                return true;
        }
    }
#else
    // Four places at a time past those where the first letter is not, in either case.
    const quint64 first = 0x0001000100010001ULL * quint64(word[0].unicode());
    for (; at + 4 <= text.size() && at <= last; at += 4) {
        quint64 chunk;
        std::memcpy(&chunk, units + at, 8);
        // A lane is zero where the first letter stands. The borrow in the test below can also mark
        // a higher neighbour, but only above a real zero lane, so a skipped chunk holds no match.
        const quint64 lanes = (chunk | 0x0020002000200020ULL) ^ first;
        if (((lanes - 0x0001000100010001ULL) & ~lanes & 0x8000800080008000ULL) == 0)
            continue;
        for (qsizetype place = at; place < at + 4 && place <= last; ++place) {
            if (word_at(place))
                return true;
        }
    }
#endif
    // Takes the places that were left when fewer units than a block remained.
    for (; at <= last; ++at) {
        if (word_at(at))
            return true;
    }
    return false;
}

bool is_valid_utf16(QStringView text)
{
    const char16_t* units = text.utf16();
    const qsizetype size = text.size();
    // Four units at a time up to the first surrogate: a lane is zero after the XOR exactly where
    // (unit & 0xF800) == 0xD800.
    qsizetype first_surrogate = 0;
#if defined(__SSE2__) || defined(_M_X64)
    // Sixteen at a time where SSE2 is (every x86-64): the long texts of binary payloads.
    const __m128i surrogate_bits = _mm_set1_epi16(short(0xF800));
    const __m128i surrogate = _mm_set1_epi16(short(0xD800));
    const auto surrogates = [&](qsizetype from) {
        const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(units + from));
        return _mm_cmpeq_epi16(_mm_and_si128(chunk, surrogate_bits), surrogate);
    };
    // Stops at the start of the block with a surrogate, not at the surrogate itself; the loops
    // below narrow it down from there.
    for (; first_surrogate + 16 <= size; first_surrogate += 16) {
        if (_mm_movemask_epi8(_mm_or_si128(surrogates(first_surrogate), surrogates(first_surrogate + 8))) != 0)
            break;
    }
#endif
    for (; first_surrogate + 4 <= size; first_surrogate += 4) {
        quint64 chunk;
        std::memcpy(&chunk, units + first_surrogate, 8);
        const quint64 lanes = (chunk & 0xF800F800F800F800ULL) ^ 0xD800D800D800D800ULL;
        if (((lanes - 0x0001000100010001ULL) & ~lanes & 0x8000800080008000ULL) != 0)
            break;
    }
    for (qsizetype k = first_surrogate; k < size; ++k) {
        const QChar c = text[k];
        if (!c.isSurrogate())
            continue;
        // Fails for a low half that comes first, a high half at the end, and a high half followed
        // by anything but a low one.
        if (!c.isHighSurrogate() || k + 1 >= size || !text[k + 1].isLowSurrogate())
            return false;
        // Steps over the low half, which would otherwise be judged as one without a partner.
        ++k;
    }
    return true;
}

QRegularExpression::MatchOptions subject_match_options(QStringView text)
{
    // Matching malformed UTF-16 with the check turned off is undefined in PCRE2, so the check is
    // skipped only after it has passed here.
    return is_valid_utf16(text) ? QRegularExpression::DontCheckSubjectStringMatchOption
                                : QRegularExpression::NoMatchOption;
}

namespace {

constexpr QStringView DOTTED_AND_DOTLESS_I = u"\\x{130}\\x{131}";

} // namespace

QRegularExpression compile_text_pattern(QStringView pattern, PatternCase pattern_case)
{
    const bool insensitive = pattern_case == PatternCase::insensitive;
    QString translated;
    translated.reserve(pattern.size() * 2);
    bool in_class = false;
    for (qsizetype k = 0; k < pattern.size(); ++k) {
        const QChar c = pattern[k];
        if (c == u'\\' && k + 1 < pattern.size()) {
            // Taking both characters together keeps an escaped bracket from opening or closing a
            // class, and an escaped backslash before "s" from being read as \s.
            const QChar escaped = pattern[++k];
            if (escaped == u's') {
                // Inside a class only the body is added, as a bracket of its own would end the
                // class early.
                if (in_class) {
                    translated += WHITE_SPACE_CLASS_BODY;
                } else {
                    translated += u'[';
                    translated += WHITE_SPACE_CLASS_BODY;
                    translated += u']';
                }
            } else {
                translated += c;
                translated += escaped;
            }
            continue;
        }
        if (in_class) {
            // Letters inside a class are left as they are: the patterns here have none.
            if (c == u']')
                in_class = false;
            translated += c;
            continue;
        }
        if (c == u'[') {
            in_class = true;
            translated += c;
            // A leading "^" or "]" belongs to the class, not to its end.
            if (k + 1 < pattern.size() && pattern[k + 1] == u'^')
                translated += pattern[++k];
            // Looked at after "^", so that "[^]x]" is one class up to its last bracket.
            if (k + 1 < pattern.size() && pattern[k + 1] == u']')
                translated += pattern[++k];
            continue;
        }
        // "Id" becomes "[I\x{130}\x{131}]d"; the other ASCII case comes from
        // CaseInsensitiveOption.
        if (insensitive && (c == u'i' || c == u'I')) {
            translated += u'[';
            translated += c;
            translated += DOTTED_AND_DOTLESS_I;
            translated += u']';
            continue;
        }
        translated += c;
    }
    QRegularExpression::PatternOptions options = QRegularExpression::UseUnicodePropertiesOption;
    if (insensitive)
        options |= QRegularExpression::CaseInsensitiveOption;
    // A malformed pattern does not throw; the returned expression reports it through isValid().
    QRegularExpression expression(translated, options);
    expression.optimize();
    return expression;
}

} // namespace olvane
