#pragma once

#include <QString>
#include <QStringList>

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

    // Boxes the message pump opens: shown at once, returning without waiting, so the pump goes on.
    virtual void show_information(QWidget* parent, const QString& title, const QString& text) = 0;
    virtual void show_error(QWidget* parent, const QString& title, const QString& text) = 0;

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

// The real boxes and dialog.
class QtDialogs : public Dialogs
{
public:
    void information(QWidget* parent, const QString& title, const QString& text) override;
    void error(QWidget* parent, const QString& title, const QString& text) override;
    bool question(QWidget* parent, const QString& title, const QString& text) override;
    void show_information(QWidget* parent, const QString& title, const QString& text) override;
    void show_error(QWidget* parent, const QString& title, const QString& text) override;
    std::optional<QString> save_file(QWidget* parent, const SaveFileRequest& request) override;
};

} // namespace olvane
