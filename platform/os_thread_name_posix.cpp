#include "platform/os_thread_name.h"

#include <pthread.h>

#include <string>

namespace olvane {

void set_os_thread_name(const char* name)
{
    // Linux refuses longer names outright; cut them instead.
    const std::string cut = std::string(name).substr(0, 15);
#if defined(__APPLE__)
    pthread_setname_np(cut.c_str());
#else
    pthread_setname_np(pthread_self(), cut.c_str());
#endif
}

} // namespace olvane
