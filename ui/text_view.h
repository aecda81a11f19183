#pragma once

#include <QString>

class QPlainTextEdit;
class QWidget;

namespace olvane {

// The read-only text of the details and diagnostics windows: the text font, wrapped at word boundaries
// or anywhere, selectable by mouse and keyboard, with a 14-pixel margin.
QPlainTextEdit* read_only_text_view(const QString& object_name, const QString& text, QWidget* parent);

} // namespace olvane
