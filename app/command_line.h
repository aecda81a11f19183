#pragma once

#include <optional>

namespace olvane {

// The program's few options, read before anything else happens: --help and --version print and end the
// program before the data folder, the log or the ports are touched. The toolkit's own options (-platform,
// -session, -style and the like) pass through to it unchanged.
// Returns the exit status when the program must end now, nothing when it should start.
std::optional<int> handle_command_line(int argc, char** argv);

} // namespace olvane
