#include "platform/native_message_box.h"

namespace olvane {

// No native boxes on these systems: the refused start and the fatal path stay silent.
void show_already_running_box() {}

void show_fatal_error_box(const std::string&) {}

} // namespace olvane
