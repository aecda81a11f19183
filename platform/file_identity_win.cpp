#include "platform/file_identity.h"

#include "platform/windows_text.h"

#include "platform/windows_api.h"

namespace olvane::platform {

std::optional<FileIdentity> file_identity(const std::string& path_utf8)
{
    // Opened for no access at all and shared with everyone: it never stands in another program's way.
    HANDLE handle =
        CreateFileW(windows::widen(path_utf8).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return std::nullopt;
    BY_HANDLE_FILE_INFORMATION information{};
    const bool known = GetFileInformationByHandle(handle, &information) != 0;
    CloseHandle(handle);
    if (!known)
        return std::nullopt;
    return FileIdentity{information.dwVolumeSerialNumber,
                        (std::uint64_t(information.nFileIndexHigh) << 32) | information.nFileIndexLow};
}

} // namespace olvane::platform
