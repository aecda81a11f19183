#pragma once

#include <QList>
#include <QPointer>
#include <QWidget>

namespace olvane {

struct EventRecord;

// The red keep-on-top window of one emergency call, open until acknowledged. It is a top-level window
// with no parent widget on purpose: a box that is modal to the main window must never block it.
class AlertWindow : public QWidget
{
    Q_OBJECT

public:
    // customer_name: the trimmed name of the settings in effect (empty: "Customer site").
    AlertWindow(const EventRecord& event, const QString& customer_name);

signals:
    // The operator closed the window (ACKNOWLEDGE or the title bar); not sent when the program closes it.
    void acknowledged();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    bool acknowledged_ = false;
};

// The open alert windows of the application. GUI thread only.
class AlertWindows
{
public:
    AlertWindows() = default;
    AlertWindows(const AlertWindows&) = delete;
    AlertWindows& operator=(const AlertWindows&) = delete;
    ~AlertWindows();

    // Opens one window in front of every other, rings the bell once and returns at once.
    AlertWindow* show_alert(const EventRecord& event, const QString& customer_name);
    void close_all();
    // The windows still open, oldest first.
    QList<AlertWindow*> open_windows() const;

private:
    QList<QPointer<AlertWindow>> windows_;
};

} // namespace olvane
