#include "intake/event_parsing.h"

#include "base/unicode_text.h"
#include "intake/field_matching.h"
#include "intake/text_pattern.h"

#include <algorithm>
#include <array>
#include <limits>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#endif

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
    QRegularExpression extension =
        field_pattern(uR"re(\bExtn\s*:\s*([^:\s]+)(?:\s*:\s*([^:\s]+))?(?:\s*:\s*([^:\s]+))?(?:\s*:\s*([^\s]+))?)re");
    // Module and port in one search: "\bM(\d+)P\d+\b" and "\bM\d+P(\d+)\b" match at the same place,
    // and there in one way only (a digit run cannot end early before "P" or before a boundary).
    QRegularExpression module_and_port = field_pattern(uR"re(\bM(\d+)P(\d+)\b)re");
    QRegularExpression called_number = field_pattern(uR"re(\b(?:Called|ConnectedTo|Destination)\s*:\s*"?([^"\s]+))re");
    QRegularExpression elin = field_pattern(uR"re(\bELIN\s*:\s*"?([^"\s]+))re");
};

const FieldPatterns& patterns()
{
    static const FieldPatterns compiled;
    return compiled;
}

// The labels that the field patterns need, found with little work so that a pattern whose label is
// absent is not searched for. The test may say yes too often, never too rarely. Every pattern has a
// colon after its label, with only white space (and, for the dialled number, the word Digits)
// between, so only the words that end before a colon are looked at. A character beyond ASCII counts
// as any letter, since case-insensitive matching pairs a few of them with ASCII letters (U+212A
// with "k", U+017F with "s", the dotted and dotless i with "i").
enum Label : unsigned
{
    DIALED = 1u << 0,
    FAIL_CAUSE = 1u << 1,
    LOCATION = 1u << 2,
    USER = 1u << 3,
    EXTENSION = 1u << 4,
    CALLED = 1u << 5,
    ELIN = 1u << 6,
    ALL_LABELS = (1u << 7) - 1,
};

struct LabelWord
{
    QLatin1StringView word;
    Label label;
};

constexpr LabelWord LABEL_WORDS[] = {
    {QLatin1StringView("dialed"), DIALED},
    {QLatin1StringView("dialled"), DIALED},
    {QLatin1StringView("failcause"), FAIL_CAUSE},
    {QLatin1StringView("location"), LOCATION},
    {QLatin1StringView("usr"), USER},
    {QLatin1StringView("extn"), EXTENSION},
    {QLatin1StringView("called"), CALLED},
    {QLatin1StringView("connectedto"), CALLED},
    {QLatin1StringView("destination"), CALLED},
    {QLatin1StringView("elin"), ELIN},
};

// Whether `word` (lower-case ASCII) ends at `end`, without regard to case.
bool word_before(QStringView text, qsizetype end, QLatin1StringView word)
{
    if (end < word.size())
        return false;
    const qsizetype begin = end - word.size();
    for (qsizetype k = 0; k < word.size(); ++k) {
        const char16_t c = text[begin + k].unicode();
        if (c >= 0x80)
            continue;
        const char16_t lower = (c >= u'A' && c <= u'Z') ? char16_t(c + 32) : c;
        if (lower != char16_t(word[k].unicode()))
            return false;
    }
    return true;
}

qsizetype skip_white_space_back(QStringView text, qsizetype end)
{
    while (end > 0 && is_white_space(text[end - 1].unicode()))
        --end;
    return end;
}

// The first colon from `from` on; text.size() if none. Inline and eight units at a time where SSE2
// is: a library call for each of a record's twenty or so colons cost more than the look.
qsizetype next_colon(QStringView text, qsizetype from)
{
    const char16_t* units = text.utf16();
    const qsizetype size = text.size();
#if defined(__SSE2__) || defined(_M_X64)
    const __m128i colon = _mm_set1_epi16(u':');
    for (; from + 8 <= size; from += 8) {
        const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(units + from));
        if (const int hits = _mm_movemask_epi8(_mm_cmpeq_epi16(chunk, colon)); hits != 0)
            return from + qCountTrailingZeroBits(unsigned(hits)) / 2;
    }
#endif
    while (from < size && units[from] != u':')
        ++from;
    return from;
}

// The labels found, and for each where the first of its words that stands before a colon begins:
// a pattern's match holds its label, the colon after it and only white space (or Digits) between,
// none of which is a colon, so no match begins before that place and the search may start there.
struct Labels
{
    unsigned found = 0;
    std::array<qsizetype, 7> starts{};

    qsizetype start(unsigned label) const { return starts[qCountTrailingZeroBits(label)]; }
};

Labels labels_in(QStringView text)
{
    Labels labels;
    // Each white-space run comes before at most one colon, so every character is looked at a
    // bounded number of times.
    for (qsizetype colon = next_colon(text, 0); colon < text.size() && labels.found != ALL_LABELS;
         colon = next_colon(text, colon + 1)) {
        const qsizetype end = skip_white_space_back(text, colon);
        // The labels first found at this colon, with the earliest start of their words here.
        unsigned here = 0;
        const auto take = [&](unsigned label, qsizetype start) {
            qsizetype& earliest = labels.starts[qCountTrailingZeroBits(label)];
            earliest = (here & label) != 0 ? qMin(earliest, start) : start;
            here |= label;
        };
        // Most colons follow no label: their last letter rules out nearly every label at once (a
        // character beyond ASCII stands for any letter in word_before).
        const char16_t last = end > 0 ? text[end - 1].unicode() : u' ';
        const char16_t last_lower = (last >= u'A' && last <= u'Z') ? char16_t(last + 32) : last;
        for (const LabelWord& label : LABEL_WORDS) {
            if ((labels.found & label.label) == 0 && (last >= 0x80 || last_lower == label.word.back()) &&
                word_before(text, end, label.word))
                take(label.label, end - label.word.size());
        }
        if ((labels.found & DIALED) == 0 && word_before(text, end, QLatin1StringView("digits"))) {
            const qsizetype before_digits = skip_white_space_back(text, end - 6);
            if (before_digits < end - 6) {
                for (const QLatin1StringView word : {QLatin1StringView("dialed"), QLatin1StringView("dialled")}) {
                    if (word_before(text, before_digits, word))
                        take(DIALED, before_digits - word.size());
                }
            }
        }
        labels.found |= here;
    }
    return labels;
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

// The working text: NUL removed, outer white space stripped; the input itself where that changes
// nothing, which is the usual case, so that no copy is made.
QString working_text(const QString& raw_message)
{
    if (raw_message.contains(QChar(0))) {
        QString without_nul = raw_message;
        without_nul.remove(QChar(0));
        return strip_white_space(without_nul);
    }
    const QStringView stripped = strip_white_space_view(raw_message);
    return stripped.size() == raw_message.size() ? raw_message : stripped.toString();
}

void put_two_digits(char16_t* out, int value)
{
    out[0] = char16_t(u'0' + value / 10);
    out[1] = char16_t(u'0' + value % 10);
}

// The current local time, formatted. Converting the clock to local time re-reads the time-zone file
// every time (a stat on Linux), which cost more than the rest of a parse, so each thread converts once
// per second of the clock: a changed time zone is still seen from the next second on.
QString current_received_at()
{
    // Plain values, no destructor: with mingw-w64 a thread_local's destructor can run on freed memory when a
    // thread ends.
    constexpr qsizetype CACHED_CHARACTERS = 40;
    thread_local qint64 cached_second = std::numeric_limits<qint64>::min();
    thread_local char16_t cached_text[CACHED_CHARACTERS] = {};
    thread_local qsizetype cached_length = 0;
    const qint64 msecs = QDateTime::currentMSecsSinceEpoch();
    const qint64 second = msecs >= 0 ? msecs / 1000 : -((999 - msecs) / 1000);
    if (second != cached_second) {
        QString text = format_received_at(QDateTime::fromMSecsSinceEpoch(msecs));
        if (text.size() > CACHED_CHARACTERS)
            return text;
        std::copy_n(text.utf16(), text.size(), cached_text);
        cached_length = text.size();
        cached_second = second;
    }
    return QString(reinterpret_cast<const QChar*>(cached_text), cached_length);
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
    const int year = date.year();
    if (year < 0 || year > 9999) {
        return QString::asprintf("%04d-%02d-%02d %02d:%02d:%02d %s", year, date.month(), date.day(), hour12,
                                 clock.minute(), clock.second(), clock.hour() < 12 ? "AM" : "PM");
    }
    // "YYYY-MM-DD hh:mm:ss AM", written directly: this runs once per event.
    QString text(22, Qt::Uninitialized);
    char16_t* out = reinterpret_cast<char16_t*>(text.data());
    put_two_digits(out, year / 100);
    put_two_digits(out + 2, year % 100);
    out[4] = u'-';
    put_two_digits(out + 5, date.month());
    out[7] = u'-';
    put_two_digits(out + 8, date.day());
    out[10] = u' ';
    put_two_digits(out + 11, hour12);
    out[13] = u':';
    put_two_digits(out + 14, clock.minute());
    out[16] = u':';
    put_two_digits(out + 17, clock.second());
    out[19] = u' ';
    out[20] = clock.hour() < 12 ? u'A' : u'P';
    out[21] = u'M';
    return text;
}

EventRecord parse_emergency_message(const QString& raw_message, const QString& source_ip,
                                    std::optional<QDateTime> received_at)
{
    const FieldPatterns& p = patterns();
    const QString text = working_text(raw_message);
    const auto options = subject_match_options(text);
    const Labels labels = labels_in(text);
    // The hand-written searches give what the patterns give; where one cannot tell, the pattern decides.
    const bool by_hand = options.testFlag(QRegularExpression::DontCheckSubjectStringMatchOption);
    FieldGroups groups;
    const auto search = [&](unsigned label, Field which, const QRegularExpression& pattern, QStringView subject) {
        if ((labels.found & label) == 0)
            return false;
        // The labels were looked for in the whole text, not in a part of it (the module and port).
        const bool whole_text = subject.data() == text.data() && subject.size() == text.size();
        const qsizetype from = whole_text ? labels.start(label) : 0;
        const FieldMatch match = by_hand ? match_field(which, subject, groups, from) : FieldMatch::unsure;
        if (match != FieldMatch::unsure)
            return match == FieldMatch::found;
        // The captured views point into the subject, which outlives the match.
        const QRegularExpressionMatch regex_match = pattern.match(subject, 0, QRegularExpression::NormalMatch, options);
        for (int group = 0; group < int(groups.size()); ++group)
            groups[group] = regex_match.capturedView(group + 1);
        return regex_match.hasMatch();
    };
    const auto group = [&](int index) { return strip_white_space(groups[index]); };
    const auto field = [&](unsigned label, Field which, const QRegularExpression& pattern,
                           const QString& default_value = {}) {
        return search(label, which, pattern, text) ? group(0) : default_value;
    };

    EventRecord event;
    event.received_at = received_at ? format_received_at(*received_at) : current_received_at();
    event.source_ip = source_ip;
    event.dialed = field(DIALED, Field::dialed, p.dialed, QStringLiteral("Unknown"));
    event.failure_cause = field(FAIL_CAUSE, Field::failure_cause, p.failure_cause);
    event.location = field(LOCATION, Field::location, p.location);
    event.called_number = field(CALLED, Field::called_number, p.called_number);
    event.elin = field(ELIN, Field::elin, p.elin);

    QString user_extension;
    if (search(USER, Field::user, p.user, text)) {
        user_extension = group(0);
        event.user_name = group(1);
    }

    if (search(EXTENSION, Field::extension, p.extension, text)) {
        // Usually the user's extension again: then one text serves both.
        const QStringView base_extension = strip_white_space_view(groups[0]);
        event.base_extension = base_extension == user_extension ? user_extension : base_extension.toString();
        event.extension_id = group(1);
        event.telephone_type = group(2);
        // A part of a valid text, cut at white space, is valid too.
        const QStringView module_and_port = strip_white_space_view(groups[3]);
        if (!module_and_port.isEmpty() &&
            search(EXTENSION, Field::module_and_port, p.module_and_port, module_and_port)) {
            event.module = group(0);
            event.port = group(1);
        }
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
