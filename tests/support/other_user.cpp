/*
 * Lets a test that runs as root start a program as an unprivileged user. One function copies the
 * program to where that user can reach it; the other, run in the child, drops the ids before the
 * program starts.
 */
#include "tests/support/other_user.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <unistd.h>

namespace olvane::testing {

void become_nobody_or_exit()
{
    // The group goes first: after setuid the process may no longer change it.
    if (::setgid(NOBODY) != 0 || ::setuid(NOBODY) != 0)
        ::_exit(126);
}

std::optional<QString> copy_for_nobody(const QString& program, const QString& folder, QString* why)
{
    const QFileDevice::Permissions open_to_all = QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                 QFileDevice::ExeOwner | QFileDevice::ReadOther | QFileDevice::ExeOther;
    if (!QDir().mkpath(folder) || !QFile::setPermissions(folder, open_to_all)) {
        *why = QStringLiteral("cannot make %1").arg(folder);
        return std::nullopt;
    }
    // Every folder above must let others pass.
    for (QDir dir(QFileInfo(folder).absolutePath()); !dir.isRoot(); dir.cdUp()) {
        // The walk starts at the parent, since the folder itself was opened above.
        if (!(QFileInfo(dir.path()).permissions() & QFileDevice::ExeOther)) {
            *why = QStringLiteral("uid %1 cannot pass through %2; set TMPDIR to a folder it can reach")
                       .arg(NOBODY)
                       .arg(dir.path());
            return std::nullopt;
        }
    }
    const QString copy = QDir(folder).filePath(QFileInfo(program).fileName());
    // QFile::copy never overwrites, so an earlier copy must go first.
    QFile::remove(copy);
    if (!QFile::copy(program, copy) || !QFile::setPermissions(copy, open_to_all)) {
        *why = QStringLiteral("cannot copy %1 to %2").arg(program, copy);
        return std::nullopt;
    }
    return copy;
}

} // namespace olvane::testing
