#include "ui/text_view.h"

#include "ui/fitted_label.h"
#include "ui/style.h"

#include <QPlainTextEdit>

namespace olvane {

namespace {

// Longer than any line of a text window, so such a run is broken anywhere whichever mode wraps it.
constexpr qsizetype LONG_RUN = 4096;

bool has_long_run_without_blank(const QString& text)
{
    qsizetype run = 0;
    for (const QChar c : text) {
        run = c.isSpace() ? 0 : run + 1;
        if (run > LONG_RUN)
            return true;
    }
    return false;
}

} // namespace

QPlainTextEdit* read_only_text_view(const QString& object_name, const QString& text, QWidget* parent)
{
    constexpr int TEXT_PADDING = 14;
    auto* view = new QPlainTextEdit(parent);
    view->setObjectName(object_name);
    view->setFont(text_view_font());
    view->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    // Qt seeks a word boundary afresh for each line of a run without one, in time that grows with the square
    // of the run: a megabyte of it froze the window for most of a minute. Such text wraps anywhere instead;
    // the characters shown are the same.
    view->setWordWrapMode(has_long_run_without_blank(text) ? QTextOption::WrapAnywhere
                                                           : QTextOption::WrapAtWordBoundaryOrAnywhere);
    view->document()->setDocumentMargin(TEXT_PADDING);
    view->setPlainText(text);
    view->setReadOnly(true);
    view->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    return view;
}

QString text_view_customer_name(const QString& customer_name)
{
    constexpr qsizetype CUSTOMER_LIMIT = 1024;
    if (customer_name.size() <= CUSTOMER_LIMIT)
        return customer_name;
    return display_prefix(customer_name, CUSTOMER_LIMIT) + QChar(0x2026);
}

} // namespace olvane
