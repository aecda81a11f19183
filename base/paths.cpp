#include "base/paths.h"

#include <QDir>
#include <QStandardPaths>

namespace olvane {

AppPaths AppPaths::in_folder(const QString& app_data_dir)
{
    const QDir dir(app_data_dir);
    return AppPaths{QDir::toNativeSeparators(app_data_dir),
                    QDir::toNativeSeparators(dir.filePath(QStringLiteral("Olvane_History.db"))),
                    QDir::toNativeSeparators(dir.filePath(QStringLiteral("Olvane_Email_Settings.json"))),
                    QDir::toNativeSeparators(dir.filePath(QStringLiteral("Olvane_Application.log")))};
}

QString app_data_dir_from_environment()
{
    QString base = qEnvironmentVariable("LOCALAPPDATA");
    if (base.isEmpty())
        base = QDir(QDir::homePath()).filePath(QStringLiteral("AppData/Local"));
    return QDir(base).filePath(QStringLiteral("Morrowell/Olvane"));
}

const AppPaths& app_paths()
{
    static const AppPaths paths = AppPaths::in_folder(app_data_dir_from_environment());
    return paths;
}

} // namespace olvane
