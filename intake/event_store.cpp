#include "intake/event_store.h"

#include "base/atomic_file.h"
#include "base/background_thread.h"
#include "base/diagnostic_log.h"
#include "base/message_queue.h"
#include "history/history_database.h"
#include "intake/journal_reserve.h"
#include "platform/append_file.h"
#include "platform/regular_file.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUuid>

#include <algorithm>
#include <exception>
#include <filesystem>
#include <system_error>
#include <utility>

namespace olvane {
namespace {

const QString KEY_MEMBER = QStringLiteral("key");
const QString BARE_SOURCE_MEMBER = QStringLiteral("bare_source_ip");
const QString PROTOCOL_MEMBER = QStringLiteral("protocol");

// A journal's read buffer, and the longest line it takes.
constexpr qsizetype READ_CHUNK = 1 << 20;
constexpr qsizetype MAX_LINE_BYTES = qsizetype(EventStore::MAX_JOURNAL_LINE_BYTES);
// How long dropping the keys of a finished journal waits for a busy history: the next write drops them.
constexpr int KEY_DROP_WAIT_MS = 100;

QString new_key()
{
    return QUuid::createUuid().toString(QUuid::Id128);
}

// A journal line holds every stored column, the bare address and protocol for the event's log record, and
// the key its row is recorded under.
QByteArray journal_line(const EventStore::Entry& entry, const QString& key)
{
    QJsonObject object;
    for (const auto& [name, field] : EVENT_FIELDS)
        object.insert(QLatin1String(name), entry.event.*field);
    object.insert(BARE_SOURCE_MEMBER, entry.source_ip);
    object.insert(PROTOCOL_MEMBER, entry.protocol);
    object.insert(KEY_MEMBER, key);
    return QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n';
}

// Only a whole event: an object whose known members are all texts, with the two columns no row may lack.
std::optional<EventStore::Entry> journal_entry(const QByteArray& line, QString& key)
{
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(line, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    const QJsonObject object = document.object();
    const auto text = [&](const QString& name, QString& into) {
        const QJsonValue value = object.value(name);
        if (value.isUndefined())
            return true;
        if (!value.isString())
            return false;
        into = value.toString();
        return true;
    };
    EventStore::Entry entry;
    for (const auto& [name, field] : EVENT_FIELDS)
        if (!text(QLatin1String(name), entry.event.*field))
            return std::nullopt;
    if (!text(BARE_SOURCE_MEMBER, entry.source_ip) || !text(PROTOCOL_MEMBER, entry.protocol) || !text(KEY_MEMBER, key))
        return std::nullopt;
    if (entry.event.received_at.isEmpty() || entry.event.raw_message.isEmpty())
        return std::nullopt;
    return entry;
}

std::size_t cost(const EventStore::Entry& entry)
{
    return static_cast<std::size_t>(entry.event.raw_message.size()) * 2 + 1024;
}

// The fields every log record of an event ends with.
QString event_tail(const EventStore::Entry& entry)
{
    return QStringLiteral("source=%1 protocol=%2 dialed=%3 extension=%4 result=%5")
        .arg(entry.source_ip, entry.protocol, entry.event.dialed, entry.event.user_extension, entry.event.result);
}

void log_stored(qint64 id, const EventStore::Entry& entry)
{
    DiagnosticLog::instance().warning(QStringLiteral("Emergency event id=") + QString::number(id) + QLatin1Char(' ') +
                                      event_tail(entry));
}

// The ERROR record of an event the history refused.
void log_refused(const EventStore::Outcome& outcome, const EventStore::Entry& entry)
{
    const QString kept = outcome.state == EventStore::Outcome::State::kept
                             ? QStringLiteral("\nkept; it is stored once the history takes writes again")
                             : QString();
    DiagnosticLog::instance().error(QStringLiteral("Emergency event could not be saved"),
                                    outcome.failure + QLatin1Char('\n') + event_tail(entry) + kept);
}

std::filesystem::path fs_path(const QString& path)
{
    return std::filesystem::path(path.toStdU16String());
}

// A name beside the journal that nothing uses yet.
QString aside_name(const QString& journal)
{
    const QString base = journal + QDateTime::currentDateTime().toString(QStringLiteral("'.unread-'yyyyMMdd-HHmmss"));
    QString name = base;
    std::error_code ignored;
    for (int n = 1; std::filesystem::exists(std::filesystem::symlink_status(fs_path(name), ignored)); ++n)
        name = base + QLatin1Char('-') + QString::number(n);
    return name;
}

} // namespace

// The journal of an earlier run, read a slice at a time up to the size it had when it was opened: what the
// store appends later is kept in memory as well.
struct EventStore::Replay
{
    platform::RegularFileReader file;
    unsigned long long left = 0;   // bytes not yet read
    unsigned long long offset = 0; // of the line at `position`
    QByteArray buffer;
    qsizetype position = 0;
    qsizetype searched = 0;    // the buffer up to here holds no line end after `position`
    bool in_long_line = false; // the line at `position` is being set aside as it is read
    bool at_end = false;
    std::vector<Kept> pending; // read, not yet stored
    std::size_t pending_bytes = 0;

