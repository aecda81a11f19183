#include "intake/field_matching.h"

#include "base/unicode_text.h"

#include <QLatin1StringView>
#include <QtAlgorithms>

#include <optional>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#endif

namespace olvane {

namespace {

constexpr qsizetype NONE = -1;

// Whether `c` matches the lower-case ASCII letter `letter` of a case-insensitive pattern. Beyond
// ASCII only the Kelvin sign and the long s pair with an ASCII letter (k and s), and the patterns'
// "i" also takes the dotted capital and the dotless i.
bool letter_is(char16_t c, char letter)
{
    if (c < 0x80)
        return ((c >= u'A' && c <= u'Z') ? char16_t(c + 32) : c) == char16_t(letter);
    switch (letter) {
    case 'i':
        return c == 0x130 || c == 0x131;
    case 'k':
        return c == 0x212A;
    case 's':
        return c == 0x17F;
    default:
        return false;
    }
}

bool is_ascii_word(char16_t c)
{
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'_';
}

// Whether a word boundary lies before `at`, where a word character stands. Beyond ASCII that is
// the engine's Unicode tables' call.
FieldMatch boundary_before(QStringView text, qsizetype at)
{
    if (at == 0)
        return FieldMatch::found;
    const char16_t c = text[at - 1].unicode();
    // The replacement character and white space are no word characters in any Unicode version.
    if (c == 0xFFFD || is_white_space(c))
        return FieldMatch::found;
    if (c >= 0x80)
        return FieldMatch::unsure;
    return is_ascii_word(c) ? FieldMatch::absent : FieldMatch::found;
}

// Where `word` (lower-case ASCII) ends if it stands at `at`; NONE otherwise.
qsizetype word_at(QStringView text, qsizetype at, QLatin1StringView word)
{
    if (text.size() - at < word.size())
        return NONE;
    for (qsizetype k = 0; k < word.size(); ++k) {
        if (!letter_is(text[at + k].unicode(), word[k].toLatin1()))
            return NONE;
    }
    return at + word.size();
}

qsizetype skip_white_space(QStringView text, qsizetype at)
{
    while (at < text.size() && is_white_space(text[at].unicode()))
        ++at;
    return at;
}

// After the label: white space, a colon, white space; where the value starts, or NONE.
qsizetype after_colon(QStringView text, qsizetype at)
{
    at = skip_white_space(text, at);
    if (at >= text.size() || text[at] != u':')
        return NONE;
    return skip_white_space(text, at + 1);
}

// The end of the run from `at` of characters that are neither white space nor `stop` (any character
// but white space without one).
qsizetype run_end(QStringView text, qsizetype at, std::optional<char16_t> stop)
{
    while (at < text.size() && !(stop && text[at] == *stop) && !is_white_space(text[at].unicode()))
        ++at;
    return at;
}

QStringView part(QStringView text, qsizetype begin, qsizetype end)
{
    return QStringView(text.data() + begin, end - begin);
}

// The state of one search: the groups, and where a closing quote is known to be missing from, so
// that failing candidates do not scan the rest of the text again and again.
struct Search
{
    QStringView text;
    FieldGroups& groups;
    qsizetype no_quote_from;

    qsizetype next_quote(qsizetype from)
    {
        if (from >= no_quote_from)
            return NONE;
        const qsizetype at = text.indexOf(u'"', from);
        if (at < 0)
            no_quote_from = from;
        return at;
    }

    // :\s*"?([^"\s]+) into group 0.
    bool unquoted_value(qsizetype at)
    {
        at = after_colon(text, at);
        if (at == NONE)
            return false;
        if (at < text.size() && text[at] == u'"')
            ++at;
        const qsizetype end = run_end(text, at, u'"');
        if (end == at)
            return false;
        groups[0] = part(text, at, end);
        return true;
    }

    // "([^"]*)" at `at` into the group.
    bool quoted_value(qsizetype at, int group)
    {
        if (at >= text.size() || text[at] != u'"')
            return false;
        const qsizetype close = next_quote(at + 1);
        if (close == NONE)
            return false;
        groups[group] = part(text, at + 1, close);
        return true;
    }

    // \s*:\s*([^:\s]+) (or [^\s]+ without `stop`) from `at` into the group; where it ends, or NONE.
    qsizetype optional_part(qsizetype at, int group, std::optional<char16_t> stop)
    {
        const qsizetype begin = after_colon(text, at);
        if (begin == NONE)
            return NONE;
        const qsizetype end = run_end(text, begin, stop);
        if (end == begin)
            return NONE;
        groups[group] = part(text, begin, end);
        return end;
    }

