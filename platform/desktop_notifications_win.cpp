#include "platform/desktop_notifications.h"

namespace olvane::platform {

// Windows has no notification server on a bus: the program uses its tray balloon there.
bool desktop_notifications_built()
{
    return false;
}

struct DesktopNotifications::Shared
{
    Events events;
    std::uint64_t next_token = 1;
};

DesktopNotifications::DesktopNotifications(Events events) : shared_(std::make_shared<Shared>())
{
    shared_->events = std::move(events);
}

DesktopNotifications::~DesktopNotifications() = default;

std::uint64_t DesktopNotifications::notify(const std::string&, const std::string&)
{
    const std::uint64_t token = shared_->next_token++;
    if (shared_->events.outcome)
        shared_->events.outcome(token, "there is no desktop notification server on Windows");
    return token;
}

void DesktopNotifications::withdraw(std::uint64_t) {}

} // namespace olvane::platform
