#pragma once

#include <QString>

namespace olvane {

// The data folder and the files in it. Worked out once from the environment at program load;
// tests build their own with a temporary folder.
struct AppPaths
{
    QString app_data_dir;
    QString database_file;
    QString settings_file;
    QString log_file;

    static AppPaths in_folder(const QString& app_data_dir);
};

// LOCALAPPDATA, else AppData/Local under the home folder, then Morrowell/Olvane.
QString app_data_dir_from_environment();

// The paths fixed at load (APP_DATA_DIR, DATABASE_FILE, SETTINGS_FILE, LOG_FILE).
const AppPaths& app_paths();

} // namespace olvane
