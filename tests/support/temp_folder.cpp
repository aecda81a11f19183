/*
 * Reads and writes whole files for tests; a file that cannot be opened gives empty bytes or is
 * silently not written.
 */
#include "tests/support/temp_folder.h"

#include <QFile>

namespace olvane::testing {

QByteArray read_file(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

void write_file(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        file.write(bytes);
}

} // namespace olvane::testing
