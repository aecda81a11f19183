#pragma once

// Opens a folder in the system's file manager through the shell's "open" action (Windows only).

#include <string>

namespace olvane {

// True where the system has a file manager to open folders in (Windows); the diagnostics window offers
// its "Open Data Folder" button only then.
bool can_open_folders();

// False with the reason in error_text (when given) if the shell refuses or the system has no such action.
bool open_folder_in_file_manager(const std::string& folder_utf8, std::string* error_text);

} // namespace olvane
