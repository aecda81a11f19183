#pragma once

#include <string>

namespace olvane::testing {

// Threads of this process with this OS-level name (Linux: read from /proc).
int threads_named(const std::string& name);

} // namespace olvane::testing
