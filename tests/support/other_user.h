#pragma once

#include <QString>

#include <optional>

#include <sys/types.h>

namespace olvane::testing {

// Permission bits do not stop root, so tests of refused access run their program as "nobody" then.
constexpr uid_t NOBODY = 65534;

// For QProcess::setChildProcessModifier: becomes nobody, or ends the child with status 126.
void become_nobody_or_exit();

// A copy of `program` in `folder` (made here) that nobody can reach and run: the build tree may sit in a
// private home folder. Nothing, with the reason in `why`, when the folder itself is out of nobody's reach.
std::optional<QString> copy_for_nobody(const QString& program, const QString& folder, QString* why);

} // namespace olvane::testing
