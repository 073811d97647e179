// The file layer on Windows: the C runtime's descriptors for reading members and writing the
// temporary archive, and the kernel's calls for renaming, removing and comparing files.
#include "file_access.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <share.h>
#include <sys/stat.h>
#include <windows.h>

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

std::FILE* create_new_file(const std::string& path, bool& already_exists) {
    int fd = -1;
    const errno_t error = _sopen_s(&fd, path.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY,
                                   _SH_DENYNO, _S_IREAD | _S_IWRITE);
    already_exists = error == EEXIST;
    if (error != 0) return nullptr;
    std::FILE* file = _fdopen(fd, "wb");
    if (file == nullptr) _close(fd);
    return file;
}

bool flush_to_disk(std::FILE* file) {
    return std::fflush(file) == 0 && _commit(_fileno(file)) == 0;
}

bool replace_file(const std::string& from, const std::string& to) {
    return MoveFileExA(from.c_str(), to.c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

bool remove_file(const std::string& path) { return DeleteFileA(path.c_str()) != 0; }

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

int process_id() { return _getpid(); }

void remove_on_interrupt(const std::string&) {}
void keep_on_interrupt() {}

}  // namespace vek

