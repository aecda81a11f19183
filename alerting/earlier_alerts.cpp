/*
 * Finds calls that earlier runs left unacknowledged and hands them to the screen to be shown
 * again. start notes the newest stored id, and a timer then drives poll through at most two
 * rounds: one for the stored range plus the replayed ids known by then, and one for ids from a
 * journal that finished late. begin_round reads the history on a background thread into a shared
 * Round, and show_round presents the result on a later poll. start must run before this run stores
 * anything, or its own calls would fall inside the range. done is emitted once, on success or
 * failure.
 */
#include "alerting/earlier_alerts.h"

#include "base/background_thread.h"
#include "base/diagnostic_log.h"
#include "history/history_database.h"
#include "history/unacknowledged_calls.h"
#include "intake/event_store.h"
#include "intake/full_test.h"

#include <exception>
#include <mutex>
#include <utility>

namespace olvane {

// Carries one reading from the background thread to poll. Both sides hold it by shared_ptr, so
// whichever finishes last frees it.
struct EarlierAlerts::Round
{
    std::mutex mutex;
    // Set under the mutex together with the results, so a poll that sees it true also sees the
    // others complete.
    bool ready = false;
    UnacknowledgedCalls calls;
    QString error;
    bool first_run = false;
};

// The lambda owns a share of the store, which therefore lives as long as the hooks do.
EarlierAlertsHooks reopening_from(std::shared_ptr<EventStore> store)
{
    EarlierAlertsHooks hooks;
    hooks.take_replayed = [store = std::move(store)](std::vector<qint64>& ids) {
        return store->take_replayed_ids(ids);
    };
    return hooks;
}

EarlierAlerts::EarlierAlerts(Screen& screen, QString database_file, EarlierAlertsHooks hooks, QObject* parent)
    : QObject(parent), screen_(screen), database_file_(std::move(database_file)), hooks_(std::move(hooks))
{
    if (!hooks_.now)
        hooks_.now = [] { return QDateTime::currentDateTime(); };
    // The default reports the journal as already read with no ids, so the first round begins at
    // the first poll.
    if (!hooks_.take_replayed)
        hooks_.take_replayed = [](std::vector<qint64>&) { return true; };
    poll_timer_.setInterval(hooks_.poll_ms);
    connect(&poll_timer_, &QTimer::timeout, this, &EarlierAlerts::poll);
}

// A reading still running owns its round and ends on its own.
EarlierAlerts::~EarlierAlerts() = default;

// Words the note for the operator. 1 and 0 give the singular sentence alone; 50 and 3 give "53
// emergency calls", then "the newest 50 are shown again, the other 3 are in History".
QString EarlierAlerts::count_text(qint64 shown, qint64 not_shown)
{
    const qint64 total = shown + not_shown;
    QString text = total == 1
                       ? QStringLiteral("1 emergency call from an earlier run is not acknowledged")
                       : QStringLiteral("%1 emergency calls from an earlier run are not acknowledged").arg(total);
    if (not_shown > 0)
        text += QStringLiteral("; the newest %1 %2 shown again, the other %3 %4 in History")
                    .arg(shown)
                    .arg(shown == 1 ? QStringLiteral("is") : QStringLiteral("are"))
                    .arg(not_shown)
                    .arg(not_shown == 1 ? QStringLiteral("is") : QStringLiteral("are"));
    return text;
}

// Runs once; later calls do nothing. If the newest id cannot be read there is no range to search,
// so the operator is told and the work finishes without polling.
void EarlierAlerts::start()
{
    if (started_)
        return;
    started_ = true;
    try {
        // One short read of the primary key, before anything of this run is stored.
        last_id_ = newest_event_id(database_file_);
    } catch (const DatabaseError& error) {
        DiagnosticLog::instance().error(QStringLiteral("Alerts from an earlier run could not be reopened"),
                                        error.text());
        screen_.reopen_alerts({}, {},
                              QStringLiteral("Alerts from an earlier run could not be reopened: %1\nLook in History "
                                             "for calls that are not acknowledged.")
                                  .arg(error.text()));
        finish();
        return;
    }
    poll_timer_.start();
}

// Takes one step per timer tick and never waits for the reading: first the result of a round under
// way, then the first round, then a second one if the journal was late.
void EarlierAlerts::poll()
{
    if (round_) {
        bool ready = false;
        {
            // Held just long enough to read the flag. After ready is set the reader writes nothing
            // more, so show_round can use the round without the lock.
            std::lock_guard lock(round_->mutex);
            ready = round_->ready;
        }
        if (!ready)
            return;
        // Moving it out leaves round_ null, so control goes on to the next step below within this
        // same poll.
        const std::shared_ptr<Round> round = std::move(round_);
        show_round(*round);
    }
    if (!first_round_begun_) {
        journal_read_ = hooks_.take_replayed(replayed_);
        // Counts timer intervals rather than measuring time: with poll_ms 200 and journal_wait_ms
        // 1000, the first round begins at the fifth poll even if the journal is not read.
        waited_ms_ += hooks_.poll_ms;
        // The calls stored before this run are not held back for long by a journal that takes its time.
        if (journal_read_ || waited_ms_ >= hooks_.journal_wait_ms) {
            first_round_begun_ = true;
            // The exchange empties replayed_, so the test for a second round below sees only ids
            // taken after this point.
            begin_round(std::exchange(replayed_, {}), true);
        }
        return;
    }
    // Nothing from before the mark is shown again, so there is no reason to go on waiting for the
    // journal.
    if (first_run_) {
        finish();
        return;
    }
    if (!journal_read_)
        journal_read_ = hooks_.take_replayed(replayed_);
    if (!journal_read_)
        return;
    // Also the normal end: when the journal was read before the first round, or the second round
    // has been shown, replayed_ is empty here.
    if (replayed_.empty())
        finish();
    else
        begin_round(std::exchange(replayed_, {}), false);
}

// Reads one batch of calls. with_range is true for the first round only; the second asks for the
// late journal's ids, as the stored range has been searched already.
void EarlierAlerts::begin_round(std::vector<qint64> replayed, bool with_range)
{
    auto round = std::make_shared<Round>();
    // Stored before the reading starts, so poll finds the round even when the reading runs on this
    // thread.
    round_ = round;
    UnacknowledgedQuery query;
    query.last_id = with_range ? last_id_ : 0;
    query.other_ids = std::move(replayed);
    query.since = hooks_.now().addSecs(-LOOKBACK_SECONDS);
    query.limit = hooks_.max_reopened;
    // Captures copies and a share of the round but not this object, so it can finish after the
    // object is gone. It is mutable because query.first_id is filled in during the reading.
    auto read = [round, file = database_file_, query, with_range, last_id = last_id_]() mutable {
        UnacknowledgedCalls calls;
        QString error;
        bool first_run = false;
        try {
            if (const std::optional<qint64> first = fetch_reopen_start(file)) {
                query.first_id = *first;
                calls = fetch_unacknowledged_calls(file, query);
            } else {
                // Before the mark an acknowledgement may have left no record: nothing earlier is shown again.
                first_run = true;
                // The mark lies just past the newest id from before this run: with last_id 120 it
                // is 121, so later starts look at calls from this run onward.
                if (with_range)
                    mark_reopen_start(file, false, last_id + 1);
            }
        } catch (const DatabaseError& failure) {
            error = failure.text();
        } catch (const std::exception& failure) {
            error = QString::fromUtf8(failure.what());
        }
        // Locked only after the database work, so a poll on the other thread is not held up by a
        // slow read.
        std::lock_guard lock(round->mutex);
        round->calls = std::move(calls);
        round->error = error;
        round->first_run = first_run;
        round->ready = true;
    };
    try {
        start_background_thread("reopen_alerts", read);
    } catch (const std::exception&) {
        // No thread for it: read here rather than not at all.
        read();
    }
}

// Turns a finished round into an error note, a log entry or reopened alerts.
void EarlierAlerts::show_round(Round& round)
{
    if (!round.error.isEmpty()) {
        DiagnosticLog::instance().error(QStringLiteral("Alerts from an earlier run could not be reopened"),
                                        round.error);
        // Empty lists with a text tell the operator of the failure without opening alerts. Polling
        // goes on, so ids from a late journal still get their own round.
        screen_.reopen_alerts({}, {},
                              QStringLiteral("Alerts from an earlier run could not be reopened: %1\nLook in History "
                                             "for calls that are not acknowledged.")
                                  .arg(round.error));
        return;
    }
    if (round.first_run) {
        first_run_ = true;
        DiagnosticLog::instance().info(
            QStringLiteral("Alerts not acknowledged are reopened at start from now on; none from before"));
        return;
    }
    // The read leaves full tests out already; their mark is checked here too, on the whole call.
    std::vector<EventRecord> calls;
    // Runs parallel to calls: both skip a test record together, so raw_cut[i] still belongs to
    // calls[i].
    std::vector<bool> raw_cut;
    for (std::size_t i = 0; i < round.calls.calls.size(); ++i) {
        if (is_test_record(round.calls.calls[i].raw_message))
            continue;
        calls.push_back(std::move(round.calls.calls[i]));
        raw_cut.push_back(round.calls.raw_cut[i]);
    }
    const qint64 not_read = round.calls.not_read;
    // Both must be empty for silence; with calls left unread the operator still gets a note. An
    // empty second round logs nothing if the first was already reported.
    if (calls.empty() && not_read == 0) {
        if (!first_round_shown_)
            DiagnosticLog::instance().info(QStringLiteral("No emergency call from an earlier run is waiting for "
                                                          "acknowledgement"));
        first_round_shown_ = true;
        return;
    }
    first_round_shown_ = true;
    const QString note = count_text(qint64(calls.size()), not_read);
    DiagnosticLog::instance().info(note);
    // The same numbers as the note, logged as a warning because these calls get no alert again and
    // can be found only in History.
    if (not_read > 0)
        DiagnosticLog::instance().warning(
            (not_read == 1 ? QStringLiteral("1 emergency call from an earlier run that is not acknowledged was "
                                            "not shown again (only the newest %1 are); it is in History")
                                 .arg(calls.size())
                           : QStringLiteral("%1 emergency calls from an earlier run that are not acknowledged were "
                                            "not shown again (only the newest %2 are); they are in History")
                                 .arg(not_read)
                                 .arg(calls.size())));
    screen_.reopen_alerts(calls, raw_cut, note);
}

// Stops the timer each time but emits done only once.
void EarlierAlerts::finish()
{
    poll_timer_.stop();
    if (finished_)
        return;
    finished_ = true;
    emit done();
}

} // namespace olvane
