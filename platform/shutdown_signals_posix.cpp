/*
 * Keeps one process-wide pipe, written by the signal handler and read by the watcher, with both
 * ends non-blocking so that neither the handler nor the drain loop can stall.
 */
#include "platform/shutdown_signals.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace olvane {

namespace {

int g_signal_pipe[2] = {-1, -1};

extern "C" void on_shutdown_signal(int)
{
    // write() may change errno, which the interrupted code could be about to read.
    const int saved = errno;
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(g_signal_pipe[1], &byte, 1);
    errno = saved;
}

} // namespace

int watch_shutdown_signals()
{
    if (::pipe(g_signal_pipe) != 0)
        return -1;
    for (int fd : g_signal_pipe) {
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    // The handlers go in after the pipe exists, so they have a valid end to write to.
    struct sigaction action = {};
    action.sa_handler = on_shutdown_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
    return g_signal_pipe[0];
}

void drain_shutdown_signals(int read_end)
{
    char bytes[16];
    while (::read(read_end, bytes, sizeof bytes) > 0) {
    }
}

} // namespace olvane
