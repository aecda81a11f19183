#include "intake/event_store.h"

#include "base/background_thread.h"
#include "base/diagnostic_log.h"
#include "base/message_queue.h"
#include "history/history_database.h"

#include <QDateTime>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>

#include <array>
#include <exception>
#include <utility>

namespace olvane {
namespace {

// A journal line holds every stored column, and the bare address and protocol for the event's log record.
QByteArray journal_line(const EventStore::Entry& entry)
{
    QJsonObject object;
    for (const auto& [name, field] : EVENT_FIELDS)
        object.insert(QLatin1String(name), entry.event.*field);
    object.insert(QStringLiteral("bare_source_ip"), entry.source_ip);
    object.insert(QStringLiteral("protocol"), entry.protocol);
    return QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n';
}

std::optional<EventStore::Entry> journal_entry(const QByteArray& line)
{
    const QJsonDocument document = QJsonDocument::fromJson(line);
    if (!document.isObject())
        return std::nullopt;
    const QJsonObject object = document.object();
    EventStore::Entry entry;
    for (const auto& [name, field] : EVENT_FIELDS)
        entry.event.*field = object.value(QLatin1String(name)).toString();
    entry.source_ip = object.value(QStringLiteral("bare_source_ip")).toString();
    entry.protocol = object.value(QStringLiteral("protocol")).toString();
    return entry;
}

std::size_t cost(const EventStore::Entry& entry)
{
    return static_cast<std::size_t>(entry.event.raw_message.size()) * 2 + 1024;
}

void log_stored(qint64 id, const EventStore::Entry& entry)
{
    DiagnosticLog::instance().warning(
        QStringLiteral("Emergency event id=%1 source=%2 protocol=%3 dialed=%4 extension=%5 result=%6")
            .arg(QString::number(id), entry.source_ip, entry.protocol, entry.event.dialed, entry.event.user_extension,
                 entry.event.result));
}

} // namespace

void EventStore::log_refused(const Outcome& outcome, const Entry& entry)
{
    const QString kept = outcome.state == Outcome::State::kept
                             ? QStringLiteral("\nkept; it is stored once the history takes writes again")
                             : QString();
    DiagnosticLog::instance().error(QStringLiteral("Emergency event could not be saved"),
                                    outcome.failure +
                                        QStringLiteral("\nsource=%1 protocol=%2 dialed=%3 extension=%4 result=%5")
                                            .arg(entry.source_ip, entry.protocol, entry.event.dialed,
                                                 entry.event.user_extension, entry.event.result) +
                                        kept);
}

QString EventStore::journal_path(const QString& database_path)
{
    return database_path + QStringLiteral(".unsaved");
}

std::shared_ptr<EventStore> EventStore::create(std::shared_ptr<HistoryDatabase> database,
                                               std::shared_ptr<MessageQueue> messages)
{
    std::shared_ptr<EventStore> store(new EventStore(std::move(database), std::move(messages)));
    store->load_journal();
    start_background_thread("store", [store] { store->store_loop(); });
    return store;
}

EventStore::EventStore(std::shared_ptr<HistoryDatabase> database, std::shared_ptr<MessageQueue> messages)
    : database_(std::move(database)), messages_(std::move(messages)), journal_path_(journal_path(database_->path()))
{
}

std::vector<EventStore::Outcome> EventStore::store(std::vector<Entry> entries, std::chrono::milliseconds deadline)
{
    if (entries.empty())
        return {};
    auto ticket = std::make_shared<Ticket>();
    ticket->entries = std::move(entries);
    std::unique_lock lock(mutex_);
    waiting_.push_back(ticket);
    work_.notify_one();
    if (!done_.wait_for(lock, deadline, [&] { return ticket->done || stopping_; })) {
        ticket->abandoned = true;
        return std::vector<Outcome>(ticket->entries.size());
    }
    if (!ticket->done) {
        ticket->abandoned = true;
        return std::vector<Outcome>(ticket->entries.size());
    }
    return std::move(ticket->outcomes);
}

std::size_t EventStore::kept_events() const
{
    std::lock_guard lock(mutex_);
    return kept_.size();
}

bool EventStore::wait_until_stored(std::chrono::milliseconds timeout)
{
    std::unique_lock lock(mutex_);
    return done_.wait_for(lock, timeout, [&] { return waiting_.empty() && !writing_ && kept_.empty(); });
}

void EventStore::stop()
{
    std::lock_guard lock(mutex_);
    stopping_ = true;
    work_.notify_all();
    done_.notify_all();
}

bool EventStore::wait_stopped(std::chrono::milliseconds timeout)
{
    std::unique_lock lock(mutex_);
    return done_.wait_for(lock, timeout, [&] { return stopped_; });
}

void EventStore::store_loop()
{
    for (;;) {
        std::vector<std::shared_ptr<Ticket>> tickets;
        {
            std::unique_lock lock(mutex_);
            // Sleeps without a time-out unless kept events wait for the history to take writes again.
            if (kept_.empty())
                work_.wait(lock, [&] { return stopping_ || !waiting_.empty(); });
            else
                work_.wait_for(lock, RETRY_INTERVAL, [&] { return stopping_ || !waiting_.empty(); });
            if (stopping_ && waiting_.empty()) {
                stopped_ = true;
                done_.notify_all();
                return;
            }
            tickets.swap(waiting_);
            writing_ = true;
        }
        write(tickets);
        std::vector<std::pair<qint64, const Entry*>> late;
        std::vector<std::pair<const Outcome*, const Entry*>> refused;
        {
            std::lock_guard lock(mutex_);
            for (const auto& ticket : tickets) {
                ticket->done = true;
                if (!ticket->abandoned)
                    continue;
                // Its announcer has gone on without the id: the record and the history catch up here.
                for (std::size_t i = 0; i < ticket->entries.size(); ++i) {
                    if (ticket->outcomes[i].id)
                        late.emplace_back(*ticket->outcomes[i].id, &ticket->entries[i]);
                    else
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
        // Only now is the round over for wait_until_stored: its records and messages are out.
        std::lock_guard lock(mutex_);
        writing_ = false;
        done_.notify_all();
    }
}

void EventStore::write(std::vector<std::shared_ptr<Ticket>>& tickets)
{
    // In arrival order: what the history refused before, then what came since.
    std::vector<const EventRecord*> events;
    std::vector<std::pair<Ticket*, std::size_t>> owners; // ticket and index, or null for a kept event
    std::deque<Kept> earlier;
    {
        std::lock_guard lock(mutex_);
        earlier.swap(kept_);
        kept_bytes_ = 0;
    }
    for (const Kept& kept : earlier) {
        events.push_back(&kept.entry.event);
        owners.emplace_back(nullptr, 0);
    }
    for (const auto& ticket : tickets) {
        ticket->outcomes.assign(ticket->entries.size(), Outcome{});
        for (std::size_t i = 0; i < ticket->entries.size(); ++i) {
            events.push_back(&ticket->entries[i].event);
            owners.emplace_back(ticket.get(), i);
        }
    }
    if (events.empty())
        return;

    std::vector<std::optional<qint64>> ids(events.size());
    std::vector<QString> failures(events.size());
    std::vector<bool> event_specific(events.size(), false);
    try {
        const std::vector<qint64> stored = database_->insert_batch(events);
        for (std::size_t k = 0; k < stored.size(); ++k)
            ids[k] = stored[k];
    } catch (const DatabaseError& batch_failure) {
        if (!batch_failure.is_event_specific() || events.size() == 1) {
            // The file itself refuses (locked, full, gone): one insert per event would only wait again.
            for (std::size_t k = 0; k < events.size(); ++k) {
                failures[k] = batch_failure.text();
                event_specific[k] = batch_failure.is_event_specific();
            }
        } else {
            // One event spoils the batch: store the others one by one, so only that one is refused.
            for (std::size_t k = 0; k < events.size(); ++k) {
                try {
                    ids[k] = database_->insert(*events[k]);
                } catch (const DatabaseError& failure) {
                    failures[k] = failure.text();
                    event_specific[k] = failure.is_event_specific();
                } catch (const std::exception& failure) {
                    failures[k] = QString::fromStdString(failure.what());
                }
            }
        }
    } catch (const std::exception& failure) {
        for (std::size_t k = 0; k < events.size(); ++k)
            failures[k] = QString::fromStdString(failure.what());
    }

    std::vector<const Entry*> newly_kept;
    bool kept_changed = false;
    for (std::size_t k = 0; k < events.size(); ++k) {
        auto [ticket, index] = owners[k];
        if (!ticket) {
            const Entry& entry = earlier[k].entry;
            if (ids[k]) {
                log_stored(*ids[k], entry);
                kept_changed = true;
            } else if (event_specific[k]) {
                log_refused(Outcome{Outcome::State::lost, std::nullopt, failures[k]}, entry);
                kept_changed = true;
            } else {
                // Back in its place: the journal may hold more than the bound.
                restore(std::move(earlier[k]));
            }
            continue;
        }
        Outcome& outcome = ticket->outcomes[index];
        if (ids[k]) {
            outcome.state = Outcome::State::stored;
            outcome.id = ids[k];
        } else if (event_specific[k]) {
            outcome.state = Outcome::State::lost;
            outcome.failure = failures[k];
        } else {
            keep(ticket->entries[index], outcome, failures[k]);
            if (outcome.state == Outcome::State::kept)
                newly_kept.push_back(&ticket->entries[index]);
        }
    }
    if (kept_changed)
        rewrite_journal();
    else if (!newly_kept.empty())
        append_journal(newly_kept);
    // Kept events now in the history: the list catches up.
    if (kept_changed)
        messages_->post(HistoryRefreshMessage{});
}

void EventStore::keep(Entry entry, Outcome& outcome, const QString& failure)
{
    const std::size_t bytes = cost(entry);
    std::lock_guard lock(mutex_);
    outcome.failure = failure;
    if (kept_.size() >= MAX_KEPT_EVENTS || kept_bytes_ + bytes > MAX_KEPT_BYTES) {
        outcome.state = Outcome::State::lost;
        outcome.failure +=
            QStringLiteral("\n%1 events already wait to be saved; this one is not kept").arg(kept_.size());
        return;
    }
    outcome.state = Outcome::State::kept;
    kept_bytes_ += bytes;
    kept_.push_back(Kept{std::move(entry), bytes});
}

void EventStore::restore(Kept kept)
{
    std::lock_guard lock(mutex_);
    kept_bytes_ += kept.bytes;
    kept_.push_back(std::move(kept));
}

void EventStore::load_journal()
{
    QFile file(journal_path_);
    if (!file.exists())
        return;
    if (!file.open(QIODevice::ReadOnly)) {
        set_journal_aside(file.errorString());
        return;
    }
    int unreadable = 0;
    // One buffer for every line: a line read with a size limit would allocate that whole limit each time.
    QByteArray buffer(static_cast<qsizetype>(MAX_KEPT_BYTES) + 1, Qt::Uninitialized);
    while (!file.atEnd()) {
        const qint64 length = file.readLine(buffer.data(), buffer.size());
        if (length < 0) {
            const QString reason = file.errorString();
            file.close();
            set_journal_aside(reason);
            break;
        }
        const QByteArray line(buffer.constData(), static_cast<qsizetype>(length));
        if (line.trimmed().isEmpty())
            continue;
        std::optional<Entry> entry = journal_entry(line);
        if (!entry) {
            ++unreadable;
            continue;
        }
        // The journal was bounded when written, and what it holds is all there is of these calls.
        const std::size_t bytes = cost(*entry);
        restore(Kept{std::move(*entry), bytes});
    }
    DiagnosticLog::instance().warning(
        QStringLiteral("%1 emergency events from an earlier run wait to be saved in the history%2")
            .arg(kept_.size())
            .arg(unreadable ? QStringLiteral(" (%1 unreadable lines skipped)").arg(unreadable) : QString()));
}

void EventStore::set_journal_aside(const QString& reason)
{
    // Never rewritten or removed later: it may hold calls that are in no other place.
    const QString aside =
        journal_path_ + QDateTime::currentDateTime().toString(QStringLiteral("'.unread-'yyyyMMdd-HHmmss"));
    const bool moved = QFile::rename(journal_path_, aside);
    DiagnosticLog::instance().error(
        QStringLiteral("The journal of unsaved emergency events could not be read"),
        reason + (moved ? QStringLiteral("\nmoved to ") + aside : QStringLiteral("\npath=") + journal_path_));
    // What was read before the failure is journaled again in its own place.
    if (moved)
        rewrite_journal();
}

void EventStore::append_journal(const std::vector<const Entry*>& entries)
{
    QFile file(journal_path_);
    QByteArray lines;
    for (const Entry* entry : entries)
        lines += journal_line(*entry);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append) || file.write(lines) != lines.size() || !file.flush()) {
        DiagnosticLog::instance().error(QStringLiteral("Unsaved emergency events could not be written to the journal"),
                                        file.errorString() + QStringLiteral("\npath=") + journal_path_);
    }
}

void EventStore::rewrite_journal()
{
    QByteArray lines;
    {
        std::lock_guard lock(mutex_);
        for (const Kept& kept : kept_)
            lines += journal_line(kept.entry);
    }
    if (lines.isEmpty()) {
        QFile::remove(journal_path_);
        return;
    }
    QSaveFile file(journal_path_);
    if (!file.open(QIODevice::WriteOnly) || file.write(lines) != lines.size() || !file.commit()) {
        DiagnosticLog::instance().error(QStringLiteral("Unsaved emergency events could not be written to the journal"),
                                        file.errorString() + QStringLiteral("\npath=") + journal_path_);
    }
}

} // namespace olvane
