#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <optional>

#include <sys/types.h>

namespace olvane::testing {

// A child process with pipes to its standard input and output, started with posix_spawn: QProcess
// starts children in a way ThreadSanitizer cannot follow. Killed and reaped when the object goes.
class ChildProcess
{
public:
    ChildProcess(const QString& program, const QStringList& arguments);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool started() const { return pid_ > 0; }
    // The next line of standard output without its line end; nothing at its end or after the time-out.
    std::optional<QByteArray> read_line(int timeout_ms);
    void close_input();
    // SIGKILL.
    void kill();

    struct Exit
    {
        bool exited = false; // ended by itself, with `code`
        int code = -1;
        int signal = 0; // the signal that ended it otherwise
    };
    // Nothing when it is still running after the time-out.
    std::optional<Exit> wait(int timeout_ms);

private:
    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
    QByteArray buffer_;
    std::optional<Exit> exit_;
};

} // namespace olvane::testing
