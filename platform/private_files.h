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

// The service's data folder, which its consoles read the history from: the folder may be entered and listed by
// group_name, and the files named in readable (the history and what SQLite keeps beside it) read by it, never
// written; every other regular file stays the user's alone. The folder and those files are given to the group
// where they are not yet its (the process must be in it). A group that does not exist leaves the folder private
// as make_folder_private does, with a failure saying so. tightened lists every entry whose mode changed.
PrivateFolderResult share_folder_with_group(const std::string& folder_utf8, const std::string& group_name,
                                            const std::vector<std::string>& readable);

} // namespace olvane::platform
