#pragma once

// SIGTERM and SIGINT close the program the way the window's close request does. The handler only writes
// a byte to a pipe; the GUI thread watches the pipe's read end and does the rest.

namespace olvane {

// Installs the handlers and returns the read end to watch; -1 where the system has no such signals
// (Windows closes the program through its window) or the pipe cannot be made.
int watch_shutdown_signals();

// Empties the pipe after the read end became readable.
void drain_shutdown_signals(int read_end);

} // namespace olvane
