#pragma once

#include <QCoreApplication>
#include <QDir>
#include <QProcessEnvironment>
#include <QString>

namespace olvane::testing {

// The program as built beside the tests.
inline QString program_path()
{
    return QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("../app/olvane"));
}

// The environment that starts the program on a data folder of the test's own, with no real screen.
inline QProcessEnvironment program_environment(const QString& local_app_data)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("LOCALAPPDATA"), local_app_data);
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    return environment;
}

} // namespace olvane::testing
