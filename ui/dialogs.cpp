/*
 * Shows the program's message boxes and its save dialog in two ways. information(), error(),
 * question(), confirm_close() and save_file() run a nested event loop and return once the operator
 * has answered. show_information() and show_error() return at once: their boxes go into waiting_
 * and open one at a time, each finished box queueing the call that opens the next. Text for the
 * boxes passes through box_text(), which limits its length.
 */
#include "ui/dialogs.h"

#include "ui/fitted_label.h"

#include <QApplication>
#include <QFileDialog>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QWidget>

namespace olvane {
namespace {

QWidget* owner_window(QWidget* parent)
{
    // The top-level window rather than the widget passed in, so a box called up from a button
    // belongs to the whole window.
    return parent ? parent->window() : nullptr;
}

// A box lays out its whole text at once: a megabyte of customer name in "Protected site: ..." would freeze the
// window. No text of the program's own comes near this.
constexpr qsizetype BOX_TEXT_LIMIT = 4096;

QString box_text(const QString& text)
{
    // A text of exactly 4096 characters stays whole; a longer one is cut and ends in an ellipsis.
    return text.size() > BOX_TEXT_LIMIT ? display_prefix(text, BOX_TEXT_LIMIT) + QChar(0x2026) : text;
}

// Window-modal to the parent's window only: the alert windows, which have no parent, stay usable.
QMessageBox::StandardButton run_box(QWidget* parent, QMessageBox::Icon icon, const QString& title, const QString& text,
                                    QMessageBox::StandardButtons buttons)
{
    QMessageBox box(icon, title, box_text(text), buttons, owner_window(parent));
    // Otherwise Qt could take a name containing tags for rich text and not show it as typed.
    box.setTextFormat(Qt::PlainText);
    box.setWindowModality(Qt::WindowModal);
    return static_cast<QMessageBox::StandardButton>(box.exec());
}

} // namespace

// The queued callbacks reach this object through self_; with null in it they do nothing.
QtDialogs::~QtDialogs()
{
    *self_ = nullptr;
}

void QtDialogs::queue_box(QWidget* parent, int icon, const QString& title, const QString& text)
{
    waiting_.push_back({parent, icon, title, text});
    // While a box is open the new entry just waits; the finished handler of that box leads on to
    // it.
    if (!shown_box_)
        open_next_box();
}

void QtDialogs::open_next_box()
{
    if (waiting_.empty())
        return;
    // A copy, since pop_front() destroys the entry.
    const PendingBox next = waiting_.front();
    waiting_.pop_front();
    auto* box = new QMessageBox(static_cast<QMessageBox::Icon>(next.icon), next.title, box_text(next.text),
                                QMessageBox::Ok, owner_window(next.parent.data()));
    box->setTextFormat(Qt::PlainText);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setDefaultButton(QMessageBox::Ok);
    shown_box_ = box;
    // The box can outlast this object, so its handler holds a weak pointer instead of this.
    std::weak_ptr<QtDialogs*> self = self_;
    QObject::connect(box, &QDialog::finished, box, [self] {
        if (const auto owner = self.lock(); owner && *owner)
            // After this box is gone, so the next one takes the keyboard.
            QMetaObject::invokeMethod(
                qApp,
                [self] {
                    // Checked a second time because this object may be destroyed between the end
                    // of the box and this queued call.
                    if (const auto later = self.lock(); later && *later)
                        (*later)->open_next_box();
                },
                Qt::QueuedConnection);
    });
    // open() is window-modal and returns at once, so the caller (the message pump) goes on.
    box->open();
}

std::unique_ptr<QMessageBox> close_question_box(QWidget* parent, const QString& title, const QString& text)
{
    auto box = std::make_unique<QMessageBox>(QMessageBox::Warning, title, box_text(text), QMessageBox::NoButton,
                                             owner_window(parent));
    box->setTextFormat(Qt::PlainText);
    box->setWindowModality(Qt::WindowModal);
    // A Return pressed without reading keeps the desk listening.
    QPushButton* keep = box->addButton(QStringLiteral("Keep Running"), QMessageBox::RejectRole);
    // confirm_close() recognises the answer by object name, so the names must stay in step with
    // its check; the visible labels may change freely.
    keep->setObjectName(QStringLiteral("keep_running_button"));
    box->addButton(QStringLiteral("Close Olvane"), QMessageBox::DestructiveRole)
        ->setObjectName(QStringLiteral("close_olvane_button"));
    box->setDefaultButton(keep);
    // Escape and the title bar close then count as Keep Running too.
    box->setEscapeButton(keep);
    return box;
}

bool QtDialogs::confirm_close(QWidget* parent, const QString& title, const QString& text)
{
    const std::unique_ptr<QMessageBox> box = close_question_box(parent, title, text);
    box->exec();
    // Only the close button gives true; with no clicked button the answer is to keep running.
    return box->clickedButton() && box->clickedButton()->objectName() == QLatin1String("close_olvane_button");
}

void QtDialogs::information(QWidget* parent, const QString& title, const QString& text)
{
    run_box(parent, QMessageBox::Information, title, text, QMessageBox::Ok);
}

void QtDialogs::error(QWidget* parent, const QString& title, const QString& text)
{
    run_box(parent, QMessageBox::Critical, title, text, QMessageBox::Ok);
}

bool QtDialogs::question(QWidget* parent, const QString& title, const QString& text)
{
    return run_box(parent, QMessageBox::Question, title, text, QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes;
}

void QtDialogs::show_information(QWidget* parent, const QString& title, const QString& text)
{
    queue_box(parent, QMessageBox::Information, title, text);
}

void QtDialogs::show_error(QWidget* parent, const QString& title, const QString& text)
{
    queue_box(parent, QMessageBox::Critical, title, text);
}

void QtDialogs::withdraw(const QString& title, const QString& text)
{
    // Waiting entries go first, or closing the shown box could open a duplicate of the same
    // message. They hold the full text, while the shown box holds the shortened one: a text of
    // 5000 characters matches there only after box_text().
    std::erase_if(waiting_, [&](const PendingBox& box) { return box.title == title && box.text == text; });
    // Closing it opens the next one waiting, as the operator's click would.
    if (shown_box_ && shown_box_->windowTitle() == title && shown_box_->text() == box_text(text))
        shown_box_->close();
}

std::optional<QString> QtDialogs::save_file(QWidget* parent, const SaveFileRequest& request)
{
    QFileDialog dialog(owner_window(parent), request.title);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    // Added when the operator types a name without a suffix: with "csv", "calls" becomes
    // "calls.csv".
    dialog.setDefaultSuffix(request.default_suffix);
    dialog.setNameFilters(request.filters);
    dialog.selectFile(request.default_name);
    // A double negative: false means the dialog does ask before an existing file is replaced.
    dialog.setOption(QFileDialog::DontConfirmOverwrite, false);
    dialog.setWindowModality(Qt::WindowModal);
    // Cancelling gives no value, which the caller must tell apart from a path.
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return std::nullopt;
    return dialog.selectedFiles().constFirst();
}

} // namespace olvane
