#pragma once

#include <QObject>
#include <QPointer>
#include <QWidget>

class QLabel;
class QPushButton;

namespace olvane {

class LinkSupervisor;
struct LinkTrouble;

// The amber keep-on-top window of the link trouble, open until "Acknowledge Trouble" is pressed. Like an
// alert window it has no parent widget (a box modal to the main window must not block it), is shown
// without taking the keyboard, has no minimise button, and the title bar's close does not end it: only
// the acknowledgement does.
class TroubleWindow : public QWidget
{
    Q_OBJECT

public:
    explicit TroubleWindow(QWidget* parent = nullptr);

    void show_trouble(const LinkTrouble& trouble);
    QLabel* message_label() const { return message_; }
    QPushButton* acknowledge_button() const { return acknowledge_; }

signals:
    void acknowledge_requested();

protected:
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    QLabel* message_ = nullptr;
    QPushButton* acknowledge_ = nullptr;
};

// Opens the trouble window while the supervisor's trouble is latched, keeps it up to date and closes it once
// the trouble is acknowledged (or supervision is turned off). GUI thread only.
class TroubleAnnunciator : public QObject
{
    Q_OBJECT

public:
    explicit TroubleAnnunciator(LinkSupervisor& supervisor, QObject* parent = nullptr);
    ~TroubleAnnunciator() override;
    Q_DISABLE_COPY_MOVE(TroubleAnnunciator)

    // Null while no trouble is latched.
    TroubleWindow* window() const { return window_.data(); }

private:
    void update();

    LinkSupervisor& supervisor_;
    QPointer<TroubleWindow> window_;
};

} // namespace olvane
