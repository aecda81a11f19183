#pragma once

#include "base/message_queue.h"
#include "history/history_database.h"
#include "notify/notification_settings.h"
#include "tests/support/temp_folder.h"
#include "tests/ui/recording_dialogs.h"
#include "ui/app_services.h"

#include <memory>

namespace olvane::testing {

// A record that differs from the defaults only in its customer name.
inline NotificationSettings settings_named(const QString& customer_name)
{
    NotificationSettings settings;
    settings.customer_name = customer_name;
    return settings;
}

// What a page or window of the operator interface needs, over a fresh data folder with a real history
// file; every box is recorded instead of shown.
class PageServices
{
protected:
    PageServices()
    {
        services.paths = AppPaths::in_folder(folder.path());
        services.database = std::make_shared<HistoryDatabase>(services.paths.database_file);
        services.settings = std::make_shared<SettingsHolder>();
        services.messages = std::make_shared<MessageQueue>();
        services.dialogs = &dialogs;
    }

    TempFolder folder;
    RecordingDialogs dialogs;
    AppServices services;
};

} // namespace olvane::testing
