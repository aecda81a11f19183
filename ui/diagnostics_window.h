#pragma once

#include "ui/listener_state.h"

#include <QString>

#include <functional>
#include <memory>

class QWidget;

namespace olvane {

class Dialogs;
class SettingsHolder;

// What the diagnostics window reads, each time it opens; it changes nothing.
struct DiagnosticsSource
{
    std::function<ListenerStates()> listener_states;
    std::function<long long()> discarded_messages;
    // The number of stored events. Throws DatabaseError when the history cannot be read.
    std::function<long long()> saved_events;
    std::shared_ptr<const SettingsHolder> settings;
    QString data_folder;
    QString log_file;
};

// 1234567 as "1,234,567", independent of the locale.
QString group_thousands(long long value);

// The fifteen lines of the installation summary, read at this moment. Throws DatabaseError when the
// history cannot be read.
QString diagnostics_text(const DiagnosticsSource& source);

// Opens one diagnostics window owned by main_window and returns at once. When the history cannot be read,
// an error box titled "Diagnostics" says so instead.
void show_diagnostics(const DiagnosticsSource& source, Dialogs& dialogs, QWidget* main_window);

} // namespace olvane
