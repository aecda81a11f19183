#include "intake/event_parsing.h"

#include "intake/unicode_text.h"

#include <array>
#include <iterator>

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

// The labels that the field patterns need, found in one pass so that a pattern whose label is
// absent is not searched for. The test may say yes too often, never too rarely: a character beyond
// ASCII counts as any letter, since case-insensitive matching pairs a few of them with ASCII
// letters (U+212A with "k", U+017F with "s", the dotted and dotless i with "i").
enum Label : unsigned
{
    DIALED = 1u << 0,     // "dial", of Dialed and Dialled
    FAIL_CAUSE = 1u << 1, // "failcause"
    LOCATION = 1u << 2,   // "location"
    USER = 1u << 3,       // "usr"
    EXTENSION = 1u << 4,  // "extn"
    CALLED = 1u << 5,     // "called", "connectedto" or "destination"
    ELIN = 1u << 6,       // "elin"
};

struct LabelWord
{
    const char* word;
    Label label;
};

constexpr LabelWord LABEL_WORDS[] = {
    {"dial", DIALED},   {"failcause", FAIL_CAUSE}, {"location", LOCATION},  {"usr", USER},  {"extn", EXTENSION},
    {"called", CALLED}, {"connectedto", CALLED},   {"destination", CALLED}, {"elin", ELIN},
};
constexpr int WORD_COUNT = int(std::size(LABEL_WORDS));
constexpr quint16 ALL_WORDS = (1u << WORD_COUNT) - 1;

// For each ASCII character, the words whose letter at `position` it is, in either case; a
// character beyond ASCII stands for every word that is not ASCII-only.
using LetterMasks = std::array<quint16, 128>;
constexpr LetterMasks letter_masks(int position)
{
    LetterMasks masks{};
    for (int w = 0; w < WORD_COUNT; ++w) {
        const char letter = LABEL_WORDS[w].word[position];
        masks[static_cast<unsigned char>(letter)] |= quint16(1u << w);
        if (letter >= 'a' && letter <= 'z')
            masks[static_cast<unsigned char>(letter - 32)] |= quint16(1u << w);
    }
    return masks;
}
constexpr LetterMasks FIRST_LETTER = letter_masks(0);
constexpr LetterMasks SECOND_LETTER = letter_masks(1);

constexpr quint16 words_of(Label label)
{
    quint16 words = 0;
    for (int w = 0; w < WORD_COUNT; ++w) {
        if (LABEL_WORDS[w].label == label)
            words |= quint16(1u << w);
    }
    return words;
}

quint16 words_with(const LetterMasks& masks, char16_t c)
{
    return c < 0x80 ? masks[c] : ALL_WORDS;
}

// Every field pattern begins with \b before a letter, so a label counts only where the character
// before it is no word character: all words after an ASCII character other than a letter, digit or
// "_", and after one beyond ASCII, which may be either.
constexpr LetterMasks AFTER = [] {
    LetterMasks masks{};
    for (int c = 0; c < 128; ++c) {
        const bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        masks[c] = word ? 0 : ALL_WORDS;
    }
    return masks;
}();

bool word_at(QStringView text, qsizetype at, const LabelWord& label)
{
    const QLatin1StringView word(label.word);
    if (text.size() - at < word.size())
        return false;
    for (qsizetype k = 0; k < word.size(); ++k) {
        const char16_t c = text[at + k].unicode();
        if (c >= 0x80)
            continue;
        const char16_t lower = (c >= u'A' && c <= u'Z') ? char16_t(c + 32) : c;
        if (lower != char16_t(word[k].unicode()))
            return false;
    }
    return true;
}

unsigned labels_in(QStringView text)
{
    unsigned found = 0;
    quint16 pending = ALL_WORDS;
    // Two letters through two tables, so that only the rare places where a word may start branch.
    for (qsizetype at = 0; at + 1 < text.size() && pending != 0; ++at) {
        quint16 candidates =
            words_with(FIRST_LETTER, text[at].unicode()) & words_with(SECOND_LETTER, text[at + 1].unicode()) & pending;
        while (candidates != 0) {
            const int w = qCountTrailingZeroBits(candidates);
            candidates &= quint16(candidates - 1);
            if (word_at(text, at, LABEL_WORDS[w])) {
                found |= LABEL_WORDS[w].label;
                pending &= quint16(~words_of(LABEL_WORDS[w].label));
                candidates &= pending;
            }
        }
    }
    return found;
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
    const unsigned labels = labels_in(text);
    const auto field = [&](unsigned label, const QRegularExpression& pattern, const QString& default_value = {}) {
        return (labels & label) ? extract_field(pattern, text, options, default_value) : default_value;
    };

    EventRecord event;
    // Not value_or(), which would read the clock (and on Linux re-check the time-zone file) every time.
    event.received_at = format_received_at(received_at ? *received_at : QDateTime::currentDateTime());
    event.source_ip = source_ip;
    event.dialed = field(DIALED, p.dialed, QStringLiteral("Unknown"));
    event.failure_cause = field(FAIL_CAUSE, p.failure_cause);
    event.location = field(LOCATION, p.location);
    event.called_number = field(CALLED, p.called_number);
    event.elin = field(ELIN, p.elin);

    QString user_extension;
    if (labels & USER) {
        const QRegularExpressionMatch user = p.user.match(text, 0, QRegularExpression::NormalMatch, options);
        if (user.hasMatch()) {
            user_extension = group_text(user, 1);
            event.user_name = group_text(user, 2);
        }
    }

    const QRegularExpressionMatch extension = (labels & EXTENSION)
                                                  ? p.extension.match(text, 0, QRegularExpression::NormalMatch, options)
                                                  : QRegularExpressionMatch();
    if (extension.hasMatch()) {
        event.base_extension = group_text(extension, 1);
        event.extension_id = group_text(extension, 2);
        event.telephone_type = group_text(extension, 3);
        // A part of a valid text, cut at white space, is valid too.
        const QStringView module_and_port = strip_white_space_view(extension.capturedView(4));
        if (!module_and_port.isEmpty()) {
            const QRegularExpressionMatch parts =
                p.module_and_port.match(module_and_port, 0, QRegularExpression::NormalMatch, options);
            if (parts.hasMatch()) {
                event.module = group_text(parts, 1);
                event.port = group_text(parts, 2);
            }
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
