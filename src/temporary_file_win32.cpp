// The temporary file on Windows. The archive path's final target is found by the system's
// own calls; the temporary file's handle forbids deletion by others while the run writes it,
// and the system's swap (ReplaceFileW) puts it in the previous archive's place, keeping what
// that one had.
#include "temporary_file.h"

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <sys/stat.h>
#include <windows.h>
#include <winioctl.h>

#include "ending_signals.h"
#include "file_access_shared.h"
#include "paths.h"
#include "temporary_file_shared.h"
#include "windows_calls.h"

namespace vek {

namespace {

// The temporary-name prefix of an archive, its file name folded to upper case the way the
// system compares names (any script, not only A to Z), so that PACK.VEK and pack.vek, or
// ПАК.VEK and Пак.VEK, which name one file here, share their leftovers.
std::string temporary_prefix_of(const std::string& target) {
    const std::string_view folder = folder_of(target);
    return temporary_name_prefix(folded(target.substr(folder.size())));
}

// The target a symbolic link names, as it stands in the link (relative to the link's folder
// or full); empty when `link` is no symbolic link.
std::wstring link_target(const std::wstring& link) {
    const HANDLE file = CreateFileW(
        link.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
        OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) return std::wstring();
    // The layout of a symbolic link's reparse data.
    struct symbolic_link_data {
        DWORD tag;
        WORD length, reserved;
        WORD substitute_offset, substitute_length, print_offset, print_length;
        ULONG flags;
        wchar_t names[1];
    };
    std::vector<char> data(MAXIMUM_REPARSE_DATA_BUFFER_SIZE);
    DWORD got = 0;
    const bool read = DeviceIoControl(file, FSCTL_GET_REPARSE_POINT, nullptr, 0, data.data(),
                                      static_cast<DWORD>(data.size()), &got, nullptr) != 0;
    CloseHandle(file);
    const auto* link_data = reinterpret_cast<const symbolic_link_data*>(data.data());
    if (!read || got < sizeof(symbolic_link_data) || link_data->tag != IO_REPARSE_TAG_SYMLINK) {
        return std::wstring();
    }
    std::wstring target(link_data->names + link_data->print_offset / sizeof(wchar_t),
                        link_data->print_length / sizeof(wchar_t));
    if (target.empty()) {  // only the system's form, "\\??\\C:\\..."
        target.assign(link_data->names + link_data->substitute_offset / sizeof(wchar_t),
                      link_data->substitute_length / sizeof(wchar_t));
        if (target.rfind(L"\\??\\", 0) == 0) target.erase(0, 4);
    }
    constexpr ULONG relative = 1;  // SYMLINK_FLAG_RELATIVE
    if ((link_data->flags & relative) != 0) {
        const std::string folder(folder_of(from_wide(link, CP_UTF8)));
        target = to_wide(folder, CP_UTF8) + target;
    }
    return target;
}

// The file that writing the archive at `path` changes: `path` itself, or, where it is a
// symbolic link, the link's final target (which need not exist yet).
std::string final_target(const std::string& path) {
    // An existing archive: the file the system opens under the name, wherever links lead.
    std::wstring current = system_path(path);
    bool followed = false;
    for (int hops = 0; hops < 40; ++hops) {
        const HANDLE file =
            CreateFileW(current.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                        nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        if (file != INVALID_HANDLE_VALUE) {
            std::wstring final_path(32768, L'\0');
            const DWORD length = GetFinalPathNameByHandleW(file, final_path.data(),
                                                           static_cast<DWORD>(final_path.size()),
                                                           FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
            CloseHandle(file);
            if (length == 0 || length >= final_path.size()) break;
            final_path.resize(length);
            return shown_path(final_path);
        }
        // A link to a file not made yet: followed by what the link says, link after link.
        const std::wstring target = link_target(current);
        if (target.empty()) break;
        current = system_path(from_wide(target, CP_UTF8));
        followed = true;
    }
    // Nothing there yet, or a loop of links, which stays a link and is refused.
    return followed ? shown_path(current) : path;
}

// The start of this run's temporary names for the archive at `target`.
std::string run_temporary_start(const std::string& target) {
    return temporary_prefix_of(target) + std::to_string(GetCurrentProcessId()) + "-";
}

// The name ending of the previous archive while `ReplaceFileW` swaps it for the new one.
constexpr std::string_view previous_archive_ending = ".old.tmp";

bool is_previous_archive(const std::string& name) {
    return name.size() > previous_archive_ending.size() &&
           name.compare(name.size() - previous_archive_ending.size(), std::string::npos,
                        previous_archive_ending) == 0;
}

// A new file at a name of this run's that no file has yet, open for writing and deletion and
// shared for reading only; `name` is set to it. INVALID_HANDLE_VALUE where none could be made.
HANDLE create_new_temporary(const std::string& folder, const std::string& start,
                            const std::string& ending, std::string& name) {
    HANDLE handle = INVALID_HANDLE_VALUE;
    name = take_new_name([&](int attempt) { return start + std::to_string(attempt) + ending; },
                         [&](const std::string& tried) {
                             handle = CreateFileW(system_path(folder + tried).c_str(),
                                                  GENERIC_WRITE | DELETE, FILE_SHARE_READ, nullptr,
                                                  CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
                             if (handle != INVALID_HANDLE_VALUE) return name_try::taken;
                             const DWORD error = GetLastError();
                             return error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS
                                        ? name_try::exists
                                        : name_try::failed;
                         });
    return handle;
}

// Marks the open file for deletion, so that it goes when its last handle is closed.
bool delete_on_close(HANDLE file) {
    FILE_DISPOSITION_INFO dispose{TRUE};
    return SetFileInformationByHandle(file, FileDispositionInfo, &dispose, sizeof dispose) != 0;
}

// Renames the open file to `target`, replacing a file there. The new name goes as a full
// path: a bare name would be taken relative to the current folder.
bool rename_open_file(HANDLE file, const std::string& target) {
    const std::wstring name = full_path(system_path(target));
    if (name.empty()) return false;
    std::vector<char> block(sizeof(FILE_RENAME_INFO) + sizeof(wchar_t) * (name.size() + 1));
    auto* info = reinterpret_cast<FILE_RENAME_INFO*>(block.data());
    std::copy(name.begin(), name.end(), info->FileName);
    info->FileName[name.size()] = L'\0';
    info->ReplaceIfExists = TRUE;
    info->RootDirectory = nullptr;
    info->FileNameLength = static_cast<DWORD>(sizeof(wchar_t) * name.size());
    return SetFileInformationByHandle(file, FileRenameInfo, info,
                                      static_cast<DWORD>(block.size())) != 0;
}

// The second name of the archive that this run made and a mapped view kept the system from
// removing: tried again on the next look, so that a run waiting for a holder leaves at most
// this one behind, for the next run's sweep of leftovers.
std::string link_kept;

// Whether another program's hold on the archive at `path` would make replacing it fail, tried
// the way the final step does it, on the file itself and without changing it: a second name
// (a hard link) is made for the file, and an empty file renamed over that name. The system
// refuses that rename for the same holds it refuses the archive's own replacing for, a mapped
// view among them, which no open of the file shows. Where no link can be made (FAT, some
// shares) nothing is told.
bool rename_over_is_refused(const std::string& path, const std::string& folder) {
    const std::string start = run_temporary_start(path);
    std::string link;
    if (!link_kept.empty()) {
        // The link kept by an earlier look is taken again while it is still a name of the
        // archive; where it can be removed now, or names another file, a new one is made.
        const vek::folder here;
        if (!DeleteFileW(system_path(folder + link_kept).c_str()) &&
            same_file(here, path, folder + link_kept)) {
            link = link_kept;
        }
        link_kept.clear();
    }
    if (link.empty()) {
        bool failed = false;
        link = take_new_name(
            [&start](int attempt) { return start + "link-" + std::to_string(attempt) + ".tmp"; },
            [&](const std::string& name) {
                if (CreateHardLinkW(system_path(folder + name).c_str(), system_path(path).c_str(),
                                    nullptr)) {
                    return name_try::taken;
                }
                const DWORD error = GetLastError();
                if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS)
                    return name_try::exists;
                failed = true;
                return name_try::failed;
            });
        if (failed || link.empty()) return false;
    }
    std::string stand_in;
    const HANDLE empty = create_new_temporary(folder, start + "stand-in-", ".tmp", stand_in);
    bool refused = false;
    if (empty != INVALID_HANDLE_VALUE) {
        // Renamed over the link, the empty file takes its name and the link is gone.
        refused = !rename_open_file(empty, folder + link) && GetLastError() == ERROR_ACCESS_DENIED;
        delete_on_close(empty);
        CloseHandle(empty);
    }
    // Where it is still the link. Where a mapped view keeps the system from removing even
    // this second name, it is kept for the next look.
    if (!DeleteFileW(system_path(folder + link).c_str()) && GetLastError() != ERROR_FILE_NOT_FOUND)
        link_kept = link;
    return refused;
}

// Whether a new archive may take the place of what `path` names, and the system's reason
// where it may not.
replace_check check_replace(const std::string& path, const std::string& folder, std::string& why) {
    const std::wstring name = system_path(path);
    const DWORD attributes = GetFileAttributesW(name.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
            return replace_check::nothing_there;
        }
        why = last_error_text();
        return replace_check::refused;
    }
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        why = "it is a folder";
    else if ((attributes & FILE_ATTRIBUTE_READONLY) != 0)
        why = "it is read-only";
    else if ((attributes & FILE_ATTRIBUTE_DEVICE) != 0)
        why = "it is not a regular file";
    if (!why.empty()) return replace_check::refused;
    // Opened for deletion and shared with no one: any other program's handle that reads,
    // writes or deletes it, whatever it shares, makes this fail with a sharing violation.
    const HANDLE alone = CreateFileW(name.c_str(), DELETE | FILE_READ_ATTRIBUTES, 0, nullptr,
                                     OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (alone == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        if (error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION) {
            return replace_check::in_use;
        }
        why = last_error_text();
        return replace_check::refused;
    }
    CloseHandle(alone);
    // No handle holds it; a view that maps it may, with its handle closed long since.
    return rename_over_is_refused(path, folder) ? replace_check::in_use
                                                : replace_check::replaceable;
}

// Waits a little longer for another program to let go of the archive: pauses that double
// from 10 ms, cut so that `waited`, the milliseconds waited so far, comes to one second in
// all. False, without a pause, once the second is up.
bool paused_for_holder(DWORD& waited) {
    constexpr DWORD most = 1000;
    if (waited >= most) return false;
    const DWORD pause = std::min<DWORD>(waited + 10, most - waited);
    Sleep(pause);
    waited += pause;
    return true;
}

// The file that writing the archive `name` in `in` changes, not checked yet.
file_target target_of(const folder& in, const std::string& name) {
    file_target target;
    target.path = final_target(in.path + name);
    target.folder_path = std::string(folder_of(target.path));
    target.name = target.path.substr(target.folder_path.size());
    return target;
}

}  // namespace

file_target find_target(const folder& in, const std::string& name) {
    file_target target = target_of(in, name);
    // A program that holds the archive for a moment (a virus scanner, an indexer) is waited
    // out as the replace waits it out.
    for (DWORD waited = 0;;) {
        target.why.clear();
        target.check = check_replace(target.path, target.folder_path, target.why);
        if (target.check != replace_check::in_use || !paused_for_holder(waited)) return target;
    }
}

std::string temporary_prefix_of(const file_target& target) {
    return temporary_prefix_of(target.path);
}

bool previous_archive_left() { return false; }

bool others_may_rename_in(const file_target&) { return false; }

std::string folder_aside_left() { return std::string(); }

std::vector<std::string> names_starting_with(const file_target& target, const std::string& start) {
    std::vector<std::string> names;
    WIN32_FIND_DATAW found;
    const HANDLE search =
        FindFirstFileExW(system_path(target.folder_path + start + "*").c_str(), FindExInfoBasic,
                         &found, FindExSearchNameMatch, nullptr, 0);
    if (search == INVALID_HANDLE_VALUE) return names;
    do {
        if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
            names.push_back(from_wide(found.cFileName, CP_UTF8));
        }
    } while (FindNextFileW(search, &found));
    FindClose(search);
    return names;
}

namespace {

// A run that ended while the system swapped its archive in may have left the previous archive
// under the name `name` with none at the archive's: it is put back. True where it was.
bool put_back(const file_target& target, const std::string& name) {
    return is_previous_archive(name) &&
           GetFileAttributesW(system_path(target.path).c_str()) == INVALID_FILE_ATTRIBUTES &&
           GetLastError() == ERROR_FILE_NOT_FOUND &&
           MoveFileExW(system_path(target.folder_path + name).c_str(),
                       system_path(target.path).c_str(), MOVEFILE_WRITE_THROUGH);
}

}  // namespace

void put_back_previous_archive(const folder& in, const std::string& name) {
    const file_target target = target_of(in, name);
    const std::string prefix = temporary_prefix_of(target);
    for (const std::string& left : names_starting_with(target, prefix)) {
        if (is_temporary_name(left, prefix) && put_back(target, left)) return;
    }
}

void remove_if_left_over(const file_target& target, const std::string& name) {
    const std::wstring path = system_path(target.folder_path + name);
    if (put_back(target, name)) return;
    // Opened shared with no one: a running run holds its file, which makes this fail, so only
    // the files of runs that have ended are removed, through the handle that found them unheld.
    const HANDLE alone = CreateFileW(path.c_str(), DELETE, 0, nullptr, OPEN_EXISTING,
                                     FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (alone == INVALID_HANDLE_VALUE) return;
    delete_on_close(alone);
    CloseHandle(alone);
}

namespace {

// The only record of the run's temporary file: its stream while the run writes it, the
// handle that holds it, or, once that is closed for the system's swap, its full path; and its
// name and target. The console event handler runs on a thread of its own; it and the run
// agree through this lock.
SRWLOCK record_lock = SRWLOCK_INIT;
std::FILE* record_file = nullptr;
HANDLE record_held = nullptr;
std::wstring record_closed;
std::string record_name;
std::string record_folder;  // the folder it is in, as the run names it

void set_held_temporary(HANDLE handle, const std::wstring& closed = std::wstring()) {
    AcquireSRWLockExclusive(&record_lock);
    record_held = handle;
    record_closed = closed;
    ReleaseSRWLockExclusive(&record_lock);
}

HANDLE handle_of(std::FILE* file) {
    return reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)));
}

// What a console event does first. The lock is kept: the process ends right after, and the
// run can't complete the archive in between.
void remove_when_console_event() {
    AcquireSRWLockExclusive(&record_lock);
    if (record_held != nullptr)
        delete_on_close(record_held);
    else if (!record_closed.empty())
        DeleteFileW(record_closed.c_str());
}

}  // namespace

