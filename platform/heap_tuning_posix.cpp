#include "platform/heap_tuning.h"

// Any C library header defines __GLIBC__ where it is glibc; without one the settings below were never made.
#include <cstdlib>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace olvane {

void return_large_buffers_to_the_system()
{
#if defined(__GLIBC__)
    // Setting the threshold also stops glibc from raising it after each large free, which is what lets
    // megabyte buffers settle in the thread pools.
    mallopt(M_MMAP_THRESHOLD, 256 * 1024);
#endif
}

void return_freed_memory()
{
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

} // namespace olvane
