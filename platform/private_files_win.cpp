#include "platform/private_files.h"

namespace olvane::platform {

// %LOCALAPPDATA% is readable by its own user only, and what is made inside inherits that.
void keep_new_files_private() {}

PrivateFolderResult make_folder_private(const std::string&)
{
    return {};
}

} // namespace olvane::platform
