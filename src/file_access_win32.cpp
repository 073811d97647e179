// The file layer on Windows: the C runtime's descriptors for reading members, a temporary
// archive whose handle forbids deletion by others until it is renamed through that handle,
// and the kernel's calls for attributes, removing and comparing files.
#include "file_access.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <sys/stat.h>
#include <windows.h>

#include "packing_rules.h"

namespace vek {

void release_member_buffer(char* buffer) { std::free(buffer); }


char* allocate_member_buffer(std::int64_t size) {
    return static_cast<char*>(std::malloc(size > 0 ? static_cast<std::size_t>(size) : 1));
}

int open_for_reading(const std::string& path) {
    int fd = -1;
    if (_sopen_s(&fd, path.c_str(), _O_RDONLY | _O_BINARY, _SH_DENYNO, 0) != 0) return -1;
    return fd;
}

std::int64_t regular_file_size(int fd) {
    struct _stat64 status;
    if (_fstat64(fd, &status) != 0 || (status.st_mode & _S_IFMT) != _S_IFREG) return -1;
    return status.st_size;
}

std::int64_t read_up_to(int fd, char* buffer, std::int64_t count) {
    std::int64_t done = 0;
    while (done < count) {
        const auto chunk = static_cast<unsigned>(std::min<std::int64_t>(count - done, INT_MAX));
        const int got = _read(fd, buffer + done, chunk);
        if (got < 0) return -1;
        if (got == 0) break;
        done += got;
    }
    return done;
}

void close_file(int fd) { _close(fd); }

std::string final_target(const std::string& path) { return path; }

replace_check check_replace(const std::string& path) {
    const DWORD attributes = GetFileAttributesA(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return replace_check::nothing_there;
    constexpr DWORD not_replaceable =
        FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE | FILE_ATTRIBUTE_READONLY;
    return (attributes & not_replaceable) != 0 ? replace_check::refused
                                               : replace_check::replaceable;
}

void remove_leftover_temporaries(const std::string& target) {
    const std::string folder(folder_of(target));
    const std::string prefix = temporary_name_prefix(target);
    WIN32_FIND_DATAA found;
    const HANDLE search = FindFirstFileA((folder + prefix + "*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return;
    do {
        const std::string_view name = found.cFileName;
        if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ||
            name.size() <= prefix.size() + 4 || name.substr(0, prefix.size()) != prefix ||
            name.substr(name.size() - 4) != ".tmp") {
            continue;
        }
        // A running run holds its file open without letting anyone delete it, so this only
        // removes the files of runs that have ended.
        DeleteFileA((folder + std::string(name)).c_str());
    } while (FindNextFileA(search, &found));
    FindClose(search);
}

std::FILE* create_temporary(const std::string& target, std::string& path) {
    const std::string start = std::string(folder_of(target)) + temporary_name_prefix(target) +
                              std::to_string(GetCurrentProcessId()) + "-";
    for (int attempt = 0; attempt < 100; ++attempt) {
        path = start + std::to_string(attempt) + ".tmp";
        // Shared for reading only: while this handle is open, no other run can delete or
        // rename the file. DELETE access lets this run rename it before it lets go.
        const HANDLE handle = CreateFileA(path.c_str(), GENERIC_WRITE | DELETE, FILE_SHARE_READ,
                                          nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle == INVALID_HANDLE_VALUE) {
            const DWORD error = GetLastError();
            if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) continue;
            break;
        }
        const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_WRONLY | _O_BINARY);
        std::FILE* file = fd < 0 ? nullptr : _fdopen(fd, "wb");
        if (file != nullptr) return file;
        if (fd < 0) CloseHandle(handle);
        else _close(fd);
        DeleteFileA(path.c_str());
        break;
    }
    path.clear();
    return nullptr;
}

namespace {

HANDLE handle_of(std::FILE* file) {
    return reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)));
}