std::string temporary_file_name() { return record_name; }

std::string temporary_file_path() {
    return record_name.empty() ? record_name : record_folder + record_name;
}

bool temporary_file_was_gone() { return false; }

std::FILE* create_temporary_file(const file_target& target) {
    if (record_file != nullptr || !record_name.empty()) {
        SetLastError(ERROR_BUSY);  // one at a time
        return nullptr;
    }
    clean_at_exit();
    remove_when_ending(remove_when_console_event);
    // Held from before the create until the handle is known, so that no console event
    // comes in between and leaves the file.
    AcquireSRWLockExclusive(&record_lock);
    std::FILE* made = nullptr;
    std::string name;
    // Shared for reading only: while this handle is open, no other run can delete or rename
    // the file. DELETE access lets this run rename it before it lets go.
    const HANDLE handle =
        create_new_temporary(target.folder_path, run_temporary_start(target.path), ".tmp", name);
    if (handle != INVALID_HANDLE_VALUE) {
        const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_WRONLY | _O_BINARY);
        std::FILE* file = fd < 0 ? nullptr : _fdopen(fd, "wb");
        if (file != nullptr) {
            record_held = handle;
            record_file = file;
            record_name = name;
            record_folder = target.folder_path;
            made = file;
        } else {
            delete_on_close(handle);
            if (fd < 0)
                CloseHandle(handle);
            else
                _close(fd);
        }
    }
    ReleaseSRWLockExclusive(&record_lock);
    return made;
}

