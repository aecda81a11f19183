#pragma once

// How a line of a text file the program writes ends on this system (the settings file and the log).

namespace olvane {

#ifdef _WIN32
inline constexpr char LINE_END[] = "\r\n";
#else
inline constexpr char LINE_END[] = "\n";
#endif

} // namespace olvane
