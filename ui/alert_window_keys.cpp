/*
 * Keeps one entry in links_ for each key that has an alert window. follow() makes the entry and
 * hooks the window's acknowledge callback and its two end signals. drop() only removes an entry;
 * the callers add whatever the tracker must hear.
 */
#include "ui/alert_window_keys.h"

#include "alerting/alert_tracker.h"
#include "ui/alert_window.h"

namespace olvane {

AlertWindowKeys::AlertWindowKeys(AlertTracker& tracker, QObject* parent) : QObject(parent), tracker_(tracker)
{
    connect(&tracker_, &AlertTracker::acknowledged, this, &AlertWindowKeys::drop);
}

AlertWindowKeys::~AlertWindowKeys()
{
    // Runs while links_ still exists; the QObject base would cut the connections only after the
    // members are destroyed.
    forget_all();
}

void AlertWindowKeys::follow(quint64 key, AlertWindow* window)
{
    if (!window)
        return;
    // Otherwise the earlier window's closing would later remove the new window's entry.
    drop(key);
    Link& link = links_[key];
    link.window = window;
    // The window may close after this map is gone (the program closes): it then acknowledges nothing.
    window->set_acknowledger(
        [self = QPointer<AlertWindowKeys>(this), key](AcknowledgedBy how, qint64 on_screen_ms, qint64 guard_ms) {
            // The callback stays on the window after drop(), so each press looks the key up again.
            if (!self || !self->links_.count(key))
                return AcknowledgeResult::not_followed;
            return self->tracker_.acknowledge(Press{key, on_screen_ms}, how, guard_ms);
        });
    // A window closed without an acknowledgement goes as a deleted one does: it may be kept for another call.
    const auto gone = [this, key] {
        // Cuts both connections, so closing and later deletion report window_gone() once.
        drop(key);
        tracker_.window_gone(key);
    };
    link.destroyed = connect(window, &QObject::destroyed, this, gone);
    link.closed = connect(window, &AlertWindow::closed, this, gone);
    tracker_.window_opened(key);
    tracker_.shown(key, Surface::alert_window);
}

void AlertWindowKeys::withdraw(quint64 key)
{
    // First, so the window's own closing does not report window_gone() as well.
    drop(key);
    tracker_.window_withdrawn(key);
}

void AlertWindowKeys::drop(quint64 key)
{
    const auto found = links_.find(key);
    if (found == links_.end())
        return;
    disconnect(found->second.destroyed);
    disconnect(found->second.closed);
    links_.erase(found);
}

AlertWindow* AlertWindowKeys::window(quint64 key) const
{
    const auto found = links_.find(key);
    return found == links_.end() ? nullptr : found->second.window.data();
}

void AlertWindowKeys::show_all()
{
    for (const auto& [key, link] : links_) {
        if (link.window)
            bring_to_front(*link.window);
    }
}

void AlertWindowKeys::forget_all()
{
    for (const auto& [key, link] : links_) {
        disconnect(link.destroyed);
        disconnect(link.closed);
    }
    links_.clear();
}

void bring_to_front(AlertWindow& window)
{
    // Clears one bit only: a maximized window stays maximized.
    window.setWindowState(window.windowState() & ~Qt::WindowMinimized);
    window.show();
    window.raise();
    window.activateWindow();
}

} // namespace olvane
