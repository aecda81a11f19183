/*
 * Maps a listener state to its display word, with "Starting" covering whatever is neither ready
 * nor failed.
 */
#include "ui/listener_state.h"

namespace olvane {

QString state_word(ListenerState state)
{
    switch (state) {
    case ListenerState::ready:
        return QStringLiteral("Ready");
    case ListenerState::failed:
        return QStringLiteral("Failed");
    case ListenerState::not_yet_known:
        break;
    }
    return QStringLiteral("Starting");
}

} // namespace olvane
