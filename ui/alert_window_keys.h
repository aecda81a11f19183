#pragma once

#include <QObject>
#include <QPointer>

#include <map>

namespace olvane {

class AlertTracker;
class AlertWindow;

// Which alert window shows which call of the tracker. A window's ACKNOWLEDGE and title bar close go through
// the tracker's one acknowledge operation for its call, guard included; a window closed or deleted without
// either no longer keeps its call followed (a closed one may be kept for another call). GUI thread only.
class AlertWindowKeys : public QObject
{
    Q_OBJECT

public:
    explicit AlertWindowKeys(AlertTracker& tracker, QObject* parent = nullptr);
    ~AlertWindowKeys() override;
    Q_DISABLE_COPY_MOVE(AlertWindowKeys)

    // The call of key has its window now.
    void follow(quint64 key, AlertWindow* window);
    // The window of key closes without an acknowledgement; the call waits for one again.
    void withdraw(quint64 key);
    // Null while the call of key has no window.
    AlertWindow* window(quint64 key) const;
    // Brings every open alert window to the front.
    void show_all();
    // Lets go of every window (the program closes).
    void forget_all();

private:
    struct Link
    {
        QPointer<AlertWindow> window;
        QMetaObject::Connection destroyed;
        QMetaObject::Connection closed;
    };

    void drop(quint64 key);

    AlertTracker& tracker_;
    std::map<quint64, Link> links_;
};

// Unminimised, shown, raised and active.
void bring_to_front(AlertWindow& window);

} // namespace olvane