    long long saved = 0;
    long long saved_before = 0;
    long long not_saved = 0;
    long long set_aside = 0;
    long long too_long = 0; // of the set-aside lines
    QString failure;        // why the last one could not be saved
    QString aside_path;
    bool aside_failed = false;
};

void EventStore::log_outcome(const Outcome& outcome, const Entry& entry)
{
    switch (outcome.state) {
    case Outcome::State::stored:
        log_stored(outcome.id.value_or(0), entry);
        break;
    case Outcome::State::late:
        DiagnosticLog::instance().warning(
            QStringLiteral("Emergency event announced before it was stored (the history is busy) ") +
            event_tail(entry));
        break;
    case Outcome::State::kept:
    case Outcome::State::lost:
        log_refused(outcome, entry);
        break;
    }
}

QString EventStore::journal_path(const QString& database_path)
{
    return database_path + QStringLiteral(".unsaved");
}

std::shared_ptr<EventStore> EventStore::create(std::shared_ptr<HistoryDatabase> database,
                                               std::shared_ptr<MessageQueue> messages)
{
    std::shared_ptr<EventStore> store(new EventStore(std::move(database), std::move(messages)));
    start_background_thread("store", [store] { store->store_loop(); });
    return store;
}

EventStore::EventStore(std::shared_ptr<HistoryDatabase> database, std::shared_ptr<MessageQueue> messages)
    : database_(std::move(database)), messages_(std::move(messages)), journal_path_(journal_path(database_->path()))
{
}

EventStore::~EventStore() = default;

std::vector<EventStore::Outcome> EventStore::store(std::vector<Entry> entries, std::chrono::milliseconds deadline)
{
    if (entries.empty())
        return {};
    auto ticket = std::make_shared<Ticket>();
    ticket->entries = std::move(entries);
    ticket->keys.reserve(ticket->entries.size());
    ticket->late_rows.reserve(ticket->entries.size());
    for (std::size_t i = 0; i < ticket->entries.size(); ++i) {
        ticket->keys.push_back(new_key());
        ticket->late_rows.push_back(std::make_shared<LateRowStatus>());
    }
    ticket->settled.assign(ticket->entries.size(), 0);
    ticket->unsafe.assign(ticket->entries.size(), 0);
    std::unique_lock lock(mutex_);
    if (stopping_) {
        // Closed: nothing stores any more, so the journal keeps them for the next start.
        lock.unlock();
        const bool journaled = journal_at_close({ticket}, {}).has_value();
        Outcome outcome;
        outcome.state = journaled ? Outcome::State::kept : Outcome::State::lost;
        outcome.failure = QStringLiteral("The program is closing");
        return std::vector<Outcome>(ticket->entries.size(), outcome);
    }
    waiting_.push_back(ticket);
    work_.notify_one();
    if (!done_.wait_for(lock, deadline, [&] { return ticket->done || stopping_; }) || !ticket->done) {
        ticket->abandoned = true;
        lock.unlock();
        journal_before_announcing(*ticket);
        std::vector<Outcome> outcomes(ticket->entries.size());
        for (std::size_t i = 0; i < outcomes.size(); ++i)
            outcomes[i].late_row = ticket->late_rows[i];
        return outcomes;
    }
    return std::move(ticket->outcomes);
}

void EventStore::journal_before_announcing(Ticket& ticket)
{
    std::unique_lock journal(journal_mutex_);
    // An insert that records no keys is committing: only its outcome tells which events still need the
    // journal. Bounded, since the alert waits: past it they are journaled all the same, as a call stored
    // twice after a crash is better than one lost.
    commit_ended_.wait_for(journal, DEADLINE, [&] { return !unkeyed_commit_; });
    // Its round is over: what it did not store is in the keep, journaled there.
    if (ticket.written || ticket.journaled)
        return;
    QByteArray lines;
    long long count = 0;
    for (std::size_t i = 0; i < ticket.entries.size(); ++i) {
        if (ticket.settled[i])
            continue;
        lines += journal_line(ticket.entries[i], ticket.keys[i]);
        ++count;
    }
    if (count == 0)
        return;
    // From here on the insert still to come records the keys, so the journal read again skips what it stores.
    if (append_journal_locked(lines,
                              QStringLiteral("%1 emergency events announced before they were stored").arg(count))) {
        ticket.journaled = true;
        ticket.journaled_early = true;
        ++early_journaled_;
        return;
    }
    if (!DiagnosticLog::instance().losing_records())
        return;
    for (std::size_t i = 0; i < ticket.entries.size(); ++i)
        if (!ticket.settled[i])
            ticket.unsafe[i] = 1;
    change_unsafe(count);
}

void EventStore::change_unsafe(long long delta)
{
    if (delta == 0)
        return;
    // Posted under the lock, so the window never sees an older count after a newer one.
    std::lock_guard lock(unsafe_mutex_);
    unsafe_calls_ += delta;
    messages_->post(UnsavedCallsMessage{unsafe_calls_});
}

std::size_t EventStore::kept_events() const
{
    std::lock_guard lock(mutex_);
    return kept_count_;
}

bool EventStore::wait_until_stored(std::chrono::milliseconds timeout)
{
    std::unique_lock lock(mutex_);
    return done_.wait_for(lock, timeout, [&] {
        return journal_opened_ && !replaying_ && waiting_.empty() && !writing_ && kept_count_ == 0;
    });
}

bool EventStore::take_replayed_ids(std::vector<qint64>& ids)
{
    std::lock_guard lock(mutex_);
    ids.insert(ids.end(), replayed_ids_.begin(), replayed_ids_.end());
    replayed_ids_.clear();
    return journal_opened_ && !replaying_;
}

void EventStore::stop()
{
    std::lock_guard lock(mutex_);
    stopping_ = true;
    work_.notify_all();
    done_.notify_all();
}

std::size_t EventStore::flush_on_close(std::chrono::milliseconds deadline)
{
    std::vector<std::shared_ptr<Ticket>> unsaved;
    std::vector<Kept> unjournaled;
    {
        std::unique_lock lock(mutex_);
        if (stopping_)
            return 0;
        // A round that stores only what waited from before holds no call that is not journaled already.
        done_.wait_for(lock, deadline, [&] { return waiting_.empty() && in_flight_.empty(); });
        stopping_ = true;
        unsaved.swap(waiting_);
        // An insert still running may yet commit: its events are journaled with the keys it records, so
        // the next start stores each once either way.
        unsaved.insert(unsaved.end(), in_flight_.begin(), in_flight_.end());
        // Between rounds the store thread touches its keep no more: what it could not journal is tried again.
        if (!writing_)
            for (const Kept& kept : kept_)
                if (!kept.journaled)
                    unjournaled.push_back(kept);
        work_.notify_all();
        done_.notify_all();
    }
    const std::size_t journaled = journal_at_close(unsaved, unjournaled).value_or(0);
    // The store thread folds the history back into one file as it ends; a round still held by another
    // process is not waited for long, since the journal holds its events.
    wait_stopped(CLOSE_STOP_WAIT);
    return journaled;
}

std::optional<std::size_t> EventStore::journal_at_close(const std::vector<std::shared_ptr<Ticket>>& tickets,
                                                        const std::vector<Kept>& unjournaled)
{
    std::size_t count = 0;
    QByteArray lines;
    {
        std::unique_lock journal(journal_mutex_);
        // An insert that records no keys is committing: only its outcome tells which of its events still
        // need the journal, since a journaled one it stored would be stored again at the next start.
        commit_ended_.wait(journal, [&] { return !unkeyed_commit_; });
        for (const auto& ticket : tickets) {
            // Written already by the store thread's round.
            if (ticket->journaled)
                continue;
            for (std::size_t i = 0; i < ticket->entries.size(); ++i) {
                if (ticket->settled[i])
                    continue;
                lines += journal_line(ticket->entries[i], ticket->keys[i]);
                ++count;
            }
        }
        for (const Kept& kept : unjournaled)
            lines += journal_line(kept.entry, kept.key);
        count += unjournaled.size();
        if (count == 0)
            return 0;
        keep_journal_file_ = true;
        if (!append_journal_locked(lines, QStringLiteral("%1 emergency events not yet saved at closing").arg(count)))
            return std::nullopt;
        for (const auto& ticket : tickets)
            ticket->journaled = true;
    }
    DiagnosticLog::instance().warning(
        QStringLiteral("%1 emergency events not yet saved in the history were written to the journal at closing; "
                       "they are saved at the next start")
            .arg(count));
    return count;
}

bool EventStore::wait_stopped(std::chrono::milliseconds timeout)
{
    std::unique_lock lock(mutex_);
    return done_.wait_for(lock, timeout, [&] { return stopped_; });
}

bool EventStore::has_backlog_locked() const
{
    return kept_count_ > 0 || replaying_;
}

void EventStore::store_loop()
{
    open_journal();
    {
        std::lock_guard lock(mutex_);
        journal_opened_ = true;
        done_.notify_all();
    }
    for (;;) {
        std::vector<std::shared_ptr<Ticket>> tickets;
        {
            std::unique_lock lock(mutex_);
            const auto ready = [&] { return stopping_ || !waiting_.empty(); };
            // Sleeps without a time-out unless events wait for the history to take writes again; a backlog
            // the history takes is stored a slice a round without waiting.
            if (!has_backlog_locked())
                work_.wait(lock, ready);
            else if (history_refused_)
                work_.wait_for(lock, RETRY_INTERVAL, ready);
            if (stopping_ && waiting_.empty()) {
                lock.unlock();
                // Nothing is written any more: the history becomes one file again.
                database_->close_writer();
                lock.lock();
                stopped_ = true;
                done_.notify_all();
                return;
            }
            tickets.swap(waiting_);
            in_flight_ = tickets;
            writing_ = true;
        }
        write(tickets);
        std::vector<std::pair<qint64, const Entry*>> late;
        std::vector<std::pair<const Outcome*, const Entry*>> refused;
        {
            std::lock_guard lock(mutex_);
            in_flight_.clear();
            for (const auto& ticket : tickets) {
                ticket->done = true;
                if (!ticket->abandoned)
                    continue;
                // Its announcer has gone on without the id: the record and the history catch up here.
                for (std::size_t i = 0; i < ticket->entries.size(); ++i) {
                    if (const std::optional<qint64> id = ticket->outcomes[i].id) {
                        late.emplace_back(*id, &ticket->entries[i]);
                        if (std::optional<QString> status = ticket->late_rows[i]->stored(*id))
                            late_statuses_.emplace_back(*id, std::move(*status));
                    } else if (ticket->outcomes[i].state != Outcome::State::late)
                        refused.emplace_back(&ticket->outcomes[i], &ticket->entries[i]);
                }
            }
            done_.notify_all();
        }
        for (const auto& [id, entry] : late)
            log_stored(id, *entry);
        for (const auto& [outcome, entry] : refused)
            log_refused(*outcome, *entry);
        if (!late.empty())
            messages_->post(HistoryRefreshMessage{});
        write_late_statuses();
        // Only now is the round over for wait_until_stored: its records and messages are out.
        std::lock_guard lock(mutex_);
        writing_ = false;
        done_.notify_all();
    }
}

void EventStore::write(std::vector<std::shared_ptr<Ticket>>& tickets)
{
    read_journal_slice();

    // The oldest first: an earlier run's slice, a slice of the keep, then what came since.
    std::vector<const EventRecord*> events;
    std::vector<QString> keys;
    const std::size_t replayed = replay_ ? replay_->pending.size() : 0;
    for (std::size_t k = 0; k < replayed; ++k) {
        events.push_back(&replay_->pending[k].entry.event);
        keys.push_back(replay_->pending[k].key);
    }
    std::size_t from_keep = 0;
    for (std::size_t bytes = 0; from_keep < kept_.size() && from_keep < SLICE_EVENTS &&
                                (from_keep == 0 || bytes + kept_[from_keep].bytes <= SLICE_BYTES);
         ++from_keep) {
        bytes += kept_[from_keep].bytes;
        events.push_back(&kept_[from_keep].entry.event);
        keys.push_back(kept_[from_keep].key);
    }
    const std::size_t live_start = events.size();
    std::vector<std::pair<Ticket*, std::size_t>> live;
    for (const auto& ticket : tickets) {
        ticket->outcomes.assign(ticket->entries.size(), Outcome{});
        for (std::size_t i = 0; i < ticket->entries.size(); ++i) {
            events.push_back(&ticket->entries[i].event);
            keys.push_back(ticket->keys[i]);
            live.emplace_back(ticket.get(), i);
        }
    }
    // Nothing to store is still a round: it may be the one that finds the journal's end.
    if (events.empty()) {
        finish_replay_if_done();
        remove_journal_when_done();
        std::lock_guard lock(mutex_);
        kept_count_ = kept_.size() + (replay_ ? replay_->pending.size() : 0);
        replaying_ = replay_ != nullptr;
        return;
    }

    std::vector<std::optional<qint64>> ids(events.size());
    std::vector<bool> failed(events.size(), false);
    std::vector<QString> failures(events.size());
    std::vector<bool> event_specific(events.size(), false);
    const auto fail_all = [&](const QString& text, bool specific) {
        for (std::size_t k = 0; k < events.size(); ++k) {
            failed[k] = true;
            failures[k] = text;
            event_specific[k] = specific;
        }
    };
    const auto journal_pending = [this] { return journal_pending_for_commit(); };
    // As an insert's commit ends: its live events that are stored, or refused for themselves, are never for
    // closing to journal. Marked together with the end of the commit, which closing may be waiting for.
    const auto end_commit = [&](std::size_t first, std::size_t last) {
        {
            std::lock_guard journal(journal_mutex_);
            for (std::size_t k = std::max(first, live_start); k < last; ++k)
                if (!failed[k] || event_specific[k])
                    live[k - live_start].first->settled[live[k - live_start].second] = 1;
            unkeyed_commit_ = false;
        }
        commit_ended_.notify_all();
    };
    try {
        ids = database_->insert_keyed(events, keys, journal_pending);
        end_commit(0, events.size());
    } catch (const DatabaseError& batch_failure) {
        if (!batch_failure.is_event_specific() || events.size() == 1) {
            // The file itself refuses (locked, full, gone): one insert per event would only wait again.
            fail_all(batch_failure.text(), batch_failure.is_event_specific());
            end_commit(0, events.size());
        } else {
            end_commit(0, 0);
            // One event spoils the batch: store the others one by one, so only that one is refused.
            for (std::size_t k = 0; k < events.size(); ++k) {
                try {
                    ids[k] = database_->insert_keyed({events[k]}, {keys[k]}, journal_pending).front();
                } catch (const DatabaseError& failure) {
                    failed[k] = true;
                    failures[k] = failure.text();
                    event_specific[k] = failure.is_event_specific();
                } catch (const std::exception& failure) {
                    failed[k] = true;
                    failures[k] = QString::fromStdString(failure.what());
                }
                end_commit(k, k + 1);
            }
        }
    } catch (const std::exception& failure) {
        fail_all(QString::fromStdString(failure.what()), false);
        end_commit(0, events.size());
    }
    history_refused_ = false;
    for (std::size_t k = 0; k < events.size(); ++k)
        if (failed[k] && !event_specific[k])
            history_refused_ = true;
    bool refresh = false;

    // The earlier run's slice: each stored event's record up to a bound, so a large journal cannot rotate
    // the log away; the summary counts them all.
    if (replayed > 0) {
        std::vector<Kept> remaining;
        std::vector<qint64> saved_ids;
        for (std::size_t k = 0; k < replayed; ++k) {
            Kept& kept = replay_->pending[k];
            if (!failed[k]) {
                if (ids[k]) {
                    if (++replay_->saved <= MAX_REPLAY_RECORDS)
                        log_stored(*ids[k], kept.entry);
                    saved_ids.push_back(*ids[k]);
                    refresh = true;
                } else {
                    ++replay_->saved_before;
                }
            } else if (event_specific[k]) {
                ++replay_->not_saved;
                replay_->failure = failures[k];
                set_line_aside(journal_line(kept.entry, kept.key));
            } else {
                remaining.push_back(std::move(kept));
            }
        }
        if (!saved_ids.empty()) {
            std::lock_guard lock(mutex_);
            replayed_ids_.insert(replayed_ids_.end(), saved_ids.begin(), saved_ids.end());
        }
        replay_->pending = std::move(remaining);
        replay_->pending_bytes = 0;
        for (const Kept& kept : replay_->pending)
            replay_->pending_bytes += kept.bytes;
    }

    // The slice of the keep: each was announced without an id, so its record with the id follows now.
    long long now_safe = 0;
    if (from_keep > 0) {
        std::deque<Kept> remaining;
        for (std::size_t j = 0; j < from_keep; ++j) {
            const std::size_t k = replayed + j;
            Kept& kept = kept_[j];
            if (!failed[k]) {
                if (kept.unsafe)
                    ++now_safe;
                if (ids[k]) {
                    log_stored(*ids[k], kept.entry);
                    if (kept.late_row)
                        if (std::optional<QString> status = kept.late_row->stored(*ids[k]))
                            late_statuses_.emplace_back(*ids[k], std::move(*status));
                }
                refresh = true;
            } else if (event_specific[k]) {
                log_refused(Outcome{Outcome::State::lost, std::nullopt, failures[k], {}}, kept.entry);
            } else {
                // Back in its place: it was admitted once and is not bounded again.
                remaining.push_back(std::move(kept));
            }
        }
        for (std::size_t j = from_keep; j < kept_.size(); ++j)
            remaining.push_back(std::move(kept_[j]));
        kept_.swap(remaining);
        kept_bytes_ = 0;
        for (const Kept& kept : kept_)
            kept_bytes_ += kept.bytes;
    }

    // What came since.
    std::vector<std::pair<Ticket*, std::size_t>> newly_kept;
    std::size_t k = live_start;
    for (const auto& ticket : tickets) {
        for (std::size_t i = 0; i < ticket->entries.size(); ++i, ++k) {
            Outcome& outcome = ticket->outcomes[i];
            if (!failed[k]) {
                // Nothing recorded its fresh key before, so it always has its row here.
                outcome.state = ids[k] ? Outcome::State::stored : Outcome::State::late;
                outcome.id = ids[k];
            } else if (event_specific[k]) {
                outcome.state = Outcome::State::lost;
                outcome.failure = failures[k];
            } else {
                keep(ticket->entries[i], ticket->keys[i], outcome, failures[k]);
                if (outcome.state == Outcome::State::kept) {
                    outcome.late_row = ticket->late_rows[i];
                    kept_.back().late_row = ticket->late_rows[i];
                    newly_kept.emplace_back(ticket.get(), i);
                }
            }
        }
    }
    long long now_unsafe = 0;
    {
        std::lock_guard journal(journal_mutex_);
        if (!newly_kept.empty()) {
            QByteArray lines;
            std::size_t count = 0;
            for (const auto& [ticket, i] : newly_kept) {
                // Written already by its announcer or by a close that did not wait for this round.
                if (ticket->journaled)
                    continue;
                lines += journal_line(ticket->entries[i], ticket->keys[i]);
                ++count;
            }
            if (count == 0 || append_journal_locked(lines, {})) {
                for (const auto& [ticket, i] : newly_kept)
                    ticket->journaled = true;
                for (std::size_t j = kept_.size() - newly_kept.size(); j < kept_.size(); ++j)
                    kept_[j].journaled = true;
            }
            // Announced with nothing on disk to say so, unless the log still takes its record.
            const bool log_lost = DiagnosticLog::instance().losing_records();
            std::size_t j = kept_.size() - newly_kept.size();
            for (const auto& [ticket, i] : newly_kept) {
                Kept& kept = kept_[j++];
                const bool was_unsafe = ticket->unsafe[i] != 0;
                ticket->unsafe[i] = 0;
                kept.unsafe = !kept.journaled && (was_unsafe || log_lost);
                if (kept.unsafe && !was_unsafe)
                    ++now_unsafe;
                else if (!kept.unsafe && was_unsafe)
                    ++now_safe;
            }
        }
        for (const auto& ticket : tickets) {
            ticket->written = true;
            if (ticket->journaled_early) {
                ticket->journaled_early = false;
                --early_journaled_;
            }
            for (std::size_t i = 0; i < ticket->entries.size(); ++i)
                if (ticket->unsafe[i] && ticket->outcomes[i].state != Outcome::State::lost)
                    ++now_safe; // stored now
        }
    }
    change_unsafe(now_unsafe - now_safe);

    finish_replay_if_done();
    remove_journal_when_done();
    {
        std::lock_guard lock(mutex_);
        kept_count_ = kept_.size() + (replay_ ? replay_->pending.size() : 0);
        replaying_ = replay_ != nullptr;
    }
    // Kept events now in the history: the list catches up.
    if (refresh)
        messages_->post(HistoryRefreshMessage{});
}

void EventStore::keep(Entry entry, const QString& key, Outcome& outcome, const QString& failure)
{
    const std::size_t bytes = cost(entry);
    outcome.failure = failure;
    if (kept_.size() >= MAX_KEPT_EVENTS || kept_bytes_ + bytes > MAX_KEPT_BYTES) {
        outcome.state = Outcome::State::lost;
        outcome.failure +=
            QStringLiteral("\n%1 events already wait to be saved; this one is not kept").arg(kept_.size());
        return;
    }
    outcome.state = Outcome::State::kept;
    kept_bytes_ += bytes;
    kept_.push_back(Kept{std::move(entry), key, bytes, false, {}});
}

void EventStore::open_journal()
{
    auto replay = std::make_unique<Replay>();
    std::string reason;
    const platform::RegularFileRead::Status status = replay->file.open(journal_path_.toStdString(), reason);
    if (status == platform::RegularFileRead::Status::missing) {
        // Left by a run that ended between removing its journal and dropping the keys.
        drop_journal_keys();
        return;
    }
    {
        // Whatever it is, its keys stay recorded until it is gone.
        std::lock_guard journal(journal_mutex_);
        journal_present_ = true;
    }
    switch (status) {
    case platform::RegularFileRead::Status::missing:
        return;
    case platform::RegularFileRead::Status::not_regular:
        set_journal_aside(QStringLiteral("not a regular file"));
        return;
    case platform::RegularFileRead::Status::ok:
        break;
    default:
        set_journal_aside(QString::fromStdString(reason));
        return;
    }
    replay->left = replay->file.size();
    DiagnosticLog::instance().warning(
        QStringLiteral("Emergency events from an earlier run are being saved in the history from the journal "
                       "(%1 bytes)")
            .arg(replay->left));
    replay_ = std::move(replay);
    std::lock_guard lock(mutex_);
    replaying_ = true;
}

void EventStore::read_journal_slice()
{
    if (!replay_)
        return;
    Replay& replay = *replay_;
    const auto take_line = [&](qsizetype start, qsizetype length) {
        const QByteArray line(replay.buffer.constData() + start, length);
        const unsigned long long offset = replay.offset;
        replay.offset += static_cast<unsigned long long>(length);
        if (line.trimmed().isEmpty())
            return;
        const bool too_long = length - (line.endsWith('\n') ? 1 : 0) > MAX_LINE_BYTES;
        if (too_long)
            ++replay.too_long;
        QString key;
        std::optional<Entry> entry = too_long ? std::nullopt : journal_entry(line, key);
        if (!entry) {
            ++replay.set_aside;
            set_line_aside(line.endsWith('\n') ? line : line + '\n');
            return;
        }
        // A line from before keys were written: its text and place name it the same way on every start.
        if (key.isEmpty())
            key = QString::fromLatin1(QCryptographicHash::hash(line.trimmed(), QCryptographicHash::Sha256).toHex()) +
                  QLatin1Char('@') + QString::number(offset);
        const std::size_t bytes = cost(*entry);
        replay.pending_bytes += bytes;
        replay.pending.push_back(Kept{std::move(*entry), key, bytes, true, {}});
    };
    while (!replay.at_end && replay.pending.size() < SLICE_EVENTS && replay.pending_bytes < SLICE_BYTES) {
        // What was searched before holds no line end: a long line is not searched again for every chunk.
        const qsizetype end = replay.buffer.indexOf('\n', std::max(replay.position, replay.searched));
        replay.searched = end >= 0 ? end + 1 : replay.buffer.size();
        if (replay.in_long_line) {
            // Set aside as it is read, never held whole.
            const qsizetype stop = end >= 0 ? end + 1 : replay.buffer.size();
            set_line_aside(QByteArray(replay.buffer.constData() + replay.position, stop - replay.position));
            replay.offset += static_cast<unsigned long long>(stop - replay.position);
            replay.position = stop;
            if (end >= 0 || replay.left == 0) {
                if (end < 0)
                    set_line_aside("\n");
                replay.in_long_line = false;
            }
            if (end >= 0)
                continue;
        } else if (end >= 0) {
            take_line(replay.position, end + 1 - replay.position);
            replay.position = end + 1;
            continue;
        }
        const qsizetype partial = replay.buffer.size() - replay.position;
        if (replay.left == 0) {
            // The last line without its end: stored if it is whole, else set aside.
            if (partial > 0)
                take_line(replay.position, partial);
            replay.buffer.clear();
            replay.position = 0;
            replay.at_end = true;
            replay.file.close();
            break;
        }
        if (partial > MAX_LINE_BYTES) {
            // Longer than any line this program writes: not an event to store, whatever it holds.
            ++replay.set_aside;
            ++replay.too_long;
            replay.in_long_line = true;
            continue;
        }
        replay.buffer.remove(0, replay.position);
        replay.searched -= replay.position;
        replay.position = 0;
        const qsizetype chunk = static_cast<qsizetype>(std::min<unsigned long long>(replay.left, READ_CHUNK));
        const qsizetype had = replay.buffer.size();
        replay.buffer.resize(had + chunk);
        std::string reason;
        const long long got = replay.file.read_some(replay.buffer.data() + had, std::size_t(chunk), reason);
        if (got <= 0) {
            replay.buffer.resize(had);
            set_journal_aside(got < 0 ? QString::fromStdString(reason) : QStringLiteral("the file became shorter"));
            return;
        }
        replay.buffer.resize(had + static_cast<qsizetype>(got));
        replay.left -= static_cast<unsigned long long>(got);
    }
}

void EventStore::set_line_aside(const QByteArray& line)
{
    Replay& replay = *replay_;
    if (replay.aside_failed)
        return;
    if (replay.aside_path.isEmpty())
        replay.aside_path = aside_name(journal_path_);
    platform::AppendFile file;
    std::string error;
    bool written = file.open_regular(replay.aside_path.toStdString(), error);
    long long done = 0;
    while (written && done < line.size()) {
        const long long got = file.write_some(line.constData() + done, std::size_t(line.size() - done), error);
        if (got <= 0)
            written = false;
        else
            done += got;
    }
    if (!written) {
        // The journal itself then stays whole, moved aside once it is read to its end.
        replay.aside_failed = true;
        DiagnosticLog::instance().error(QStringLiteral("Unreadable lines of the journal could not be set aside"),
                                        QString::fromStdString(error) + QStringLiteral("\npath=") + replay.aside_path);
    }
}

void EventStore::finish_replay_if_done()
{
    if (!replay_ || !replay_->at_end || !replay_->pending.empty())
        return;
    const Replay& replay = *replay_;
    QString message = QStringLiteral("Emergency events from an earlier run: %1 saved in the history, %2 saved "
                                     "before, %3 could not be saved, %4 unreadable lines")
                          .arg(replay.saved)
                          .arg(replay.saved_before)
                          .arg(replay.not_saved)
                          .arg(replay.set_aside);
    if (replay.too_long > 0)
        message += QStringLiteral(" (%1 longer than %2 bytes)").arg(replay.too_long).arg(MAX_LINE_BYTES);
    if (!replay.aside_path.isEmpty() && !replay.aside_failed)
        message += QStringLiteral("; set aside in ") + replay.aside_path;
    if (replay.not_saved > 0)
        DiagnosticLog::instance().error(message, replay.failure);
    else if (replay.set_aside > 0)
        DiagnosticLog::instance().warning(message);
    else
        DiagnosticLog::instance().info(message);
    const bool keep_whole = replay.aside_failed;
    replay_.reset();
    if (keep_whole)
        set_journal_aside(QStringLiteral("its unreadable lines could not be set aside"));
}

void EventStore::set_journal_aside(const QString& reason)
{
    // Never rewritten or removed later: it may hold calls that are in no other place.
    std::vector<Kept> pending;
    if (replay_) {
        pending = std::move(replay_->pending);
        replay_.reset();
    }
    QString aside;
    std::error_code failure;
    std::optional<QString> rewrite_failure;
    {
        std::lock_guard journal(journal_mutex_);
        aside = aside_name(journal_path_);
        // Renamed, never copied: a FIFO in its place must not be read.
        std::filesystem::rename(fs_path(journal_path_), fs_path(aside), failure);
        if (failure) {
            keep_journal_file_ = true; // it may hold calls: never removed by this run
        } else {
            journal_present_ = false;
            // What was read before, and what this run keeps, is journaled anew in its own place, whole or
            // not at all.
            QByteArray lines;
            for (const Kept& kept : pending)
                lines += journal_line(kept.entry, kept.key);
            for (const Kept& kept : kept_)
                lines += journal_line(kept.entry, kept.key);
            if (!lines.isEmpty()) {
                rewrite_failure =
                    write_file_atomically(journal_path_, [&](QIODevice& file) { return write_all(file, lines); });
                journal_present_ = true;
            }
        }
    }
    DiagnosticLog::instance().error(QStringLiteral("The journal of unsaved emergency events could not be read"),
                                    reason + (!failure
                                                  ? QStringLiteral("\nmoved to ") + aside
                                                  : QStringLiteral("\npath=") + journal_path_ + QStringLiteral("\n") +
                                                        QString::fromLocal8Bit(failure.message().c_str())));
    if (rewrite_failure)
        DiagnosticLog::instance().error(QStringLiteral("Unsaved emergency events could not be written to the journal"),
                                        *rewrite_failure + QStringLiteral("\npath=") + journal_path_);
    for (auto kept = pending.rbegin(); kept != pending.rend(); ++kept)
        restore_front(std::move(*kept));
}

void EventStore::restore_front(Kept kept)
{
    kept_bytes_ += kept.bytes;
    kept_.push_front(std::move(kept));
}

bool EventStore::append_journal_locked(const QByteArray& lines, const QString& context)
{
    // Whole lines or nothing: a torn line would spoil the next one written after it.
    platform::AppendFile file;
    std::string error;
    // Never through a link put in its place (the calls would go wherever it points), nor into a FIFO.
    bool written = file.open_regular(journal_path_.toStdString(), error);
    const long long before = written ? file.size() : 0;
    long long done = 0;
    while (written && done < lines.size()) {
        const long long got = file.write_some(lines.constData() + done, std::size_t(lines.size() - done), error);
        if (got <= 0)
            written = false;
        else
            done += got;
    }
    if (written) {
        journal_present_ = true;
        return true;
    }
    if (done > 0 && before >= 0)
        file.truncate(before);
    if (file.is_open())
        journal_present_ = true;
    // The room kept at the start for this moment (a full disk): given back, and the append tried once more.
    if (file.is_open() && release_journal_room(database_->path()))
        return append_journal_locked(lines, context);
    DiagnosticLog::instance().error(QStringLiteral("Unsaved emergency events could not be written to the journal"),
                                    QString::fromStdString(error.empty() ? std::string("the disk is full") : error) +
                                        QStringLiteral("\npath=") + journal_path_ +
                                        (context.isEmpty() ? QString() : QStringLiteral("\n") + context));
    return false;
}

void EventStore::remove_journal_when_done()
{
    if (replay_ || !kept_.empty())
        return;
    {
        std::lock_guard journal(journal_mutex_);
        // Calls journaled before their alert whose rows are still to come keep it too.
        if (!journal_present_ || keep_journal_file_ || early_journaled_ > 0)
            return;
        std::error_code failure;
        std::filesystem::remove(fs_path(journal_path_), failure);
        // Its keys must stay while it is there, since it is read again at the next start.
        if (failure)
            return;
        journal_present_ = false;
    }
    drop_journal_keys();
}

bool EventStore::journal_pending_for_commit()
{
    std::lock_guard journal(journal_mutex_);
    if (!journal_present_)
        unkeyed_commit_ = true;
    return journal_present_;
}

void EventStore::drop_journal_keys()
{
    // Only this thread records keys, and only while a journal is there: what the table holds now names
    // events no journal holds. A busy history keeps it until the next write, which drops it too.
    try {
        database_->drop_journal_keys(KEY_DROP_WAIT_MS);
    } catch (const std::exception&) {
    }
}

void EventStore::write_late_statuses()
{
    std::vector<std::pair<qint64, QString>> statuses;
    statuses.swap(late_statuses_);
    bool written = false;
    for (const auto& [id, status] : statuses) {
        try {
            database_->update_email_status(id, status);
            written = true;
        } catch (const std::exception& failure) {
            DiagnosticLog::instance().error(
                QStringLiteral("The e-mail status of a stored emergency event could not be written"),
                QString::fromUtf8(failure.what()) +
                    QStringLiteral("\nid=%1 status=%2").arg(QString::number(id), status));
        }
    }
    if (written)
        messages_->post(HistoryRefreshMessage{});
}

} // namespace olvane
