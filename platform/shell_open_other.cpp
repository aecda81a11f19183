/*
 * Reports folder opening as unavailable: the query returns false and each attempt fails with a
 * fixed text.
 */
#include "platform/shell_open.h"

namespace olvane {

bool can_open_folders()
{
    return false;
}

bool open_folder_in_file_manager(const std::string&, std::string* error_text)
{
    if (error_text != nullptr) {
        *error_text = "Opening folders is available on Windows only.";
    }
    return false;
}

} // namespace olvane
