/*
 * Stub pair without signals: watching returns -1, and draining ignores its argument.
 */
#include "platform/shutdown_signals.h"

namespace olvane {

int watch_shutdown_signals()
{
    return -1;
}

void drain_shutdown_signals(int) {}

} // namespace olvane
