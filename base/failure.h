#pragma once

#include <QString>

#include <stdexcept>

namespace olvane {

// The one failure type of the program: a text fit to show the operator (SQLite's description, the
// system's, a sentence written for the form), never a secret. The kinds below derive from it so that a
// caller that only reports the text catches it once.
class Failure : public std::runtime_error
{
public:
    explicit Failure(const QString& text) : std::runtime_error(text.toStdString()), text_(text) {}
    const QString& text() const { return text_; }

private:
    QString text_;
};

} // namespace olvane
