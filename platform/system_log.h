#pragma once

// The system's own log beside the program's diagnostic log, for monitoring that watches the system and never
// a user's profile: the systemd journal (SYSLOG_IDENTIFIER and PRIORITY) off Windows, the Application log
// under an event source of its own on Windows. Standard library and OS only. Writing never waits for the
// log's reader and never fails the caller: a record the system will not take is dropped and counted.

#include <cstdint>
#include <string>

namespace olvane::platform {

enum class SystemLogLevel
{
    info,
    warning,
    error
};

// The name the records are written under (the journal's SYSLOG_IDENTIFIER, the Windows event source). Call
// once, before the first record; without it nothing is written.
void open_system_log(const char* identifier);
// One record: message is UTF-8, and may span lines.
void write_system_log(SystemLogLevel level, const std::string& message);
// Records the system refused since the log was opened.
std::uint64_t system_log_refused();

} // namespace olvane::platform
