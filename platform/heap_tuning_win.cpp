#include "platform/heap_tuning.h"

namespace olvane {

// The Windows heap hands large blocks back to the system by itself; there is nothing to set.
void return_large_buffers_to_the_system() {}

// Nor free pages to give back: the heap decommits them itself.
void return_freed_memory() {}

} // namespace olvane