    // The pattern's part after \b at `at`; found or absent, or unsure where only the engine knows.
    FieldMatch rest_at(Field field, qsizetype at)
    {
        const auto yes_if = [](bool matched) { return matched ? FieldMatch::found : FieldMatch::absent; };
        switch (field) {
        case Field::dialed: {
            qsizetype end = word_at(text, at, QLatin1StringView("dial"));
            if (end == NONE)
                return FieldMatch::absent;
            const qsizetype with_l = end < text.size() && letter_is(text[end].unicode(), 'l')
                                         ? word_at(text, end + 1, QLatin1StringView("ed"))
                                         : NONE;
            end = with_l != NONE ? with_l : word_at(text, end, QLatin1StringView("ed"));
            if (end == NONE)
                return FieldMatch::absent;
            const qsizetype digits = skip_white_space(text, end);
            if (digits > end) {
                const qsizetype after_digits = word_at(text, digits, QLatin1StringView("digits"));
                if (after_digits != NONE && unquoted_value(after_digits))
                    return FieldMatch::found;
            }
            return yes_if(unquoted_value(end));
        }
        case Field::failure_cause:
        case Field::location: {
            const qsizetype end =
                word_at(text, at, QLatin1StringView(field == Field::failure_cause ? "failcause" : "location"));
            if (end == NONE)
                return FieldMatch::absent;
            const qsizetype value = after_colon(text, end);
            return yes_if(value != NONE && quoted_value(value, 0));
        }
        case Field::user: {
            qsizetype end = word_at(text, at, QLatin1StringView("usr"));
            if (end == NONE)
                return FieldMatch::absent;
            const qsizetype begin = after_colon(text, end);
            if (begin == NONE)
                return FieldMatch::absent;
            end = run_end(text, begin, u':');
            if (end == begin)
                return FieldMatch::absent;
            const qsizetype name = after_colon(text, end);
            if (name == NONE || !quoted_value(name, 1))
                return FieldMatch::absent;
            groups[0] = part(text, begin, end);
            return FieldMatch::found;
        }
        case Field::extension: {
            qsizetype end = word_at(text, at, QLatin1StringView("extn"));
            if (end == NONE)
                return FieldMatch::absent;
            end = optional_part(end, 0, u':');
            if (end == NONE)
                return FieldMatch::absent;
            for (int group = 1; group < 4; ++group) {
                const qsizetype next =
                    optional_part(end, group, group < 3 ? std::optional<char16_t>(u':') : std::nullopt);
                if (next != NONE)
                    end = next;
            }
            return FieldMatch::found;
        }
        case Field::module_and_port: {
            if (!letter_is(text[at].unicode(), 'm'))
                return FieldMatch::absent;
            // A digit run that ends on a character beyond ASCII may go on (\d is Unicode's).
            const auto digits_end = [this](qsizetype from) {
                while (from < text.size() && text[from] >= u'0' && text[from] <= u'9')
                    ++from;
                return from;
            };
            const qsizetype module_end = digits_end(at + 1);
            if (module_end < text.size() && text[module_end].unicode() >= 0x80)
                return FieldMatch::unsure;
            if (module_end == at + 1 || module_end >= text.size() || !letter_is(text[module_end].unicode(), 'p'))
                return FieldMatch::absent;
            const qsizetype port_end = digits_end(module_end + 1);
            if (port_end < text.size() && text[port_end].unicode() >= 0x80)
                return FieldMatch::unsure;
            if (port_end == module_end + 1 || (port_end < text.size() && is_ascii_word(text[port_end].unicode())))
                return FieldMatch::absent;
            groups[0] = part(text, at + 1, module_end);
            groups[1] = part(text, module_end + 1, port_end);
            return FieldMatch::found;
        }
        case Field::called_number:
            for (const char* label : {"called", "connectedto", "destination"}) {
                const qsizetype end = word_at(text, at, QLatin1StringView(label));
                if (end != NONE && unquoted_value(end))
                    return FieldMatch::found;
            }
            return FieldMatch::absent;
        case Field::elin: {
            const qsizetype end = word_at(text, at, QLatin1StringView("elin"));
            return yes_if(end != NONE && unquoted_value(end));
        }
        }
        return FieldMatch::unsure;
    }
};

// The first letter of each pattern (ASCII: none of them is one that pairs with a character beyond
// it), in lower case; the second one only for the called number's "Destination".
struct FirstLetters
{
    char16_t first;
    char16_t second;
};

FirstLetters first_letters(Field field)
{
    switch (field) {
    case Field::dialed:
        return {u'd', u'd'};
    case Field::failure_cause:
        return {u'f', u'f'};
    case Field::location:
        return {u'l', u'l'};
    case Field::user:
        return {u'u', u'u'};
    case Field::extension:
    case Field::elin:
        return {u'e', u'e'};
    case Field::module_and_port:
        return {u'm', u'm'};
    case Field::called_number:
        return {u'c', u'd'};
    }
    return {u'\0', u'\0'};
}

// Whether the unit after a first letter (lowered) may go on with the field's word: its second
// letter in either case, a digit after the "M" of a module, or any character beyond ASCII (some
// pair with the patterns' letters, and beyond ASCII a digit is the engine's call), so that a
// place that cannot match is passed over without the whole look.
bool may_follow(Field field, char16_t first, char16_t next)
{
    if (next >= 0x80)
        return true;
    const char16_t lowered = (next >= u'A' && next <= u'Z') ? char16_t(next + 32) : next;
    switch (field) {
    case Field::dialed:
        return lowered == u'i';
    case Field::failure_cause:
        return lowered == u'a';
    case Field::location:
        return lowered == u'o';
    case Field::user:
        return lowered == u's';
    case Field::extension:
        return lowered == u'x';
    case Field::elin:
        return lowered == u'l';
    case Field::module_and_port:
        return next >= u'0' && next <= u'9';
    case Field::called_number:
        return first == u'd' ? lowered == u'e' : lowered == u'a' || lowered == u'o';
    }
    return true;
}

// The next place from `at` where one of the letters stands, in either case, followed by what may
// go on with the field's word; the text's size if none.
qsizetype next_start(QStringView text, qsizetype at, Field field, FirstLetters letters)
{
    const char16_t* units = text.utf16();
    const qsizetype size = text.size();
    // Every word has a second character: a first letter in the last place starts nothing.
    const auto starts_here = [&](qsizetype place) {
        return place + 1 < size && may_follow(field, char16_t(units[place] | 0x20), units[place + 1]);
    };
#if defined(__SSE2__) || defined(_M_X64)
    const __m128i lower_bit = _mm_set1_epi16(0x20);
    const __m128i first = _mm_set1_epi16(short(letters.first));
    const __m128i second = _mm_set1_epi16(short(letters.second));
    const auto hits = [&](qsizetype from) {
        const __m128i lowered =
            _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(units + from)), lower_bit);
        return _mm_or_si128(_mm_cmpeq_epi16(lowered, first), _mm_cmpeq_epi16(lowered, second));
    };
    // Sixteen units at a time, the two halves' hits packed to one bit a unit.
    for (; at + 16 <= size; at += 16) {
        for (unsigned mask = unsigned(_mm_movemask_epi8(_mm_packs_epi16(hits(at), hits(at + 8)))); mask != 0;
             mask &= mask - 1) {
            const qsizetype place = at + qCountTrailingZeroBits(mask);
            if (starts_here(place))
                return place;
        }
    }
#endif
    for (; at < size; ++at) {
        const char16_t lowered = units[at] | 0x20;
        if ((lowered == letters.first || lowered == letters.second) && starts_here(at))
            return at;
    }
    return size;
}

} // namespace

FieldMatch match_field(Field field, QStringView text, FieldGroups& groups, qsizetype from)
{
    Search search{text, groups, text.size() + 1};
    const FirstLetters letters = first_letters(field);
    for (qsizetype at = next_start(text, from, field, letters); at < text.size();
         at = next_start(text, at + 1, field, letters)) {
        groups = FieldGroups{};
        const FieldMatch rest = search.rest_at(field, at);
        if (rest == FieldMatch::absent)
            continue;
        // The boundary last: beyond ASCII it is unsure, which matters only where the rest matches.
        const FieldMatch boundary = rest == FieldMatch::found ? boundary_before(text, at) : rest;
        if (boundary == FieldMatch::absent)
            continue;
        if (boundary == FieldMatch::unsure)
            groups = FieldGroups{};
        return boundary;
    }
    groups = FieldGroups{};
    return FieldMatch::absent;
}

} // namespace olvane
