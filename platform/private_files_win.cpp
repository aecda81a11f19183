#include "platform/private_files.h"

namespace olvane::platform {

// %LOCALAPPDATA% is readable by its own user only, and what is made inside inherits that.
void keep_new_files_private() {}

PrivateFolderResult make_folder_private(const std::string&)
{
    return {};
}

// The service's folder under %ProgramData% gets its access list from the installer.
PrivateFolderResult share_folder_with_group(const std::string&, const std::string&, const std::vector<std::string>&)
{
    return {};
}

} // namespace olvane::platform
