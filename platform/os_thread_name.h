#pragma once

namespace olvane {

// Names the calling thread for the operating system, so `top -H`, a debugger and a profiler show its
// stage. POSIX: pthread_setname_np, cut to the 15 bytes Linux allows. Windows: SetThreadDescription.
// A failure changes nothing else.
void set_os_thread_name(const char* name);

} // namespace olvane
