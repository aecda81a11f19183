#include "ui/text_view.h"

#include "ui/style.h"

#include <QPlainTextEdit>

namespace olvane {

QPlainTextEdit* read_only_text_view(const QString& object_name, const QString& text, QWidget* parent)
{
    constexpr int TEXT_PADDING = 14;
    auto* view = new QPlainTextEdit(parent);
    view->setObjectName(object_name);
    view->setFont(text_view_font());
    view->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    view->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    view->document()->setDocumentMargin(TEXT_PADDING);
    view->setPlainText(text);
    view->setReadOnly(true);
    view->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    return view;
}

} // namespace olvane
