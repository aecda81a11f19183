#pragma once

#include "base/paths.h"

#include <functional>
#include <memory>

namespace olvane {

class Dialogs;
class EmailJobs;
class HistoryDatabase;
class MessageQueue;
class SettingsHolder;

enum class ListenerState
{
    not_yet_known,
    ready,
    failed
};

// The listener states, UDP then TCP; written only by the message pump on the GUI thread.
struct ListenerStates
{
    ListenerState udp = ListenerState::not_yet_known;
    ListenerState tcp = ListenerState::not_yet_known;
};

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