bool set_permissions(const file_target& target, std::FILE* temporary) {
    if (target.check != replace_check::replaceable) return true;  // a new file's attributes
    DWORD attributes = GetFileAttributesW(system_path(target.path).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return false;
    // What the user set is kept, also where the system's swap keeps nothing (the rename it
    // falls back to); the archive bit is set, as on any file just written, so that backups
    // that go by it take the new contents.
    attributes &=
        FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
    FILE_BASIC_INFO info{};  // zero times: left as they are
    info.FileAttributes = attributes | FILE_ATTRIBUTE_ARCHIVE;
    return SetFileInformationByHandle(handle_of(temporary), FileBasicInfo, &info, sizeof info) != 0;
}

// The folder of the temporary file, as the system takes it: the current one where its path
// is empty (the system's null would be the root of the current drive, another volume maybe).
std::wstring archive_folder() {
    return system_path(record_folder.empty() ? std::string(".\\") : record_folder);
}

std::string why_writing_failed() {
    const DWORD error = GetLastError();
    const auto full = [](unsigned long code) {
        return code == ERROR_DISK_FULL || code == ERROR_HANDLE_DISK_FULL;
    };
    // A write that a full disk cuts short gives the runtime no system error at all (it then
    // says "Invalid argument", and the last error is another call's): the volume tells.
    ULARGE_INTEGER free_to_this_user{};
    const bool volume_full =
        GetDiskFreeSpaceExW(archive_folder().c_str(), &free_to_this_user, nullptr, nullptr) &&
        free_to_this_user.QuadPart < static_cast<ULONGLONG>(copy_piece_size);
    SetLastError(full(error) || full(_doserrno) || errno == ENOSPC || volume_full ? ERROR_DISK_FULL
                                                                                  : error);
    return last_error_text();
}

namespace {

// The bytes free for this user on the volume of the folder `path` (a system path).
std::int64_t free_space_in(const std::wstring& path) {
    ULARGE_INTEGER free_to_this_user{};
    if (!GetDiskFreeSpaceExW(path.c_str(), &free_to_this_user, nullptr, nullptr)) return -1;
    return static_cast<std::int64_t>(free_to_this_user.QuadPart);
}

}  // namespace

std::int64_t free_space_of(std::FILE*) { return free_space_in(archive_folder()); }

std::int64_t free_space_for(const file_target& target) {
    return free_space_in(
        system_path(target.folder_path.empty() ? std::string(".\\") : target.folder_path));
}

bool reserve_room(std::FILE* temporary, std::int64_t size) {
    if (size <= 0) return true;
    FILE_ALLOCATION_INFO room{};
    room.AllocationSize.QuadPart = size;
    const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(temporary)));
    if (SetFileInformationByHandle(handle, FileAllocationInfo, &room, sizeof room)) return true;
    const DWORD error = GetLastError();
    return error != ERROR_DISK_FULL && error != ERROR_HANDLE_DISK_FULL;
}

