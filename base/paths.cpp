/*
 * Derives the data folder from the environment and places the database, settings and log files in
 * it, with native separators.
 */
#include "base/paths.h"

#include "base/constants.h"

#include <QDir>
#include <QStandardPaths>

namespace olvane {

AppPaths AppPaths::in_folder(const QString& app_data_dir)
{
    const QDir dir(app_data_dir);
    const auto file = [&dir](const char* name) {
        return QDir::toNativeSeparators(dir.filePath(QString::fromLatin1(name)));
    };
    return AppPaths{QDir::toNativeSeparators(app_data_dir), file(DATABASE_FILE_NAME), file(SETTINGS_FILE_NAME),
                    file(LOG_FILE_NAME)};
}

QString app_data_dir_from_environment()
{
    QString base = qEnvironmentVariable("LOCALAPPDATA");
    // An unset variable and an empty one both read as empty, so both take the home folder.
    if (base.isEmpty())
        base = QDir(QDir::homePath()).filePath(QStringLiteral("AppData/Local"));
    return QDir(base).filePath(QStringLiteral("Morrowell/Olvane"));
}

const AppPaths& app_paths()
{
    // Built on the first call; later environment changes have no effect.
    static const AppPaths paths = AppPaths::in_folder(app_data_dir_from_environment());
    return paths;
}

} // namespace olvane
