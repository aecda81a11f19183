/*
 * Opens a path through Win32 and hands out its bytes only once the open handle, not the path, has
 * proved to be a disk file and no folder. One route reads the whole file into memory under a
 * limit. The other keeps the checked handle in the reader, which callers then drain in slices from
 * the handle's own file position. Both share writing and deleting with other processes, so a file
 * can change between the check and the last read.
 */
#include "platform/regular_file.h"

#include "platform/windows_text.h"

#include "platform/windows_api.h"
#include "platform/windows_handle.h"

#include <algorithm>

namespace olvane::platform {

namespace {

using windows::Handle;

RegularFileRead failed(DWORD error)
{
    RegularFileRead result;
    result.status = RegularFileRead::Status::failed;
    result.reason = windows::system_error_text(error, "Windows error ");
    return result;
}

} // namespace

RegularFileRead read_regular_file(const std::string& path_utf8, std::size_t max_bytes)
{
    RegularFileRead result;
    // Backup semantics: a folder opens too, and is then refused as not regular.
    const Handle file(CreateFileW(windows::widen(path_utf8).c_str(), GENERIC_READ,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (file.get() == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
            result.status = RegularFileRead::Status::missing;
            return result;
        }
        return failed(error);
    }
    BY_HANDLE_FILE_INFORMATION information = {};
    // The order matters: a pipe or console is turned away by its type before file information is
    // asked for, and the attributes are read only once that query has filled them.
    if (GetFileType(file.get()) != FILE_TYPE_DISK || !GetFileInformationByHandle(file.get(), &information) ||
        (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        result.status = RegularFileRead::Status::not_regular;
        return result;
    }
    // The size comes in two 32-bit halves: high 1 and low 5 make 4294967301.
    const unsigned long long size =
        (static_cast<unsigned long long>(information.nFileSizeHigh) << 32) | information.nFileSizeLow;
    if (size > max_bytes) {
        result.status = RegularFileRead::Status::too_large;
        result.size = size;
        return result;
    }
    // The file may grow while it is read: never take more than the limit.
    result.bytes.resize(max_bytes + 1);
    std::size_t done = 0;
    while (done < result.bytes.size()) {
        DWORD got = 0;
        // Asking for at most 1 MiB at a time keeps the count within a DWORD, however large the
        // limit.
        const DWORD wanted = static_cast<DWORD>(std::min<std::size_t>(result.bytes.size() - done, 1u << 20));
        if (!ReadFile(file.get(), result.bytes.data() + done, wanted, &got, nullptr))
            return failed(GetLastError());
        if (got == 0)
            break;
        done += got;
    }
    // The buffer's one spare byte reveals growth: with a limit of 10, a file grown from 10 to 15
    // bytes stops at done = 11, and 11 is the size reported.
    if (done > max_bytes) {
        result.status = RegularFileRead::Status::too_large;
        result.size = done;
        result.bytes.clear();
        return result;
    }
    result.bytes.resize(done);
    result.status = RegularFileRead::Status::ok;
    return result;
}

RegularFileRead::Status RegularFileReader::open(const std::string& path_utf8, std::string& reason)
{
    // Reopening releases the earlier file first, so a failed open leaves the reader closed with
    // size 0.
    close();
    // A raw handle, since it must outlive this call; until handle_ takes it, a refusal has to
    // close it by hand.
    HANDLE file = CreateFileW(windows::widen(path_utf8).c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)
            return RegularFileRead::Status::missing;
        reason = windows::system_error_text(error, "Windows error ");
        return RegularFileRead::Status::failed;
    }
    BY_HANDLE_FILE_INFORMATION information = {};
    if (GetFileType(file) != FILE_TYPE_DISK || !GetFileInformationByHandle(file, &information) ||
        (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        CloseHandle(file);
        return RegularFileRead::Status::not_regular;
    }
    handle_ = reinterpret_cast<std::intptr_t>(file);
    size_ = (static_cast<unsigned long long>(information.nFileSizeHigh) << 32) | information.nFileSizeLow;
    return RegularFileRead::Status::ok;
}

void RegularFileReader::close()
{
    // The guard lets close run repeatedly, as open and the destructor both call it.
    if (handle_ != INVALID)
        CloseHandle(reinterpret_cast<HANDLE>(handle_));
    handle_ = INVALID;
    size_ = 0;
}

// Needs an open reader. A slice is capped at 1 MiB, so a shorter count than asked is not the end;
// size() does not bound the reading either.
long long RegularFileReader::read_some(char* buffer, std::size_t length, std::string& reason)
{
    DWORD got = 0;
    const DWORD wanted = static_cast<DWORD>(std::min<std::size_t>(length, 1u << 20));
    if (!ReadFile(reinterpret_cast<HANDLE>(handle_), buffer, wanted, &got, nullptr)) {
        reason = windows::system_error_text(GetLastError(), "Windows error ");
        return -1;
    }
    return got;
}

} // namespace olvane::platform
