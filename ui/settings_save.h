#pragma once

#include "notify/notification_settings.h"

#include <QString>
#include <QStringList>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

class QEventLoop;

namespace olvane {

// What "Save Settings" writes once the form is in effect. Everything here may wait for another process (the
// password store, a history file held elsewhere), so it runs on a thread of its own.
struct SettingsSaveSteps
{
    QString settings_file;
    QString database_file;
    NotificationSettings settings;
    // Only what changes since the last save that did it: each costs a write to the history.
    bool create_acknowledgement_table = false;
    std::optional<bool> reopen_mark; // true: mark from the next call on; false: forget the mark
    // Where given, the entry is written (true) or removed (false) for this program.
    std::optional<bool> start_at_login;
    QString program_path;
};

struct SettingsSaveOutcome
{
    // The settings file with its protected password; when it failed, nothing after it was tried.
    std::optional<QString> file_failure;
    bool acknowledgement_table_done = false;
    bool reopen_mark_done = false;
    bool start_at_login_done = false;
    // One sentence for each step after the file that failed, in their order.
    QStringList later_failures;

    bool complete() const { return !file_failure && later_failures.isEmpty(); }
    // The text of the "Email Settings" box; empty when complete.
    QString failure_text() const;
};

// The steps in order on the calling thread: the file (the password protected first) and then the history
// and the start at log-in, each tried even when one before it failed.
SettingsSaveOutcome run_settings_save(const SettingsSaveSteps& steps);

// One save on its own thread, which the GUI thread follows without stopping its event loop.
class SettingsSaveJob
{
public:
    // run: the work, by default run_settings_save; tests hand in a stand-in.
    static std::shared_ptr<SettingsSaveJob>
    start(SettingsSaveSteps steps, std::function<SettingsSaveOutcome(const SettingsSaveSteps&)> run = {});

    // Runs an event loop (the pump, alerts and every window go on) until the save ends, or until the program
    // quits; true when the save ended.
    bool wait_in_event_loop();
    // Blocks at most wait_ms: for the close, which must not end the process under a save unawares.
    bool wait_for(int wait_ms);
    std::optional<SettingsSaveOutcome> outcome() const;

private:
    void finish(SettingsSaveOutcome outcome);

    mutable std::mutex mutex_;
    std::condition_variable ended_;
    std::optional<SettingsSaveOutcome> outcome_;
    // The loop to wake, while the GUI thread waits in one; set and cleared under the mutex.
    QEventLoop* waiting_loop_ = nullptr;
};

} // namespace olvane
