#pragma once

#include "base/message_queue.h"
#include "base/paths.h"
#include "history/history_database.h"
#include "notify/email_jobs.h"
#include "notify/notification_settings.h"
#include "tests/support/temp_folder.h"
#include "tests/ui/recording_dialogs.h"
#include "ui/diagnostics_window.h"
#include "ui/listener_state.h"

#include <functional>
#include <memory>

namespace olvane::testing {

// A record that differs from the defaults only in its customer name.
inline NotificationSettings settings_named(const QString& customer_name)
{
    NotificationSettings settings;
    settings.customer_name = customer_name;
    return settings;
}

// The parts of the program a page or window is built from, each handed to it as it needs them.
struct PageParts
{
    AppPaths paths;
    std::shared_ptr<HistoryDatabase> database;
    std::shared_ptr<SettingsHolder> settings;
    std::shared_ptr<MessageQueue> messages;
    std::shared_ptr<EmailJobs> email;
    std::function<ListenerStates()> listener_states;
    std::function<long long()> discarded_messages;

    // What the diagnostics window reads of these parts.
    DiagnosticsSource diagnostics() const
    {
        DiagnosticsSource source;
        source.listener_states = listener_states;
        source.discarded_messages = discarded_messages;
        source.saved_events = [database = database] { return database->count(); };
        source.settings = settings;
        source.data_folder = paths.app_data_dir;
        source.log_file = paths.log_file;
        return source;
    }
};

// The parts of the operator interface over a fresh data folder with a real history file; every box is
// recorded instead of shown.
class PageServices
{
protected:
    PageServices()
    {
        services.paths = AppPaths::in_folder(folder.path());
        services.database = std::make_shared<HistoryDatabase>(services.paths.database_file);
        services.settings = std::make_shared<SettingsHolder>();
        services.messages = std::make_shared<MessageQueue>();
    }

    TempFolder folder;
    RecordingDialogs dialogs;
    PageParts services;
};

} // namespace olvane::testing
