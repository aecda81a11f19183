/*
 * Implements the append-only file on Windows with a Win32 handle kept as an integer. Both ways of
 * opening first close the previous file and store the new handle only once it has passed the
 * checks, so a failed open leaves the object closed. The handle has no append mode of its own, so
 * each write first seeks to the end.
 */
#include "platform/append_file.h"

#include "platform/windows_text.h"

#include "platform/windows_api.h"

#include <algorithm>

namespace olvane::platform {

namespace {

// The header stores the handle as std::intptr_t and so needs no Windows types; its INVALID of -1
// matches INVALID_HANDLE_VALUE.
HANDLE as_handle(std::intptr_t handle)
{
    return reinterpret_cast<HANDLE>(handle);
}

} // namespace

// Follows a symbolic link to its target, unlike open_regular.
bool AppendFile::open(const std::string& path_utf8, std::string& error, bool* not_regular)
{
    close();
    if (not_regular)
        *not_regular = false;
    const std::wstring path = windows::widen(path_utf8);
    // Delete sharing: another program may rename or remove the log while it is open, as on other systems.
    const HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        // Saved at once, since the attribute query below can overwrite the thread's last error.
        const DWORD failure = GetLastError();
        // A folder in its place is refused with access denied.
        const DWORD attributes = GetFileAttributesW(path.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
            if (not_regular)
                *not_regular = true;
            error = "not a regular file";
        } else {
            error = windows::system_error_text(failure, "Windows error ");
        }
        return false;
    }
    // Device names and pipes can open successfully too, so the kind of handle is checked before it
    // is kept.
    if (GetFileType(file) != FILE_TYPE_DISK) {
        CloseHandle(file);
        if (not_regular)
            *not_regular = true;
        error = "not a regular file";
        return false;
    }
    handle_ = reinterpret_cast<std::intptr_t>(file);
    return true;
}

bool AppendFile::open_regular(const std::string& path_utf8, std::string& error)
{
    close();
    // The reparse point itself is opened, never what it names, and judged before anything is written.
    const HANDLE file = CreateFileW(windows::widen(path_utf8).c_str(), GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        error = windows::system_error_text(GetLastError(), "Windows error ");
        return false;
    }
    // Zeroed because the checks below stop at the first failure: if the type is wrong, the
    // attributes are never filled in and the error text falls to "not a regular file".
    BY_HANDLE_FILE_INFORMATION info = {};
    if (GetFileType(file) != FILE_TYPE_DISK || !GetFileInformationByHandle(file, &info) ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
        error = (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ? "a symbolic link" : "not a regular file";
        CloseHandle(file);
        return false;
    }
    handle_ = reinterpret_cast<std::intptr_t>(file);
    return true;
}

void AppendFile::close()
{
    if (handle_ != INVALID)
        CloseHandle(as_handle(handle_));
    // The reset lets close run again without effect, as when the destructor follows an explicit
    // close.
    handle_ = INVALID;
}

long long AppendFile::size() const
{
    LARGE_INTEGER size = {};
    if (handle_ == INVALID || !GetFileSizeEx(as_handle(handle_), &size))
        return -1;
    return size.QuadPart;
}

long long AppendFile::write_some(const char* data, std::size_t length, std::string& error)
{
    // One writer: the end of the file is where the last write stopped or the truncation left it.
    LARGE_INTEGER zero = {};
    DWORD written = 0;
    // WriteFile takes a 32-bit count, and a plain cast would turn 4 GiB into 0. With the cap, a 3
    // GiB request writes at most 1 GiB (1,073,741,824 bytes), and the caller continues from the
    // returned count.
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(length, 1u << 30));
    if (!SetFilePointerEx(as_handle(handle_), zero, nullptr, FILE_END) ||
        !WriteFile(as_handle(handle_), data, chunk, &written, nullptr)) {
        error = windows::system_error_text(GetLastError(), "Windows error ");
        return -1;
    }
    return written;
}

bool AppendFile::truncate(long long length)
{
    LARGE_INTEGER position = {};
    position.QuadPart = length;
    // SetEndOfFile cuts at the current position, hence the seek from the start: a length of 100 on
    // a 150-byte file keeps bytes 0 to 99. A length beyond the end would extend the file.
    return handle_ != INVALID && SetFilePointerEx(as_handle(handle_), position, nullptr, FILE_BEGIN) &&
           SetEndOfFile(as_handle(handle_));
}

} // namespace olvane::platform
