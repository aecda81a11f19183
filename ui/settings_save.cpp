/*
 * Carries out one settings save away from the GUI thread. run_settings_save() writes the settings
 * file first and stops if that fails; the history and log-in steps after it are tried
 * independently of one another. SettingsSaveJob::start() runs this on a background thread, whose
 * closure shares ownership of the job, and finish() stores the outcome. The GUI thread waits
 * through wait_in_event_loop() or wait_for(), and mutex_ guards both the outcome and the pointer
 * to the waiting loop.
 */
#include "ui/settings_save.h"

#include "base/background_thread.h"
#include "base/failure.h"
#include "history/alert_acknowledgements.h"
#include "history/unacknowledged_calls.h"
#include "notify/settings_store.h"
#include "platform/autostart.h"

#include <QEventLoop>
#include <QMetaObject>

#include <chrono>
#include <exception>

namespace olvane {

namespace {

// The text of whatever the step threw; nothing when it worked.
std::optional<QString> failure_of(const std::function<void()>& step)
{
    try {
        step();
    } catch (const Failure& error) {
        return error.text();
    } catch (const std::exception& error) {
        return QString::fromUtf8(error.what());
    }
    return std::nullopt;
}

} // namespace

QString SettingsSaveOutcome::failure_text() const
{
    if (file_failure)
        return *file_failure;
    return later_failures.join(QStringLiteral("\n\n"));
}

SettingsSaveOutcome run_settings_save(const SettingsSaveSteps& steps)
{
    SettingsSaveOutcome outcome;
    outcome.file_failure = failure_of([&] { write_settings_file(steps.settings_file, steps.settings); });
    // The done flags are still false on this return, so a caller that tracks finished steps asks
    // for them again at its next save.
    if (outcome.file_failure)
        return outcome;

    if (steps.create_acknowledgement_table) {
        const std::optional<QString> failure = failure_of(
            [&] { create_acknowledgement_table(steps.database_file, steps.settings.alerting.record_ack_details); });
        outcome.acknowledgement_table_done = !failure;
        if (failure)
            outcome.later_failures.append(
                QStringLiteral("Settings were saved, but the acknowledgement table could not be created in the "
                               "history file: %1\n\nSave the settings again to retry.")
                    .arg(*failure));
    }
    // Only calls from the moment it is turned on are known to have their acknowledgements recorded.
    if (steps.reopen_mark) {
        const bool on = *steps.reopen_mark;
        const std::optional<QString> failure = failure_of([&] {
            if (on)
                mark_reopen_start(steps.database_file, true);
            else
                clear_reopen_start(steps.database_file);
        });
        outcome.reopen_mark_done = !failure;
        if (failure)
            outcome.later_failures.append(
                on ? QStringLiteral("Settings were saved, but the history file could not be marked where reopening "
                                    "starts, so the calls of this run are not reopened after a restart: %1\n\nSave "
                                    "the settings again to retry.")
                         .arg(*failure)
                   : QStringLiteral("Settings were saved, but the history file still holds the mark where reopening "
                                    "starts: %1\n\nSave the settings again to retry.")
                         .arg(*failure));
    }
    if (steps.start_at_login) {
        std::string error;
        // Unlike the steps above, this one reports a failure by its return value and fills in
        // error, so it does not go through failure_of().
        outcome.start_at_login_done =
            platform::set_start_at_login(*steps.start_at_login, steps.program_path.toStdString(), error);
        if (!outcome.start_at_login_done)
            outcome.later_failures.append(
                QStringLiteral("Settings were saved, but the start at log-in could not be changed: %1")
                    .arg(QString::fromStdString(error)));
    }
    return outcome;
}

std::shared_ptr<SettingsSaveJob>
SettingsSaveJob::start(SettingsSaveSteps steps, std::function<SettingsSaveOutcome(const SettingsSaveSteps&)> run)
{
    auto job = std::make_shared<SettingsSaveJob>();
    if (!run)
        run = run_settings_save;
    start_background_thread("save_settings", [job, steps = std::move(steps), run = std::move(run)] {
        // Whatever happens, the GUI hears of the end: it keeps the Save button off until then.
        SettingsSaveOutcome outcome;
        // A throw leaves outcome at its defaults, so the text goes in as file_failure; without it
        // complete() would be true for a run that did not finish.
        if (const std::optional<QString> failure = failure_of([&] { outcome = run(steps); }))
            outcome.file_failure = *failure;
        job->finish(std::move(outcome));
    });
    return job;
}

void SettingsSaveJob::finish(SettingsSaveOutcome outcome)
{
    std::lock_guard lock(mutex_);
    outcome_ = std::move(outcome);
    // Queued, because quit() has no effect on a loop whose exec() has not begun: the job may end
    // after wait_in_event_loop() releases the mutex but before exec(), and the queued call is then
    // delivered once the loop runs. Holding the mutex keeps the loop from being destroyed
    // meanwhile.
    if (waiting_loop_ != nullptr)
        QMetaObject::invokeMethod(
            waiting_loop_, [loop = waiting_loop_] { loop->quit(); }, Qt::QueuedConnection);
    ended_.notify_all();
}

bool SettingsSaveJob::wait_in_event_loop()
{
    QEventLoop loop;
    {
        std::lock_guard lock(mutex_);
        // A job that ended earlier found no loop to wake, so nothing from it would end a wait
        // begun now.
        if (outcome_)
            return true;
        waiting_loop_ = &loop;
    }
    loop.exec();
    std::lock_guard lock(mutex_);
    // Cleared while loop still exists, so finish() cannot reach a destroyed local.
    waiting_loop_ = nullptr;
    return outcome_.has_value();
}

bool SettingsSaveJob::wait_for(int wait_ms)
{
    std::unique_lock lock(mutex_);
    // The predicate is tested before any waiting, so a job that has already ended gives true at
    // once, even with wait_ms 0.
    return ended_.wait_for(lock, std::chrono::milliseconds(wait_ms), [this] { return outcome_.has_value(); });
}

std::optional<SettingsSaveOutcome> SettingsSaveJob::outcome() const
{
    std::lock_guard lock(mutex_);
    return outcome_;
}

} // namespace olvane