bool flush_to_disk(std::FILE* file) {
    return std::fflush(file) == 0 && _commit(_fileno(file)) == 0;
}

namespace {

// What a failed replace of the archive at `target` with error `error` means: another
// program's hold, which may pass (`in_use`); what the archive has become during the run (a
// folder, read-only), which won't (`failed`, with access denied as the error); or `failed`.
replace_result failure_of_replacing(DWORD error, const std::string& target) {
    if (error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION ||
        error == ERROR_USER_MAPPED_FILE || error == ERROR_UNABLE_TO_REMOVE_REPLACED ||
        error == ERROR_UNABLE_TO_MOVE_REPLACEMENT) {
        return replace_result::in_use;
    }
    const DWORD attributes = GetFileAttributesW(system_path(target).c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES &&
        (attributes &
         (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DEVICE)) != 0) {
        error =
            ERROR_ACCESS_DENIED;  // as the system says for both (some file systems say "not found")
        SetLastError(error);
        return replace_result::failed;
    }
    SetLastError(error);
    // Denied on a plain file this run was let delete when it looked: held by another program.
    return error == ERROR_ACCESS_DENIED ? replace_result::in_use : replace_result::failed;
}

// Errors by which a file system or share says it has no `ReplaceFileW`.
bool replace_unsupported(DWORD error) {
    return error == ERROR_INVALID_FUNCTION || error == ERROR_NOT_SUPPORTED ||
           error == ERROR_INVALID_PARAMETER || error == ERROR_CALL_NOT_IMPLEMENTED;
}

// One try at putting the closed temporary file at `temporary` in the archive's place with the
// system's swap, which gives the new archive the previous one's ACL, owner where allowed,
// alternate streams, attributes, creation time, compression and encryption. The previous
// archive goes to a name of its own first, so that whichever step fails, one of the two
// archives is at the archive's path; it is removed once the new one is there.
replace_result replace_keeping_what_it_had(const std::string& temporary, const std::string& target,
                                           const std::string& folder, bool& unsupported) {
    // What is no plain file now is not handed to the swap, which may move a folder aside.
    const DWORD attributes = GetFileAttributesW(system_path(target).c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES &&
        (attributes &
         (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DEVICE)) != 0) {
        return failure_of_replacing(ERROR_ACCESS_DENIED, target);
    }
    std::string previous;
    const HANDLE reserved =
        create_new_temporary(folder, run_temporary_start(target), ".old.tmp", previous);
    if (reserved != INVALID_HANDLE_VALUE) {  // the name only: the swap puts the archive there
        delete_on_close(reserved);
        CloseHandle(reserved);
    }
    const std::wstring previous_path = system_path(folder + previous);
    const BOOL swapped = ReplaceFileW(
        system_path(target).c_str(), system_path(temporary).c_str(),
        previous.empty() ? nullptr : previous_path.c_str(),
        REPLACEFILE_IGNORE_MERGE_ERRORS | REPLACEFILE_IGNORE_ACL_ERRORS, nullptr, nullptr);
    const DWORD error = swapped ? ERROR_SUCCESS : GetLastError();
    if (swapped) {
        if (!previous.empty()) DeleteFileW(previous_path.c_str());
        return replace_result::replaced;
    }
    if (error == ERROR_UNABLE_TO_MOVE_REPLACEMENT_2) {
        // The previous archive is at its own name now, the new one still at the temporary's:
        // the new one is moved into place, or else the previous one back.
        if (MoveFileExW(system_path(temporary).c_str(), system_path(target).c_str(),
                        MOVEFILE_WRITE_THROUGH)) {
            DeleteFileW(previous_path.c_str());
            return replace_result::replaced;
        }
        const DWORD move_error = GetLastError();
        MoveFileExW(previous_path.c_str(), system_path(target).c_str(), MOVEFILE_WRITE_THROUGH);
        SetLastError(move_error);
        return replace_result::failed;
    }
    unsupported = replace_unsupported(error);
    return unsupported ? replace_result::failed : failure_of_replacing(error, target);
}

// Makes `attempt` under the console handler's lock, again after growing pauses while another
// program holds the archive (a virus scanner, an indexer that has it open for a moment),
// about a second in all. Once the archive is replaced the temporary file has no record any
// more: its name is the archive's. The error of the last try stays.
template <typename Attempt>
replace_result retried_while_held(Attempt attempt) {
    for (DWORD waited = 0;;) {
        AcquireSRWLockExclusive(&record_lock);
        const replace_result result = attempt();
        const DWORD error = GetLastError();
        if (result == replace_result::replaced) {
            record_held = nullptr;
            record_closed.clear();
            record_name.clear();
        }
        ReleaseSRWLockExclusive(&record_lock);
        if (result != replace_result::in_use || !paused_for_holder(waited)) {
            SetLastError(error);
            return result;
        }
    }
}

// Renames the closed temporary file over the archive by name.
replace_result moved_by_name(const std::string& temporary, const std::string& target) {
    if (MoveFileExW(system_path(temporary).c_str(), system_path(target).c_str(),
                    MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        return replace_result::replaced;
    }
    return failure_of_replacing(GetLastError(), target);
}

replace_result put_in_place(const file_target& archive) {
    std::FILE* const temporary = record_file;
    record_file = nullptr;  // closed here, whatever follows
    if (temporary == nullptr) return replace_result::failed;
    const std::string temporary_path = archive.folder_path + record_name;
    const std::string& target = archive.path;
    if (archive.check == replace_check::replaceable) {
        // The system's swap opens the new file itself, so this run's handle is closed first
        // (its close checked); from then on the file is known by its path.
        set_held_temporary(nullptr, system_path(temporary_path));
        if (std::fclose(temporary) != 0) return replace_result::failed;
        bool unsupported = false;
        const replace_result swapped = retried_while_held([&] {
            return replace_keeping_what_it_had(temporary_path, target, archive.folder_path,
                                               unsupported);
        });
        if (!unsupported) return swapped;
        // A file system or share without the swap: renamed by name.
        return retried_while_held([&] { return moved_by_name(temporary_path, target); });
    }
    // A new archive: renamed through a second handle, which keeps the file held while the
    // stream is closed and its close checked.
    HANDLE held = nullptr;
    const BOOL duplicated =
        DuplicateHandle(GetCurrentProcess(), handle_of(temporary), GetCurrentProcess(), &held, 0,
                        FALSE, DUPLICATE_SAME_ACCESS);
    set_held_temporary(duplicated ? held : nullptr, system_path(temporary_path));
    const bool closed = std::fclose(temporary) == 0;
    replace_result result = replace_result::failed;
    DWORD error = ERROR_SUCCESS;
    if (duplicated) {
        if (closed) {
            result = retried_while_held([&] {
                return rename_open_file(held, target)
                           ? replace_result::replaced
                           : failure_of_replacing(GetLastError(), target);
            });
            error = GetLastError();
        }
        AcquireSRWLockExclusive(&record_lock);
        record_held = nullptr;  // known by its path from here on, if it is still there
        CloseHandle(held);
        ReleaseSRWLockExclusive(&record_lock);
    }
    if (!closed) return replace_result::failed;
    if (result == replace_result::failed &&
        GetFileAttributesW(system_path(target).c_str()) == INVALID_FILE_ATTRIBUTES) {
        // A file system that can't rename an open file: by name, now that it is closed.
        result = moved_by_name(temporary_path, target);
        error = GetLastError();
        if (result == replace_result::replaced) {
            set_held_temporary(nullptr);
            record_name.clear();
        }
    }
    SetLastError(error);
    return result;
}

}  // namespace

replace_result complete_temporary_file(const file_target& target,
                                       const std::function<void()>& once_replaced) {
    const replace_result result = put_in_place(target);
    if (result == replace_result::replaced && once_replaced) {
        const DWORD error = GetLastError();
        once_replaced();
        SetLastError(error);
    }
    return result;
}

bool discard_temporary_file(std::string& left) {
    if (record_name.empty()) return true;
    const std::string temporary_path = record_folder + record_name;
    bool removed = false;
    if (record_file != nullptr) {
        // Marked for deletion while still held, so it goes when the handle closes.
        removed = delete_on_close(handle_of(record_file));
        std::fclose(record_file);
        record_file = nullptr;
    }
    set_held_temporary(nullptr);
    removed = removed || DeleteFileW(system_path(temporary_path).c_str()) ||
              GetLastError() == ERROR_FILE_NOT_FOUND;
    if (!removed) left = temporary_path;
    record_name.clear();
    return removed;
}

}  // namespace vek
