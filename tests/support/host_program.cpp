/*
 * Runs programs of the build machine: directly through QProcess, or in a Windows build through the
 * Z: drive with file names turned into Unix ones. There run_host_program() puts a shell in
 * between, which leaves the output and exit status in two files that are polled for. Either way
 * the result is a HostRun, whose exit_code counts only when the program ended normally in time.
 */
#include "tests/support/host_program.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>

#ifdef _WIN32
#include <windows.h>
#endif

namespace olvane::testing {

bool running_under_wine()
{
#ifdef _WIN32
    // Wine's ntdll exports this name and Windows' own does not.
    return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
#else
    return false;
#endif
}

QString host_file_name(const QString& argument)
{
#ifdef _WIN32
    // Anchored at the start: "C:\x" and "C:/x" are converted, while "-c", "/bin/sh" and a path
    // inside "--file=C:\x" pass unchanged.
    static const QRegularExpression drive(QStringLiteral("^[A-Za-z]:[\\\\/]"));
    if (!drive.match(argument).hasMatch())
        return argument;
    // Wine's own export: absent on Windows itself, where the argument stays as it is.
    using ToUnix = char*(__cdecl*)(const wchar_t*);
    static const auto to_unix = reinterpret_cast<ToUnix>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
    if (to_unix == nullptr)
        return argument;
    const std::wstring wide = argument.toStdWString();
    char* converted = to_unix(wide.c_str());
    if (converted == nullptr)
        return argument;
    const QString result = QString::fromUtf8(converted);
    // The name was allocated on the process heap by Wine and is ours to free, once it has been
    // copied into the result.
    HeapFree(GetProcessHeap(), 0, converted);
    return result;
#else
    return argument;
#endif
}

void start_host_program(QProcess& process, const QString& program, const QStringList& arguments)
{
#ifdef _WIN32
    QStringList unix_arguments;
    for (const QString& argument : arguments)
        unix_arguments << host_file_name(argument);
    process.start(QStringLiteral("Z:") + QString(program).replace(QLatin1Char('/'), QLatin1Char('\\')), unix_arguments);
#else
    process.start(program, arguments);
#endif
}

HostRun run_host_program(const QString& program, const QStringList& arguments, int timeout_ms)
{
    HostRun run;
#ifdef _WIN32
    // A shell writes the output and, once the program has ended, its exit status into files, which are
    // awaited here: the process itself cannot be.
    QTemporaryDir folder;
    const QString output = folder.filePath(QStringLiteral("output"));
    const QString status = folder.filePath(QStringLiteral("status"));
    QProcess shell;
    // "sh" fills $0, and the two files are $1 and $2. After the shift, "$@" is the program with
    // its arguments, each still one word even with spaces in it. The status is written under
    // another name and then renamed, so the file never exists half written; the loop below takes
    // its existence for the end.
    start_host_program(shell, QStringLiteral("/bin/sh"),
                       QStringList{QStringLiteral("-c"),
                                   QStringLiteral("out=$1 status=$2; shift 2; \"$@\" >\"$out\" 2>&1; "
                                                  "echo $? >\"$status.part\" && mv \"$status.part\" \"$status\""),
                                   QStringLiteral("sh"), output, status, program} +
                           arguments);
    if (!shell.waitForStarted(10'000)) {
        run.error = shell.errorString();
        return run;
    }
    // Counted from here, so the wait for the shell to start comes on top of timeout_ms.
    const QDeadlineTimer deadline(timeout_ms);
    while (!QFile::exists(status) && !deadline.hasExpired())
        QThread::msleep(20);
    QFile status_file(status);
    if (!status_file.open(QIODevice::ReadOnly)) {
        run.error = QStringLiteral("no exit status within %1 ms").arg(timeout_ms);
        return run;
    }
    run.finished = true;
    run.exit_code = status_file.readAll().trimmed().toInt();
    QFile output_file(output);
    if (output_file.open(QIODevice::ReadOnly))
        run.output = output_file.readAll();
#else
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    // Also false when the program could not be started. After a time-out the output so far is
    // still returned, and QProcess kills the program when it is destroyed.
    run.finished = process.waitForFinished(timeout_ms);
    run.output = process.readAll();
    // A crash counts as finished, but keeps exit_code at -1 and sets the error.
    if (run.finished && process.exitStatus() == QProcess::NormalExit)
        run.exit_code = process.exitCode();
    else
        run.error = process.errorString();
#endif
    return run;
}

} // namespace olvane::testing
