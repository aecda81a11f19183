/*
 * Starts a program with pipes as its standard input and output, reads its output line by line
 * against a deadline, and polls for its end. A pid_ or descriptor still at -1 tells the other
 * methods that there is nothing to act on. Once wait() has stored the status in exit_, kill()
 * sends no more signals, because the number of a reaped process may be given to another one.
 */
#include "tests/support/child_process.h"

#include <chrono>
#include <csignal>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace olvane::testing {

ChildProcess::ChildProcess(const QString& program, const QStringList& arguments)
{
    int to_child[2] = {-1, -1};
    int from_child[2] = {-1, -1};
    // The duplicates made by dup2 lose the close-on-exec flag, the originals keep it. Without it
    // the child would hold the write end of its own input and never see that input end.
    if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0)
        return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], STDOUT_FILENO);

    // Filled completely before pointers are taken, and kept until after the spawn, since argv
    // points into these byte arrays.
    std::vector<QByteArray> texts{program.toLocal8Bit()};
    for (const QString& argument : arguments)
        texts.push_back(argument.toLocal8Bit());
    std::vector<char*> argv;
    for (QByteArray& text : texts)
        argv.push_back(text.data());
    argv.push_back(nullptr);

    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0)
        pid_ = pid;
    // The child's ends are then closed here too; while this process held the write end of the
    // output, read_line() could not see it end.
    posix_spawn_file_actions_destroy(&actions);
    ::close(to_child[0]);
    ::close(from_child[1]);
    input_ = to_child[1];
    output_ = from_child[0];
}

ChildProcess::~ChildProcess()
{
    close_input();
    if (started() && !exit_) {
        kill();
        wait(5000);
    }
    if (output_ >= 0)
        ::close(output_);
}

std::optional<QByteArray> ChildProcess::read_line(int timeout_ms)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        const qsizetype end = buffer_.indexOf('\n');
        // One read may bring several lines: "a\nb\n" gives "a" now and leaves "b\n" for the next
        // call, which then needs no poll.
        if (end >= 0) {
            QByteArray line = buffer_.left(end);
            buffer_.remove(0, end + 1);
            return line;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        pollfd entry{output_, POLLIN, 0};
        if (output_ < 0 || left <= 0 || ::poll(&entry, 1, static_cast<int>(left)) != 1)
            return std::nullopt;
        char bytes[4096];
        const ssize_t got = ::read(output_, bytes, sizeof bytes);
        if (got <= 0)
            return std::nullopt;
        buffer_.append(bytes, got);
    }
}

void ChildProcess::close_input()
{
    if (input_ >= 0)
        ::close(input_);
    input_ = -1;
}

void ChildProcess::kill()
{
    if (started() && !exit_)
        ::kill(pid_, SIGKILL);
}

std::optional<ChildProcess::Exit> ChildProcess::wait(int timeout_ms)
{
    if (exit_ || !started())
        return exit_;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        int status = 0;
        // Checked before the deadline, so a time-out of 0 still notices a child that has already
        // ended.
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            Exit ended;
            ended.exited = WIFEXITED(status);
            // The code means something only after a normal exit: a child ended by SIGKILL gives
            // exited false, code -1 and signal 9.
            ended.code = ended.exited ? WEXITSTATUS(status) : -1;
            ended.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
            exit_ = ended;
            return exit_;
        }
        if (std::chrono::steady_clock::now() >= deadline)
            return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

} // namespace olvane::testing
