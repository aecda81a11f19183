#pragma once

#include <QString>

namespace olvane {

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

// "Ready", "Failed" or "Starting".
QString state_word(ListenerState state);

} // namespace olvane
