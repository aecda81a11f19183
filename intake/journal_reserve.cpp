/*
 * Makes and gives up a reserve file beside the history database; both steps rebuild its path from
 * the database file's name, so they meet on the same file without shared state.
 */
#include "intake/journal_reserve.h"

#include "base/diagnostic_log.h"
#include "platform/disk_reserve.h"

#include <QDir>

namespace olvane {

QString journal_reserve_path(const QString& database_file)
{
    // Appended to the whole name, so "history.db" gives "history.db.reserve" in the same
    // directory; a changed suffix would leave a reserve made earlier unfound.
    return database_file + QStringLiteral(".reserve");
}

void reserve_journal_room(const QString& database_file)
{
    const platform::DiskReserve reserve(journal_reserve_path(database_file).toStdString());
    std::string error;
    if (!reserve.reserve(error))
        DiagnosticLog::instance().warning(
            QStringLiteral("Could not keep %1 bytes of room for unsaved emergency events in %2: %3")
                .arg(platform::DiskReserve::DEFAULT_BYTES)
                .arg(QDir::toNativeSeparators(QString::fromStdString(reserve.path())), QString::fromStdString(error)));
}

bool release_journal_room(const QString& database_file)
{
    const platform::DiskReserve reserve(journal_reserve_path(database_file).toStdString());
    // Leaves before the warning, so the log reports room given back only when the release
    // succeeded.
    if (!reserve.release())
        return false;
    DiagnosticLog::instance().warning(
        QStringLiteral("Gave back the room kept for unsaved emergency events (%1) to write them down")
            .arg(QDir::toNativeSeparators(QString::fromStdString(reserve.path()))));
    return true;
}

} // namespace olvane
