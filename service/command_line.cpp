/*
 * Turns olvaned's arguments into the settings of a run, or into the exit status the process ends
 * with. The arguments are decoded from the local 8-bit encoding and given to Qt's parser; then the
 * first thing that ends the run wins: a parse error, a stray argument, --help, --version. Only
 * after these are the defaults filled in and the port and the data folder checked. The answers are
 * printed here, so main just returns the status when no settings come back.
 */
#include "service/command_line.h"

#include "base/constants.h"

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QDir>
#include <QStringList>

#include <cstdio>

namespace olvane {
namespace {

constexpr int USAGE_ERROR_STATUS = 2;

#ifdef _WIN32
QString default_data_folder()
{
    QString base = qEnvironmentVariable("ProgramData");
    // An unset and an empty variable both come back empty; without this the folder would become
    // relative to the working directory.
    if (base.isEmpty())
        base = QStringLiteral("C:/ProgramData");
    return QDir::toNativeSeparators(QDir(base).filePath(QStringLiteral("Olvane")));
}
const char* const DEFAULT_SOCKET = "Olvane.Console";
const char* const DEFAULT_GROUP = "Olvane Operators";
const char* const SERVICE_OPTION_HELP = "  --service               Started by the service control manager.\n";
#else
QString default_data_folder()
{
    return QStringLiteral("/var/lib/olvaned");
}
const char* const DEFAULT_SOCKET = "/run/olvaned/console.socket";
const char* const DEFAULT_GROUP = "olvane-operators";
const char* const SERVICE_OPTION_HELP = "";
#endif

QString help_text()
{
    // One arg call fills in all four values and does not search the inserted texts for markers, so
    // a folder with %2 in its name stays as it is.
    return QString::fromUtf8(
               "Usage: olvaned [options]\n"
               "The Olvane service: receive the telephone system's syslog records on UDP and TCP port 514 with\n"
               "nobody signed in, store every emergency call in the history and, where enabled, send it by email.\n"
               "The desktop program of every operator attaches to it as a console.\n"
               "\n"
               "Options:\n"
               "  --data-folder DIR       The settings, history, journal and log (default: %1).\n"
               "  --console-socket PATH   The consoles' channel (default: %2).\n"
               "  --port N                The UDP and TCP port (default: 514; 0: a free port, written to\n"
               "                          DIR/ports as \"udp=N tcp=N\").\n"
               "  --operators-group NAME  The local group whose members may attach a console (default: %3).\n"
               "%4"
               "  -h, --help              Show this help and exit.\n"
               "  -v, --version           Show the version and exit.\n"
               "\n"
               "The SMTP password is kept in DIR/smtp-password (mode 0600, the service's user), or given as the\n"
               "systemd credential smtp-password.\n")
        .arg(default_data_folder(), QString::fromLatin1(DEFAULT_SOCKET), QString::fromLatin1(DEFAULT_GROUP),
             QString::fromLatin1(SERVICE_OPTION_HELP));
}

void print(std::FILE* stream, const QString& text)
{
    std::fputs(text.toLocal8Bit().constData(), stream);
    std::fflush(stream);
}

ServiceCommandLineOutcome usage_error(const QString& error)
{
    print(stderr, QStringLiteral("olvaned: %1\nTry 'olvaned --help' for more information.\n").arg(error));
    return {std::nullopt, USAGE_ERROR_STATUS};
}

} // namespace

ServiceCommandLineOutcome parse_service_command_line(int argc, char** argv)
{
    QStringList arguments;
    for (int k = 0; k < argc; ++k)
        arguments.append(QString::fromLocal8Bit(argv[k]));

    QCommandLineParser parser;
    // Plain options instead of the parser's built-in help and version: parse only notes them, and
    // the answers are given below. A value name such as DIR is what makes an option take a value.
    const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")}, QStringLiteral("Show this help."));
    const QCommandLineOption version({QStringLiteral("v"), QStringLiteral("version")},
                                     QStringLiteral("Show the version."));
    const QCommandLineOption data_folder(QStringLiteral("data-folder"), QString(), QStringLiteral("DIR"));
    const QCommandLineOption console_socket(QStringLiteral("console-socket"), QString(), QStringLiteral("PATH"));
    const QCommandLineOption port(QStringLiteral("port"), QString(), QStringLiteral("N"));
    const QCommandLineOption operators_group(QStringLiteral("operators-group"), QString(), QStringLiteral("NAME"));
    const QCommandLineOption service(QStringLiteral("service"), QString());
    parser.addOptions({help, version, data_folder, console_socket, port, operators_group, service});

    // Checked before --help, so --help beside an unknown option ends as a usage error with status
    // 2.
    if (!parser.parse(arguments))
        return usage_error(parser.errorText());
    if (!parser.positionalArguments().isEmpty())
        return usage_error(QStringLiteral("Unexpected argument '%1'.").arg(parser.positionalArguments().constFirst()));
    if (parser.isSet(help)) {
        print(stdout, help_text());
        return {std::nullopt, 0};
    }
    if (parser.isSet(version)) {
        print(stdout, QStringLiteral("olvaned %1\n").arg(QString::fromUtf8(APP_VERSION)));
        return {std::nullopt, 0};
    }
    ServiceCommandLine line;
    line.data_folder = parser.isSet(data_folder) ? parser.value(data_folder) : default_data_folder();
    // An empty path given on purpose is kept: the service then opens no console channel.
    line.console_socket =
        parser.isSet(console_socket) ? parser.value(console_socket) : QString::fromLatin1(DEFAULT_SOCKET);
    line.operators_group =
        parser.isSet(operators_group) ? parser.value(operators_group) : QString::fromLatin1(DEFAULT_GROUP);
    if (parser.isSet(port)) {
        bool ok = false;
        const uint value = parser.value(port).toUInt(&ok);
        // toUInt refuses an empty text, letters and a minus sign; the range check catches 70000,
        // which the cast below would turn into 4464.
        if (!ok || value > 65535)
            return usage_error(
                QStringLiteral("The port must be a number from 0 to 65535: '%1'.").arg(parser.value(port)));
        line.port = static_cast<std::uint16_t>(value);
    }
    // Reached when --data-folder is given an empty text, which QDir would take for the working
    // directory.
    if (line.data_folder.isEmpty())
        return usage_error(QStringLiteral("The data folder must not be empty."));
    // A relative folder is resolved against the working directory of the start, and /srv/a/../b
    // becomes /srv/b; main builds the lock and the ports file from this text.
    line.data_folder = QDir::toNativeSeparators(QDir::cleanPath(QDir(line.data_folder).absolutePath()));
    line.service = parser.isSet(service);
    return {line, 0};
}

} // namespace olvane
