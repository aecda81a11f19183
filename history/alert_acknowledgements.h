#pragma once

#include <QString>
#include <QtGlobal>

#include <optional>

namespace olvane {

// When each alert was acknowledged, kept beside the event table (which it never changes) in the same
// history file. The table exists only once the operator has turned the recording on. Each call opens its own
// connection; callable from any thread. Every failure throws DatabaseError.

// Creates the table when missing.
void create_acknowledgement_table(const QString& database_file);
// Stores the moment of the first acknowledgement of an event; a later one for the same event changes nothing.
void record_acknowledgement(const QString& database_file, qint64 event_id, const QString& acknowledged_at);
// The stored moment, or nothing when the event was not acknowledged or the table does not exist. Waits
// wait_ms at the most for a lock another connection holds: a read on the GUI thread gives up sooner.
std::optional<QString> fetch_acknowledgement(const QString& database_file, qint64 event_id, int wait_ms = 10'000);

} // namespace olvane
