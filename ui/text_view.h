#pragma once

#include <QString>

class QPlainTextEdit;
class QWidget;

namespace olvane {

// The read-only text of the details and diagnostics windows: the text font, wrapped at word boundaries
// or anywhere (anywhere only, when the text holds a run of over 4,096 characters without a blank),
// selectable by mouse and keyboard, with a 14-pixel margin.
QPlainTextEdit* read_only_text_view(const QString& object_name, const QString& text, QWidget* parent);

// A customer name as a text window shows it: its first 1,024 characters, a cut marked with "…". A line of a
// megabyte without a break would take the text view minutes to wrap; what is stored stays whole.
QString text_view_customer_name(const QString& customer_name);

} // namespace olvane