std::wstring wide(const std::string& text) {
    const int length = MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()),
                                           nullptr, 0);
    std::wstring converted(static_cast<std::size_t>(length > 0 ? length : 0), L'\0');
    MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), converted.data(),
                        length);
    return converted;
}

// Renames the open file to `target`, replacing a file there. The new name goes as a full
// path: a bare name would be taken relative to the current folder.
bool rename_open_file(HANDLE file, const std::string& target) {
    const std::wstring name = wide(target);
    const DWORD length = GetFullPathNameW(name.c_str(), 0, nullptr, nullptr);
    if (name.empty() || length == 0) return false;
    std::vector<char> block(sizeof(FILE_RENAME_INFO) + sizeof(wchar_t) * length);
    auto* info = reinterpret_cast<FILE_RENAME_INFO*>(block.data());
    const DWORD written = GetFullPathNameW(name.c_str(), length, info->FileName, nullptr);
    if (written == 0 || written >= length) return false;
    info->ReplaceIfExists = TRUE;
    info->RootDirectory = nullptr;
    info->FileNameLength = static_cast<DWORD>(sizeof(wchar_t) * written);
    return SetFileInformationByHandle(file, FileRenameInfo, info,
                                      static_cast<DWORD>(block.size())) != 0;
}

}  // namespace

void copy_permissions(const std::string& previous, std::FILE* temporary) {
    DWORD attributes = GetFileAttributesA(previous.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return;
    attributes &= FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                  FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
    FILE_BASIC_INFO info{};  // zero times: left as they are
    info.FileAttributes = attributes != 0 ? attributes : FILE_ATTRIBUTE_NORMAL;
    SetFileInformationByHandle(handle_of(temporary), FileBasicInfo, &info, sizeof info);
}

bool flush_to_disk(std::FILE* file) {
    return std::fflush(file) == 0 && _commit(_fileno(file)) == 0;
}

bool close_and_replace(std::FILE* temporary, const std::string& temporary_path,
                       const std::string& target) {
    // A second handle keeps the file held while the stream is closed and its close checked;
    // the rename then goes through that handle.
    HANDLE held = nullptr;
    const BOOL duplicated = DuplicateHandle(GetCurrentProcess(), handle_of(temporary),
                                            GetCurrentProcess(), &held, 0, FALSE,
                                            DUPLICATE_SAME_ACCESS);
    const bool closed = std::fclose(temporary) == 0;
    bool renamed = closed && duplicated && rename_open_file(held, target);
    if (duplicated) CloseHandle(held);
    if (closed && !renamed) {  // a file system that can't rename an open file
        renamed = MoveFileExA(temporary_path.c_str(), target.c_str(),
                              MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
    }
    return renamed;
}

void discard_temporary(std::FILE* temporary, const std::string& temporary_path) {
    if (temporary != nullptr) {
        // Marked for deletion while still held, so it goes when the handle closes.
        FILE_DISPOSITION_INFO dispose{TRUE};
        SetFileInformationByHandle(handle_of(temporary), FileDispositionInfo, &dispose,
                                   sizeof dispose);
        std::fclose(temporary);
    }
    DeleteFileA(temporary_path.c_str());
}

bool file_exists(const std::string& path) {
    return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

namespace {
bool file_identity(const std::string& path, BY_HANDLE_FILE_INFORMATION& info) {
    HANDLE handle = CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return false;
    const bool ok = GetFileInformationByHandle(handle, &info) != 0;
    CloseHandle(handle);
    return ok;
}
}  // namespace

bool same_file(const std::string& a, const std::string& b) {
    BY_HANDLE_FILE_INFORMATION first, second;
    return file_identity(a, first) && file_identity(b, second) &&
           first.dwVolumeSerialNumber == second.dwVolumeSerialNumber &&
           first.nFileIndexHigh == second.nFileIndexHigh &&
           first.nFileIndexLow == second.nFileIndexLow;
}


}  // namespace vek

