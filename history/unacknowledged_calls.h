#pragma once

#include "base/event_record.h"

#include <QDateTime>
#include <QString>
#include <QtGlobal>

#include <optional>
#include <vector>

namespace olvane {

// The calls whose alerts were never acknowledged, read at start so they can be shown again. Only calls
// that arrived while the reopening was on count: before that, an acknowledgement may have left no record.
// The first such event id is kept in a table of its own (`alert_reopen_start`, one row), made only once the
// option is turned on. Each call opens its own connection; callable from any thread. Every failure throws
// DatabaseError.

// Remembers that calls from first_event_id on (by default: the next event) may be reopened; an earlier mark
// stays unless replace.
void mark_reopen_start(const QString& database_file, bool replace, std::optional<qint64> first_event_id = {});
// Forgets the mark (the option was turned off): acknowledgements may go unrecorded from now on.
void clear_reopen_start(const QString& database_file);
// The first event id that may be reopened, or nothing without a mark.
std::optional<qint64> fetch_reopen_start(const QString& database_file, int wait_ms = 10'000);

// The highest event id stored, 0 for an empty history.
qint64 newest_event_id(const QString& database_file, int wait_ms = 10'000);

// Which calls to look at: the ids from first_id to last_id, and any other ids (events an earlier run
// journaled and this one stored).
struct UnacknowledgedQuery
{
    qint64 first_id = 1;
    qint64 last_id = 0;
    std::vector<qint64> other_ids;
    // Calls received before this are left alone; a time that cannot be read counts as recent.
    QDateTime since;
    // The newest calls read whole; the others are counted.
    int limit = 0;
    // The raw message is read up to this many characters: the monitor shows its start only, and this many
    // take less than its 4 KiB in UTF-8.
    int raw_characters = 1024;
};

struct UnacknowledgedCalls
{
    // Newest first, each with its id; a raw message cut to raw_characters ends the record's text there.
    std::vector<EventRecord> calls;
    // Those whose raw message was cut, by index into calls.
    std::vector<bool> raw_cut;
    // Beyond the limit: not read.
    qint64 not_read = 0;
};

// Every call in the query that has no acknowledgement record and is no full test.
UnacknowledgedCalls fetch_unacknowledged_calls(const QString& database_file, const UnacknowledgedQuery& query,
                                               int wait_ms = 10'000);

// An event's received_at ("2026-01-31 09:05:00 PM") as local time; nothing for another form.
std::optional<QDateTime> parse_received_at(const QString& text);

} // namespace olvane
