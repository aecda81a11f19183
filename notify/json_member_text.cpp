/*
 * Scans the raw bytes of a JSON object to find a number exactly as it was typed. One scanner lives
 * for one call: it moves a single position forward, reads a member's name, steps over its value
 * and keeps the bytes in between when name and type match. It does not check the grammar itself,
 * so it relies on a text that has already been parsed. The position never turns back, so a scanner
 * serves one search.
 */
#include "notify/json_member_text.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QString>

#include <cstring>

namespace olvane {

namespace {

// Walks the top level of an object only; nested values are skipped whole.
class TopLevelMembers
{
public:
    explicit TopLevelMembers(const QByteArray& json) : json_(json) {}

    // The raw text of the last top-level member named `key` whose value is a number.
    std::optional<QByteArray> last_number(QStringView key)
    {
        std::optional<QByteArray> found;
        skip_space();
        if (!take('{'))
            return found;
        while (true) {
            skip_space();
            if (peek() != '"')
                return found;
            const QString name = string();
            skip_space();
            take(':');
            skip_space();
            const qsizetype start = pos_;
            value();
            const char first = start < json_.size() ? json_[start] : '\0';
            // The first byte tells the type, since a JSON number starts with a minus sign or a
            // digit. A later match replaces an earlier one: {"n":1.50,"n":2e3} gives 2e3.
            if (name == key && (first == '-' || (first >= '0' && first <= '9')))
                found = json_.mid(start, pos_ - start);
            skip_space();
            if (!take(','))
                return found;
        }
    }

private:
    char peek() const { return pos_ < json_.size() ? json_[pos_] : '\0'; }
    bool take(char ch)
    {
        if (peek() != ch)
            return false;
        ++pos_;
        return true;
    }
    void skip_space()
    {
        while (pos_ < json_.size() &&
               (json_[pos_] == ' ' || json_[pos_] == '\t' || json_[pos_] == '\n' || json_[pos_] == '\r'))
            ++pos_;
    }
    void skip_string()
    {
        ++pos_;
        // A backslash takes the next byte with it, so the inner quote of "a\"b" does not end the
        // string.
        while (pos_ < json_.size() && json_[pos_] != '"')
            pos_ += json_[pos_] == '\\' ? 2 : 1;
        ++pos_;
    }
    // A string with its escapes undone, so that "p\u0061ssword" names the member too.
    QString string()
    {
        const qsizetype start = pos_;
        skip_string();
        return QJsonDocument::fromJson("[" + json_.mid(start, pos_ - start) + "]").array().at(0).toString();
    }
    void value()
    {
        const char first = peek();
        if (first == '"') {
            skip_string();
        } else if (first == '{' || first == '[') {
            // Both kinds of bracket share one depth: [1,{"a":2}] goes 1, 2, 1, 0 and ends there.
            // Strings are skipped whole, so a bracket inside a text is not counted.
            for (int depth = 0; pos_ < json_.size();) {
                const char ch = json_[pos_];
                if (ch == '"') {
                    skip_string();
                    continue;
                }
                ++pos_;
                if (ch == '{' || ch == '[')
                    ++depth;
                else if ((ch == '}' || ch == ']') && --depth == 0)
                    return;
            }
        } else {
            // A number or a literal.
            while (pos_ < json_.size() && !std::strchr(",}] \t\r\n", json_[pos_]))
                ++pos_;
        }
    }

    // Held by reference, so the bytes must outlive the scanner.
    const QByteArray& json_;
    qsizetype pos_ = 0;
};

} // namespace

std::optional<QByteArray> last_top_level_number(const QByteArray& json, QStringView key)
{
    return TopLevelMembers(json).last_number(key);
}

} // namespace olvane
