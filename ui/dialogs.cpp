#include "ui/dialogs.h"

#include <QFileDialog>
#include <QMessageBox>
#include <QPointer>
#include <QWidget>

namespace olvane {
namespace {

QWidget* owner_window(QWidget* parent)
{
    return parent ? parent->window() : nullptr;
}

// Window-modal to the parent's window only: the alert windows, which have no parent, stay usable.
QMessageBox::StandardButton run_box(QWidget* parent, QMessageBox::Icon icon, const QString& title, const QString& text,
                                    QMessageBox::StandardButtons buttons)
{
    QMessageBox box(icon, title, text, buttons, owner_window(parent));
    box.setTextFormat(Qt::PlainText);
    box.setWindowModality(Qt::WindowModal);
    return static_cast<QMessageBox::StandardButton>(box.exec());
}

void open_box(QWidget* parent, QMessageBox::Icon icon, const QString& title, const QString& text)
{
    auto* box = new QMessageBox(icon, title, text, QMessageBox::Ok, owner_window(parent));
    box->setTextFormat(Qt::PlainText);
    box->setAttribute(Qt::WA_DeleteOnClose);
    // open() is window-modal and returns at once, so the caller (the message pump) goes on.
    box->open();
}

} // namespace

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
    open_box(parent, QMessageBox::Information, title, text);
}

void QtDialogs::show_error(QWidget* parent, const QString& title, const QString& text)
{
    open_box(parent, QMessageBox::Critical, title, text);
}

std::optional<QString> QtDialogs::save_file(QWidget* parent, const SaveFileRequest& request)
{
    QFileDialog dialog(owner_window(parent), request.title);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setDefaultSuffix(request.default_suffix);
    dialog.setNameFilters(request.filters);
    dialog.selectFile(request.default_name);
    dialog.setOption(QFileDialog::DontConfirmOverwrite, false);
    dialog.setWindowModality(Qt::WindowModal);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return std::nullopt;
    return dialog.selectedFiles().constFirst();
}

} // namespace olvane
