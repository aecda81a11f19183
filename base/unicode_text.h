#pragma once

#include <QByteArrayView>
#include <QRegularExpression>
#include <QString>
#include <QStringView>

#include <optional>

// Unicode helpers for the intake text work. White space here is always Unicode's White_Space
// property (U+001C..U+001F are not white space). Pure functions; safe from any thread.
namespace olvane {

bool is_white_space(char32_t c);

// Lengths of text count code points: a surrogate pair is one.
qsizetype code_point_count(QStringView text);

// Removes leading and trailing white space.
QString strip_white_space(QStringView text);
// The same as a view into text, for callers that want to avoid a copy.
QStringView strip_white_space_view(QStringView text);

// Replaces every run of white space by one blank and removes outer white space: the text of a
// fingerprint.
QString collapse_white_space(QStringView text);

// Reads bytes as UTF-8, replacing each maximal invalid subpart by one U+FFFD (the practice the
// Unicode standard recommends). A byte order mark is kept as U+FEFF.
QString decode_utf8_lenient(QByteArrayView data);

// The same readings into a caller's buffer of at least data.size() units (data.size() / 2 for
// UTF-16). They return the number of units written, or -1 when a strict reading fails.
// With nul_as_blank, NUL comes out as a blank.
qsizetype decode_utf8_into(QByteArrayView data, char16_t* out, bool strict, bool nul_as_blank = false);
qsizetype decode_utf16_into(QByteArrayView data, char16_t* out, bool little_endian);

// Strict readings: nullopt on any invalid sequence (overlongs, surrogates, beyond U+10FFFF,
// truncation); for UTF-16 also on an odd byte count or an unpaired surrogate. No BOM handling.
std::optional<QString> decode_utf8_strict(QByteArrayView data);
std::optional<QString> decode_utf16le_strict(QByteArrayView data);
std::optional<QString> decode_utf16be_strict(QByteArrayView data);

// Whether the text, lowered as QString::toLower() lowers it, contains
// `word`, a word of lower-case ASCII letters other than "i" and "k". Under lowering only the ASCII
// capitals give those letters, and no character that lowers to several (only U+0130 does) gives one,
// so an ASCII case-insensitive search of the text as it is gives the same answer.
bool lowered_contains(QStringView text, QLatin1StringView word);

// True when every surrogate in the text is part of a pair. Matching such a text needs no further
// check (QRegularExpression::DontCheckSubjectStringMatchOption).
bool is_valid_utf16(QStringView text);

// The match options for a subject: the UTF-16 check is skipped where is_valid_utf16 has done it.
QRegularExpression::MatchOptions subject_match_options(QStringView text);

enum class PatternCase
{
    sensitive,
    insensitive
};

// Compiles a recognition or parsing pattern so that it reads Unicode text as a person would: \s is
// White_Space, \d, \w and \b follow Unicode, and a case-insensitive literal "i" outside a class also
// matches the dotted capital I (U+0130) and the dotless small i (U+0131), so a keyword typed on a Turkish
// keyboard is still found (PCRE2 leaves those two alone; every other letter already matches its other
// case). The pattern is compiled at once, so the object is read-only afterwards and may be shared between
// threads.
QRegularExpression compile_text_pattern(QStringView pattern, PatternCase pattern_case);

} // namespace olvane
