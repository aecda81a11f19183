#pragma once

#include "base/paths.h"
#include "ui/listener_state.h"

#include <functional>
#include <memory>

namespace olvane {

class Dialogs;
class EmailJobs;
class HistoryDatabase;
class MessageQueue;
class SettingsHolder;

// What the pages and secondary windows need from the application object. GUI thread only.
struct AppServices
{
    AppPaths paths;
    std::shared_ptr<HistoryDatabase> database;
    std::shared_ptr<SettingsHolder> settings;
    std::shared_ptr<MessageQueue> messages;
    std::shared_ptr<EmailJobs> email;
    Dialogs* dialogs = nullptr;
    std::function<ListenerStates()> listener_states;
    std::function<long long()> discarded_messages;
    // Shows customer_display_name in the header band (after a save).
    std::function<void()> update_customer_header;
};

} // namespace olvane
