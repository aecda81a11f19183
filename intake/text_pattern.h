#pragma once

#include <QLatin1StringView>
#include <QRegularExpression>
#include <QString>
#include <QStringView>

// The intake's patterns on decoded text and the case rules they rely on. Pure functions; safe from any
// thread.
namespace olvane {

// The text lowered as QString::toLower() lowers valid UTF-16 (code point by code point, U+0130 to
// U+0069 U+0307), in one pass: QString::toLower() splices every U+0130 into its result, which makes
// a text full of them quadratic. Meant for valid UTF-16, which decoding always gives.
QString lower_case(QStringView text);

// Whether the text, lowered as QString::toLower() lowers it, contains `word`, a word of lower-case
// ASCII letters other than "i" and "k". The recognition rules are written on lowered text; under
// lowering only the ASCII capitals give those letters, and no character that lowers to several (only
// U+0130 does) gives one, so an ASCII case-insensitive search of the text as it is gives the same
// answer without the lowered copy.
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

// Compiles a pattern of the intake's rules on text: \s is White_Space, the white space that the
// rest of the program strips and collapses, so that a field and its label are found whatever blank
// IP Office or a relay put between them; \d, \w and \b follow Unicode; and a case-insensitive
// literal "i" outside a class also matches U+0130 and U+0131, so that a label typed with a Turkish
// capital or dotless i is still found (PCRE2 pairs neither with "i"). The pattern is compiled at
// once, so the object is read-only afterwards and may be shared between threads.
QRegularExpression compile_text_pattern(QStringView pattern, PatternCase pattern_case);

} // namespace olvane
