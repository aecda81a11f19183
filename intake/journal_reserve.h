#pragma once

#include <QString>

namespace olvane {

// Room for the journal of unsaved events, kept beside the history from the start, so that the calls the
// history cannot take are still written down when the disk is full.
QString journal_reserve_path(const QString& database_file);

// At the start; a reserve that cannot be made is logged, never fatal.
void reserve_journal_room(const QString& database_file);

// After a journal append failed: gives the room back and logs it. True when there was room to give, so
// that the append is worth trying once more.
bool release_journal_room(const QString& database_file);

} // namespace olvane
