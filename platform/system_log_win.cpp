#include "platform/system_log.h"
#include "platform/windows_text.h"

#include "platform/windows_api.h"

#include <atomic>
#include <string>

namespace olvane::platform {
namespace {

// Opened once before the first record and never closed: records may come from detached threads at exit.
std::atomic<HANDLE> event_source{nullptr};
std::atomic<std::uint64_t> refused{0};

// ReportEventW takes at most 31,839 characters in one string.
constexpr std::size_t MAX_EVENT_CHARACTERS = 31000;

// The installer registers the source with EventCreate.exe's message table, whose messages 1 to 1000 are
// the record's own text ("%1"), so the Event Viewer shows the text without a message file of ours.
WORD event_type_of(SystemLogLevel level, DWORD& event_id)
{
    switch (level) {
    case SystemLogLevel::error:
        event_id = 3;
        return EVENTLOG_ERROR_TYPE;
    case SystemLogLevel::warning:
        event_id = 2;
        return EVENTLOG_WARNING_TYPE;
    case SystemLogLevel::info:
        break;
    }
    event_id = 1;
    return EVENTLOG_INFORMATION_TYPE;
}

} // namespace

void open_system_log(const char* identifier)
{
    if (event_source.load() != nullptr || identifier == nullptr)
        return;
    // A source the installer did not register still writes; the Event Viewer then shows the text under a
    // note that the description is missing.
    const HANDLE source = RegisterEventSourceW(nullptr, windows::widen(identifier).c_str());
    if (source == nullptr) {
        refused.fetch_add(1);
        return;
    }
    HANDLE expected = nullptr;
    if (!event_source.compare_exchange_strong(expected, source))
        DeregisterEventSource(source);
}

void write_system_log(SystemLogLevel level, const std::string& message)
{
    const HANDLE source = event_source.load();
    if (source == nullptr)
        return;
    std::wstring text = windows::widen(message);
    if (text.size() > MAX_EVENT_CHARACTERS) {
        text.resize(MAX_EVENT_CHARACTERS);
        text += L" [...]";
    }
    const wchar_t* strings[] = {text.c_str()};
    DWORD event_id = 0;
    const WORD type = event_type_of(level, event_id);
    if (!ReportEventW(source, type, 0, event_id, nullptr, 1, 0, strings, nullptr))
        refused.fetch_add(1);
}

std::uint64_t system_log_refused()
{
    return refused.load();
}

} // namespace olvane::platform
