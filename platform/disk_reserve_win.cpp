/*
 * Takes disk space by setting a file's allocation and length, and frees it by deleting the file.
 * Nothing is remembered between calls: reserve, release and held each ask the file system about
 * the path, and each turns down directories and reparse points.
 */
#include "platform/disk_reserve.h"

#include "platform/windows_text.h"

#include "platform/windows_api.h"
#include "platform/windows_handle.h"

namespace olvane::platform {

namespace {

using windows::Handle;

bool is_reserve(DWORD attributes, unsigned long long size, std::uint64_t bytes)
{
    return (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0 && size >= bytes;
}

} // namespace

bool DiskReserve::reserve(std::string& error) const
{
    const std::wstring path = windows::widen(path_);
    // No sharing: nothing else writes into it while the room is taken. A reparse point is opened as
    // itself, never followed.
    const Handle file(CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, 0, nullptr, OPEN_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (file.get() == INVALID_HANDLE_VALUE) {
        error = windows::system_error_text(GetLastError(), "Windows error ");
        return false;
    }
    BY_HANDLE_FILE_INFORMATION information = {};
    // A path can also open a device, so the type of the handle is checked before its attributes.
    if (GetFileType(file.get()) != FILE_TYPE_DISK || !GetFileInformationByHandle(file.get(), &information) ||
        (information.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
        error = "not a regular file";
        return false;
    }
    // The size comes in two 32-bit halves: high 1 and low 0 make 4,294,967,296 bytes. Widening
    // before the shift keeps the high half from being lost.
    const unsigned long long size =
        (static_cast<unsigned long long>(information.nFileSizeHigh) << 32) | information.nFileSizeLow;
    if (is_reserve(information.dwFileAttributes, size, bytes_))
        return true;
    // The end of the file too: NTFS gives back what lies past the end when the file is closed.
    FILE_ALLOCATION_INFO allocation = {};
    allocation.AllocationSize.QuadPart = static_cast<LONGLONG>(bytes_);
    FILE_END_OF_FILE_INFO end = {};
    end.EndOfFile.QuadPart = static_cast<LONGLONG>(bytes_);
    // Reached only when the file is shorter than bytes_, so neither call cuts anything off.
    if (SetFileInformationByHandle(file.get(), FileAllocationInfo, &allocation, sizeof allocation) &&
        SetFileInformationByHandle(file.get(), FileEndOfFileInfo, &end, sizeof end))
        return true;
    // Read before the removal below, whose own call could replace the last error.
    error = windows::system_error_text(GetLastError(), "Windows error ");
    // Part of a reserve would be taken for the whole of one.
    FILE_DISPOSITION_INFO remove = {};
    // The file goes when the handle closes on return; this needs the DELETE access asked for at
    // the open.
    remove.DeleteFile = TRUE;
    SetFileInformationByHandle(file.get(), FileDispositionInfo, &remove, sizeof remove);
    return false;
}

bool DiskReserve::release() const
{
    const std::wstring path = windows::widen(path_);
    // For a link these are the attributes of the link itself, so it is recognised and left in
    // place.
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES ||
        (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0)
        return false;
    return DeleteFileW(path.c_str()) != 0;
}

bool DiskReserve::held() const
{
    WIN32_FILE_ATTRIBUTE_DATA data = {};
    if (!GetFileAttributesExW(windows::widen(path_).c_str(), GetFileExInfoStandard, &data))
        return false;
    const unsigned long long size = (static_cast<unsigned long long>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    return is_reserve(data.dwFileAttributes, size, bytes_);
}

} // namespace olvane::platform
