#include "platform/system_log.h"

#include <systemd/sd-journal.h>

#include <atomic>
#include <string>

namespace olvane::platform {
namespace {

// Set once before the first record and never freed: records may come from detached threads at exit.
std::atomic<const std::string*> opened_identifier{nullptr};
std::atomic<std::uint64_t> refused{0};

int priority_of(SystemLogLevel level)
{
    switch (level) {
    case SystemLogLevel::error:
        return 3; // LOG_ERR
    case SystemLogLevel::warning:
        return 4; // LOG_WARNING
    case SystemLogLevel::info:
        break;
    }
    return 6; // LOG_INFO
}

} // namespace

void open_system_log(const char* identifier)
{
    if (opened_identifier.load() != nullptr || identifier == nullptr)
        return;
    opened_identifier.store(new std::string(identifier));
}

void write_system_log(SystemLogLevel level, const std::string& message)
{
    const std::string* identifier = opened_identifier.load();
    if (identifier == nullptr)
        return;
    // Fields are given as printf formats: the message goes through "%s", never as a format of its own.
    const int result = sd_journal_send("MESSAGE=%s", message.c_str(), "PRIORITY=%i", priority_of(level),
                                       "SYSLOG_IDENTIFIER=%s", identifier->c_str(), nullptr);
    if (result < 0)
        refused.fetch_add(1);
}

std::uint64_t system_log_refused()
{
    return refused.load();
}

} // namespace olvane::platform
