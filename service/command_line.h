#pragma once

#include <QString>

#include <cstdint>
#include <optional>

namespace olvane {

// What olvaned's command line chooses.
struct ServiceCommandLine
{
    QString data_folder;
    QString console_socket;
    std::uint16_t port = 514;
    QString operators_group;
    // Started by the service control manager (Windows).
    bool service = false;
};

// The parsed command line, or the exit status once --help, --version or a usage error has been answered.
struct ServiceCommandLineOutcome
{
    std::optional<ServiceCommandLine> run;
    int status = 0;
};

ServiceCommandLineOutcome parse_service_command_line(int argc, char** argv);

} // namespace olvane
