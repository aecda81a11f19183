#pragma once

// The data folder holds every emergency call: on a shared computer other users must not read it. Off
// Windows the process makes its files for its user only, and a folder left readable by an earlier copy is
// tightened at start. On Windows the per-user %LOCALAPPDATA% already keeps others out, so both do nothing.
// Standard library and OS only.

#include <string>
#include <vector>

namespace olvane::platform {

// From now on every file and folder this process makes is readable and writable by its user only
// (a umask of 077). Call before the first file is made.
void keep_new_files_private();

struct TightenedEntry
{
    std::string name;      // a file's name in the folder, or empty for the folder itself
    unsigned int old_mode; // its permission bits before
};

struct PrivateFolderResult
{
    std::vector<TightenedEntry> tightened;
    std::vector<std::string> failures; // "name: reason" for each entry that could not be changed
};

// Takes the group and other permissions off the folder and off every regular file directly in it. Links
// in the folder are not followed, so a link cannot make it change a file elsewhere.
PrivateFolderResult make_folder_private(const std::string& folder_utf8);

} // namespace olvane::platform
