#pragma once

#include "ui/listener_state.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

class QWidget;

namespace olvane {

class Dialogs;
class SettingsHolder;

// Whether the system has been asked not to sleep while the program listens.
struct SleepLockState
{
    bool held = false;
    QString reason; // why not, when not held
};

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
    // The IPv4 addresses that host_name resolves to, empty when it does not; the system's resolver when not set.
    std::function<QStringList(const QString& host_name)> resolve_ipv4;
    // The IPv4 addresses of the machine's interfaces that are up; the system's when not set.
    std::function<QStringList()> interface_ipv4;
    // The state of the sleep lock; without it the summary has no line for it.
    std::function<SleepLockState()> sleep_lock;
    // Wall-clock milliseconds of the last data received (0: none); shown while the link is supervised.
    std::function<long long()> last_record_ms;
    // The alarm sound's line, empty while its option is off.
    std::function<QString()> alarm_sound;
    // As a console of the service: whether it runs, and since when; without it the summary has no line for it.
    std::function<QString()> service;
};

// The addresses for the "IPv4 address(es)" line: those host_name resolves to, or, when it resolves to
// loopback only (a Debian desk's "127.0.1.1 desk1"), the interfaces' other addresses, which the telephone
// system can reach. Each once, sorted as text.
QStringList reachable_ipv4(const DiagnosticsSource& source, const QString& host_name);

// 1234567 as "1,234,567", independent of the locale.
QString group_thousands(long long value);

// The fifteen lines of the installation summary, read at this moment, then the sleep lock, the alarm sound
// and the link's last record where the source gives them. Throws DatabaseError when the
// history cannot be read.
QString diagnostics_text(const DiagnosticsSource& source);

// Opens one diagnostics window owned by main_window and returns at once. When the history cannot be read,
// an error box titled "Diagnostics" says so instead.
void show_diagnostics(const DiagnosticsSource& source, Dialogs& dialogs, QWidget* main_window);

} // namespace olvane
