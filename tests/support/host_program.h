#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>

namespace olvane::testing {

// Programs of the build machine, named by their absolute Unix paths (Debian's python3, openssl). The
// Windows suites run under Wine, which starts a Linux program through the drive it maps to / and passes
// the arguments as they stand: every argument that is a Windows file name is then given as the Unix one.
// Wine hands back no handle of such a process, so it can be neither waited for nor killed from here.

// Starts the program and returns at once.
void start_host_program(QProcess& process, const QString& program, const QStringList& arguments);

struct HostRun
{
    bool finished = false; // within the time-out
    int exit_code = -1;
    QByteArray output; // standard output and error together
    QString error;     // why it did not finish
};
// Runs the program to its end.
HostRun run_host_program(const QString& program, const QStringList& arguments, int timeout_ms);

// Whether this is a Windows program running under Wine.
bool running_under_wine();

// The Unix file name of a Windows one under Wine; elsewhere, and for other text, the argument itself.
QString host_file_name(const QString& argument);

} // namespace olvane::testing
