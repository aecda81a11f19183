#include "platform/native_message_box.h"

namespace olvane {

// No native boxes on these systems: the refused start and the fatal path stay silent, and a start failure
// is on standard error only.
void show_already_running_box() {}

void show_fatal_error_box(const std::string&) {}

void show_start_failure_box(const std::string&) {}

} // namespace olvane
