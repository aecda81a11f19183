#pragma once

#include <QMessageBox>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <deque>
#include <memory>
#include <optional>

class QWidget;

namespace olvane {

// Every message box and the save dialog of the program go through this, so tests can answer them and
// check title and text. Blocking boxes are modal to their parent window only, never to the whole
// application, so an alert window stays usable while any box is open.
class Dialogs
{
public:
    virtual ~Dialogs() = default;

    // Blocking boxes of operator actions.
    virtual void information(QWidget* parent, const QString& title, const QString& text) = 0;
    virtual void error(QWidget* parent, const QString& title, const QString& text) = 0;
    // A yes/no question; true only for yes.
    virtual bool question(QWidget* parent, const QString& title, const QString& text) = 0;
    // Whether to close the program after all: true only for "Close Olvane"; "Keep Running" is the default
    // answer. Without a box of its own, the yes/no question.
    virtual bool confirm_close(QWidget* parent, const QString& title, const QString& text)
    {
        return question(parent, title, text);
    }

    // Boxes the message pump opens: shown at once, returning without waiting, so the pump goes on.
    virtual void show_information(QWidget* parent, const QString& title, const QString& text) = 0;
    virtual void show_error(QWidget* parent, const QString& title, const QString& text) = 0;
    // Takes back a box shown that way that no longer holds (a listener that failed works again): one still
    // waiting to be shown never is, one on the screen closes. Boxes that show nothing have nothing to take back.
    virtual void withdraw(const QString& /*title*/, const QString& /*text*/) {}

    struct SaveFileRequest
    {
        QString title;
        QString default_name;
        QString default_suffix; // without the dot, e.g. "csv"
        QStringList filters;    // e.g. "CSV files (*.csv)"
    };
    // The chosen path, or nothing when cancelled. The dialog confirms overwriting an existing file.
    virtual std::optional<QString> save_file(QWidget* parent, const SaveFileRequest& request) = 0;
};

// The box of confirm_close, not yet shown: "Keep Running" is its default and Escape button, "Close Olvane"
// the other. Window-modal to the parent's window.
std::unique_ptr<QMessageBox> close_question_box(QWidget* parent, const QString& title, const QString& text);

// The real boxes and dialog. The pump's boxes open one at a time, each when the one before is closed, so two
// of them never stack on one spot and the one shown has the keyboard: Return or Space closes it.
class QtDialogs : public Dialogs
{
public:
    QtDialogs() = default;
    QtDialogs(const QtDialogs&) = delete;
    QtDialogs& operator=(const QtDialogs&) = delete;
    ~QtDialogs() override;

    void information(QWidget* parent, const QString& title, const QString& text) override;
    void error(QWidget* parent, const QString& title, const QString& text) override;
    bool question(QWidget* parent, const QString& title, const QString& text) override;
    bool confirm_close(QWidget* parent, const QString& title, const QString& text) override;
    void show_information(QWidget* parent, const QString& title, const QString& text) override;
    void show_error(QWidget* parent, const QString& title, const QString& text) override;
    void withdraw(const QString& title, const QString& text) override;
    std::optional<QString> save_file(QWidget* parent, const SaveFileRequest& request) override;

    // The pump's box on the screen, if any, and how many wait behind it.
    QMessageBox* shown_box() const { return shown_box_.data(); }
    std::size_t waiting_boxes() const { return waiting_.size(); }

private:
    struct PendingBox
    {
        QPointer<QWidget> parent;
        int icon;
        QString title;
        QString text;
    };

    void queue_box(QWidget* parent, int icon, const QString& title, const QString& text);
    void open_next_box();

    QPointer<QMessageBox> shown_box_;
    std::deque<PendingBox> waiting_;
    // Cleared on destruction, so a box closed later does not call into a deleted object.
    std::shared_ptr<QtDialogs*> self_ = std::make_shared<QtDialogs*>(this);
};

} // namespace olvane
