#pragma once

// Notifications of the desktop (org.freedesktop.Notifications on the session bus, over sd-bus) off
// Windows; Windows shows its own through the tray, above this layer. Standard library and OS only.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace olvane::platform {

// True where this file talks to the desktop's notification server (not on Windows).
bool desktop_notifications_built();

// One connection to the session bus on a thread of its own, so nobody waits for the bus or the server.
// Every call returns at once.
class DesktopNotifications
{
public:
    struct Events
    {
        // The operator clicked the notification of token (its default action).
        std::function<void(std::uint64_t token)> clicked;
        // A notification was shown (error empty) or could not be (the reason).
        std::function<void(std::uint64_t token, const std::string& error)> outcome;
    };

    // events run on the bus thread.
    explicit DesktopNotifications(Events events);
    // The thread sends what is still queued (the withdrawals too) and ends by itself.
    ~DesktopNotifications();
    DesktopNotifications(const DesktopNotifications&) = delete;
    DesktopNotifications& operator=(const DesktopNotifications&) = delete;

    // A critical notification that stays until it is withdrawn; its token.
    std::uint64_t notify(const std::string& summary, const std::string& body);
    // Takes the notification of token off the screen, also when the server has not answered yet.
    void withdraw(std::uint64_t token);

    struct Shared;

private:
    std::shared_ptr<Shared> shared_;
};

} // namespace olvane::platform
