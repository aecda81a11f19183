#pragma once

#include <functional>

namespace olvane {

// Starts a detached thread that never keeps the process alive and is never joined. Whatever the body
// uses must be owned by the body (shared pointers), since the thread may outlive its starter. An exception
// that escapes the body is logged as an ERROR record and ends that thread only.
// The target name is also the thread's name for the operating system (a string literal: it is kept).
void start_background_thread(const char* target_name, std::function<void()> body);

// Names a thread started elsewhere (by a platform service) the way the program's own threads are named, for
// the log and the operating system; once per thread.
void name_this_thread(const char* target_name);

// Runs `body` on the calling thread, logging an exception that escapes it as that same ERROR record.
void run_logging_failure(const std::function<void()>& body);

} // namespace olvane
