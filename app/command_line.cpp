/*
 * Decides from the arguments alone whether the program should start, before any QApplication
 * exists. The arguments are copied into a list and parsed against the program's two options and
 * the toolkit's own, which are accepted here but not acted on. argv is left as it was, so
 * QApplication can read it afterwards.
 */
#include "app/command_line.h"

#include "base/constants.h"

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QString>
#include <QStringList>

#include <cstdio>

namespace olvane {
namespace {

// Differs from the 1 that main() returns when the start itself fails.
constexpr int USAGE_ERROR_STATUS = 2;

// Printed as it stands, not generated by the parser, so a new option has to be described here as
// well.
const char* const HELP_TEXT =
    "Usage: olvane [options]\n"
    "Watch a telephone system for 911 emergency calls: receive its syslog records on UDP and TCP port 514,\n"
    "store every emergency call in the history, raise an alert window until it is acknowledged and, where\n"
    "enabled, send it by email. Everything else is set in the program's window.\n"
    "\n"
    "Options:\n"
    "  -h, --help     Show this help and exit.\n"
    "  -v, --version  Show the version and exit.\n"
    "\n"
    "Files: the history, settings and diagnostic log are kept in $LOCALAPPDATA/Morrowell/Olvane\n"
    "(without LOCALAPPDATA: ~/AppData/Local/Morrowell/Olvane).\n";

// The options Qt's GUI and widget classes read from the command line, so that a session manager's
// "-session" or a user's "-platform offscreen" keep working. Hidden from the help.
struct ToolkitOption
{
    const char* name;
    // Decides whether the next word belongs to the option. In "-style fusion" the word "fusion" is
    // the value; with false it would be a positional argument and end the program with a usage
    // error.
    bool takes_value;
};
// A toolkit option missing from this table is unknown to the parser and stops the program with
// status 2.
constexpr ToolkitOption TOOLKIT_OPTIONS[] = {
    {"platform", true},
    {"platformpluginpath", true},
    {"platformtheme", true},
    {"plugin", true},
    {"qwindowgeometry", true},
    {"qwindowicon", true},
    {"qwindowtitle", true},
    {"session", true},
    {"display", true},
    {"geometry", true},
    {"name", true},
    {"title", true},
    {"visual", true},
    {"style", true},
    {"stylesheet", true},
    {"qmljsdebugger", true},
    {"reverse", false},
    {"widgetcount", false},
    {"nograb", false},
    {"dograb", false},
    {"sync", false},
};

void print(std::FILE* stream, const QString& text)
{
    std::fputs(text.toLocal8Bit().constData(), stream);
    std::fflush(stream);
}

} // namespace

std::optional<int> handle_command_line(int argc, char** argv)
{
    if (argc <= 1)
        return std::nullopt;

    QStringList arguments;
    // The program's name goes in too, since parse() skips the first entry.
    for (int k = 0; k < argc; ++k)
        arguments.append(QString::fromLocal8Bit(argv[k]));

    QCommandLineParser parser;
    // Qt's own options are single-dash words ("-platform"), not bundles of letters.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")}, QStringLiteral("Show this help."));
    const QCommandLineOption version({QStringLiteral("v"), QStringLiteral("version")},
                                     QStringLiteral("Show the version."));
    parser.addOption(help);
    parser.addOption(version);
    for (const ToolkitOption& option : TOOLKIT_OPTIONS) {
        // An empty value name makes the option a plain flag.
        QCommandLineOption passed_on(QString::fromLatin1(option.name), QString(),
                                     option.takes_value ? QStringLiteral("value") : QString());
        passed_on.setFlags(QCommandLineOption::HiddenFromHelp);
        parser.addOption(passed_on);
    }

    QString error;
    // parse() only reports an error, whereas process() would print it and exit by itself.
    if (!parser.parse(arguments))
        error = parser.errorText();
    else if (!parser.positionalArguments().isEmpty())
        error = QStringLiteral("Unexpected argument '%1'.").arg(parser.positionalArguments().constFirst());
    if (!error.isEmpty()) {
        print(stderr, QStringLiteral("olvane: %1\nTry 'olvane --help' for more information.\n").arg(error));
        return USAGE_ERROR_STATUS;
    }
    // Errors come before help, and help before version: "--help extra" ends with status 2, "--help
    // --version" prints the help.
    if (parser.isSet(help)) {
        print(stdout, QString::fromUtf8(HELP_TEXT));
        return 0;
    }
    if (parser.isSet(version)) {
        print(stdout, QStringLiteral("Olvane %1\n").arg(QString::fromUtf8(APP_VERSION)));
        return 0;
    }
    return std::nullopt;
}

} // namespace olvane
