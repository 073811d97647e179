// The file layer on Windows. Paths reach it in UTF-8 and go to the system as UTF-16, through
// the wide calls only, in the \\?\ form where they are longer than the classic limit; member
// names are converted from the ANSI code page the listing holds them in. The C runtime's
// descriptors read members; the temporary archive's handle forbids deletion by others until
// it is renamed through that handle.
#include "file_access.h"

#include <algorithm>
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

#include "packing_rules.h"

// The runtime's start-up call that forms the UTF-16 argument list, wildcards expanded.
extern "C" int __wgetmainargs(int* count, wchar_t*** arguments, wchar_t*** environment,
                              int expand_wildcards, void* startup_information);

namespace vek {

extern const path_style native_path_style = path_style::windows;
extern const char* const program_name = "vek_packer.exe";

namespace {

// Empty when `text` has bytes that `code_page` has no character for, unless `replacing`
// lets them stand as replacement characters.
std::wstring to_wide(std::string_view text, UINT code_page, bool replacing = false) {
    if (text.empty()) return std::wstring();
    const DWORD flags = replacing ? 0 : MB_ERR_INVALID_CHARS;
    const int length = MultiByteToWideChar(code_page, flags, text.data(),
                                           static_cast<int>(text.size()), nullptr, 0);
    if (length <= 0) return std::wstring();
    std::wstring converted(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(code_page, flags, text.data(), static_cast<int>(text.size()),
                        converted.data(), length);
    return converted;
}

std::string from_wide(std::wstring_view text, UINT code_page) {
    if (text.empty()) return std::string();
    const int length = WideCharToMultiByte(code_page, 0, text.data(), static_cast<int>(text.size()),
                                           nullptr, 0, nullptr, nullptr);
    std::string converted(static_cast<std::size_t>(length > 0 ? length : 0), '\0');
    WideCharToMultiByte(code_page, 0, text.data(), static_cast<int>(text.size()), converted.data(),
                        length, nullptr, nullptr);
    return converted;
}

std::wstring full_path(const std::wstring& path) {
    const DWORD length = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    if (length == 0) return std::wstring();
    std::wstring full(length, L'\0');
    const DWORD written = GetFullPathNameW(path.c_str(), length, full.data(), nullptr);
    if (written == 0 || written >= length) return std::wstring();
    full.resize(written);
    return full;
}

// The full path in the \\?\ form, which the wide calls take up to 32,767 characters.
std::wstring long_form(const std::wstring& full) {
    if (full.rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + full.substr(2);  // \\server\share
    return L"\\\\?\\" + full;
}

// A path given in the \\?\ or \\.\ form with a drive or a share, as the system would have
// made it without that form: separators as '\\', "." and ".." components resolved, and the
// trailing dots and spaces of names dropped. Member paths are built by joining a listing's
// names to such a path, and the system takes the \\?\ form as it stands.
std::wstring normalized_long_form(const std::wstring& path) {
    std::wstring rest = path.substr(4);
    if (rest.rfind(L"UNC\\", 0) == 0 || rest.rfind(L"UNC/", 0) == 0) {
        rest = L"\\\\" + rest.substr(4);
    } else if (rest.size() < 2 || rest[1] != L':') {
        return path;  // a device or a volume name: taken as it stands
    }
    const std::wstring full = full_path(rest);
    return full.empty() ? path : long_form(full);
}

// The UTF-16 path the system is given for a UTF-8 path: as it is while its full form stays
// below the classic limit (248 characters, which leaves room for a file name in a folder);
// past it the full path in the \\?\ form. A path given in the \\?\ or \\.\ form is put in
// the form the system would have made of it. Empty when `path` is not UTF-8, so that the
// call fails.
std::wstring system_path(const std::string& path) {
    const std::wstring wide = to_wide(path, CP_UTF8);
    if (wide.rfind(L"\\\\?\\", 0) == 0 || wide.rfind(L"\\\\.\\", 0) == 0) {
        return normalized_long_form(wide);
    }
    if (wide.empty()) return wide;
    const std::wstring full = full_path(wide);
    return full.size() < 248 ? wide : long_form(full);
}

// The temporary-name prefix of an archive, its file name folded to upper case the way the
// system compares names (any script, not only A to Z), so that PACK.VEK and pack.vek, or
// ПАК.VEK and Пак.VEK, which name one file here, share their leftovers.
std::string temporary_prefix_of(const std::string& target) {
    const std::string_view folder = folder_of(target);
    const std::wstring name = to_wide(std::string_view(target).substr(folder.size()), CP_UTF8);
    std::wstring folded(name.size(), L'\0');
    if (!name.empty() &&
        LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, name.data(),
                      static_cast<int>(name.size()), folded.data(),
                      static_cast<int>(folded.size()), nullptr, nullptr, 0) == 0) {
        folded = name;
    }
    return temporary_name_prefix(from_wide(folded, CP_UTF8));
}

}  // namespace

std::vector<std::string> command_line(int, char**) {
    // The runtime's 8-bit arguments have lost every letter outside the ANSI code page; the
    // UTF-16 ones are asked for again, with the same wildcard expansion.
    struct startup_information { int new_mode; } startup{0};
    int count = 0;
    wchar_t** arguments = nullptr;
    wchar_t** environment = nullptr;
    std::vector<std::string> converted;
    if (__wgetmainargs(&count, &arguments, &environment, 1, &startup) != 0) return converted;
    for (int i = 0; i < count; ++i) converted.push_back(from_wide(arguments[i], CP_UTF8));
    return converted;
}

std::optional<std::string> listed_name_as_path(std::string_view name) {
    if (name.empty()) return std::string();
    const std::wstring wide = to_wide(name, CP_ACP);
    if (wide.empty()) return std::nullopt;
    return from_wide(wide, CP_UTF8);
}

void open_standard_descriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (_get_osfhandle(fd) != -1) continue;
        const int null_device = _open("NUL", fd == 0 ? _O_RDONLY : _O_WRONLY);
        if (null_device >= 0 && null_device != fd) {
            _dup2(null_device, fd);
            _close(null_device);
        }
    }
}

std::string last_error_text() {
    const DWORD error = GetLastError();
    if (error == 0) return errno != 0 ? std::strerror(errno) : std::string();
    wchar_t* text = nullptr;
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::wstring message(text != nullptr ? text : L"", length);
    LocalFree(text);
    while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r' ||
                                message.back() == L' ' || message.back() == L'.')) {
        message.pop_back();
    }
    return from_wide(message, CP_UTF8);
}

bool write_console(std::string_view text) {
    const HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    if (GetConsoleMode(output, &mode) == 0) {
        const std::string shown = from_wide(to_wide(text, CP_UTF8, true), CP_ACP);
        return std::fwrite(shown.data(), 1, shown.size(), stdout) == shown.size();
    }
    // What the runtime still holds for the console goes first.
    if (std::fflush(stdout) != 0) return false;
    const std::wstring wide = to_wide(text, CP_UTF8, true);
    for (std::size_t done = 0; done < wide.size();) {
        DWORD written = 0;
        const auto count = static_cast<DWORD>(std::min<std::size_t>(wide.size() - done, 16384));
        if (!WriteConsoleW(output, wide.data() + done, count, &written, nullptr) || written == 0) {
            return false;
        }
        done += written;
    }
    return true;
}

void keep_window_open() {
    const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    DWORD processes[2];
    DWORD mode = 0;
    const bool input_is_console = GetConsoleMode(input, &mode) != 0;
    const bool output_is_console = GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
    const HWND window = GetConsoleWindow();
    if (!waits_for_a_key(GetConsoleProcessList(processes, 2), window != nullptr && IsWindowVisible(window),
                         input_is_console, output_is_console)) {
        return;
    }
    if (!write_console("\nPress any key to close this window.\n")) return;
    FlushConsoleInputBuffer(input);
    for (;;) {
        INPUT_RECORD record;
        DWORD read = 0;
        if (!ReadConsoleInputW(input, &record, 1, &read) || read == 0) return;
        if (record.EventType == KEY_EVENT && record.Event.KeyEvent.bKeyDown) return;
    }
}

// Folders are kept by their paths here; the system's own calls take full paths.
folder open_folder(const std::string& path) { return {-1, path}; }

folder open_folder_in(const folder& in, const std::string& name) {
    return {-1, in.path + name + "\\"};
}

int open_for_reading(const folder& in, const std::string& name) {
    int fd = -1;
    if (_wsopen_s(&fd, system_path(in.path + name).c_str(), _O_RDONLY | _O_BINARY, _SH_DENYNO,
                  0) != 0) {
        return errno == EMFILE ? no_descriptor_free : -1;
    }
    return fd;
}

int open_ahead(const folder& in, const std::string& name) { return open_for_reading(in, name); }

file_version regular_file_version(int fd) {
    const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    FILE_BASIC_INFO times{};
    FILE_STANDARD_INFO standard{};
    if (GetFileType(handle) != FILE_TYPE_DISK ||
        !GetFileInformationByHandleEx(handle, FileBasicInfo, &times, sizeof times) ||
        !GetFileInformationByHandleEx(handle, FileStandardInfo, &standard, sizeof standard) ||
        standard.Directory) {
        file_version none;
        none.is_folder = standard.Directory != 0;
        return none;
    }
    return {standard.EndOfFile.QuadPart, times.LastWriteTime.QuadPart, times.ChangeTime.QuadPart,
            false};
}

bool is_folder(const folder& in, const std::string& name) {
    const DWORD attributes = GetFileAttributesW(system_path(in.path + name).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

std::int64_t regular_file_size(int fd) { return regular_file_version(fd).size; }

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

namespace {
char pieces[copy_piece_size];
}  // namespace

copy_result copy_to_archive(int member, std::int64_t size, std::FILE* archive, std::int64_t,
                            bool, copy_progress progress) {
    // In pieces through the archive's stream, which writes a piece past its buffer directly.
    for (std::int64_t left = size; left > 0;) {
        const std::int64_t want = std::min(left, copy_piece_size);
        if (read_up_to(member, pieces, want) != want) return copy_result::read_short;
        const auto count = static_cast<std::size_t>(want);
        if (std::fwrite(pieces, 1, count, archive) != count) return copy_result::write_failed;
        left -= want;
        if (progress != nullptr && size >= system_copy_from) progress(size - left, size);
    }
    return copy_result::copied;
}

bool output_is_terminal() {
    DWORD mode = 0;
    return GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
}

void close_file(int fd) { _close(fd); }

namespace {

// The target a symbolic link names, as it stands in the link (relative to the link's folder
// or full); empty when `link` is no symbolic link.
std::wstring link_target(const std::wstring& link) {
    const HANDLE file = CreateFileW(link.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING,
                                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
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
        const HANDLE file = CreateFileW(current.c_str(), 0,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                        nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        if (file != INVALID_HANDLE_VALUE) {
            std::wstring final_path(32768, L'\0');
            const DWORD length = GetFinalPathNameByHandleW(
                file, final_path.data(), static_cast<DWORD>(final_path.size()),
                FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
            CloseHandle(file);
            if (length == 0 || length >= final_path.size()) break;
            final_path.resize(length);
            return from_wide(final_path, CP_UTF8);
        }
        // A link to a file not made yet: followed by what the link says, link after link.
        const std::wstring target = link_target(current);
        if (target.empty()) break;
        current = system_path(from_wide(target, CP_UTF8));
        followed = true;
    }
    // Nothing there yet, or a loop of links, which stays a link and is refused.
    return followed ? from_wide(current, CP_UTF8) : path;
}

// Whether a new archive may take the place of what `path` names.
replace_check check_replace(const std::string& path) {
    const std::wstring name = system_path(path);
    const DWORD attributes = GetFileAttributesW(name.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return replace_check::nothing_there;
    constexpr DWORD not_replaceable =
        FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE | FILE_ATTRIBUTE_READONLY;
    if ((attributes & not_replaceable) != 0) return replace_check::refused;
    // Opened the way the rename will need it, for deletion with everything shared: a program
    // that holds the archive open without letting others delete it makes this fail.
    const HANDLE probe = CreateFileW(name.c_str(), DELETE,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                     nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (probe == INVALID_HANDLE_VALUE) {
        return GetLastError() == ERROR_SHARING_VIOLATION ? replace_check::in_use
                                                         : replace_check::refused;
    }
    CloseHandle(probe);
    return replace_check::replaceable;
}

}  // namespace

archive_target find_archive(const folder& in, const std::string& name) {
    archive_target target;
    target.path = final_target(in.path + name);
    target.in.path = std::string(folder_of(target.path));
    target.name = target.path.substr(target.in.path.size());
    target.check = check_replace(target.path);
    if (target.check == replace_check::refused) {
        const DWORD attributes = GetFileAttributesW(system_path(target.path).c_str());
        target.why = attributes == INVALID_FILE_ATTRIBUTES           ? last_error_text()
                     : (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? "it is a folder"
                     : (attributes & FILE_ATTRIBUTE_READONLY) != 0  ? "it is read-only"
                     : (attributes & FILE_ATTRIBUTE_DEVICE) != 0    ? "it is not a regular file"
                                                                    : last_error_text();
    }
    return target;
}

void remove_leftover_temporaries(const archive_target& target) {
    const std::string& folder = target.in.path;
    const std::string prefix = temporary_prefix_of(target.path);
    WIN32_FIND_DATAW found;
    const HANDLE search = FindFirstFileW(system_path(folder + prefix + "*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return;
    do {
        const std::string name = from_wide(found.cFileName, CP_UTF8);
        if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ||
            !is_temporary_name(name, prefix)) {
            continue;
        }
        // A running run holds its file open without letting anyone delete it, so this only
        // removes the files of runs that have ended.
        DeleteFileW(system_path(folder + name).c_str());
    } while (FindNextFileW(search, &found));
    FindClose(search);
}

namespace {

// The console control handler runs on a thread of its own: it and the run agree through this
// lock on which handle, if any, still holds the temporary file.
CRITICAL_SECTION temporary_lock;
HANDLE held_temporary = nullptr;

void set_held_temporary(HANDLE handle) {
    EnterCriticalSection(&temporary_lock);
    held_temporary = handle;
    LeaveCriticalSection(&temporary_lock);
}

// Ctrl-C, Ctrl-Break, closing the window, logging off or shutting down: the temporary file
// is marked for deletion, so that it goes when the process ends, with the status of an
// interrupted console program. An archive already renamed into place is left as it is.
// What the handler says on standard error before the process ends (see say_when_interrupted).
std::wstring interrupted_line;

BOOL WINAPI remove_on_console_event(DWORD) {
    EnterCriticalSection(&temporary_lock);
    if (held_temporary != nullptr) {
        FILE_DISPOSITION_INFO dispose{TRUE};
        SetFileInformationByHandle(held_temporary, FileDispositionInfo, &dispose, sizeof dispose);
    }
    const HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
    DWORD mode = 0, written = 0;
    if (!interrupted_line.empty() && GetConsoleMode(error, &mode)) {
        WriteConsoleW(error, interrupted_line.data(), static_cast<DWORD>(interrupted_line.size()),
                      &written, nullptr);
    } else if (!interrupted_line.empty()) {
        const std::string bytes = from_wide(interrupted_line, CP_ACP);
        WriteFile(error, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    }
    ExitProcess(STATUS_CONTROL_C_EXIT);
}

// Sets the console event handler up, once.
void handle_console_events() {
    static const bool handler_set = [] {
        InitializeCriticalSection(&temporary_lock);
        return SetConsoleCtrlHandler(remove_on_console_event, TRUE) != 0;
    }();
    (void)handler_set;
}

}  // namespace

void say_when_interrupted(const std::string& line) {
    handle_console_events();
    EnterCriticalSection(&temporary_lock);
    interrupted_line = to_wide("\n" + line, CP_UTF8);
    LeaveCriticalSection(&temporary_lock);
}

std::FILE* create_temporary(const archive_target& target, std::string& name) {
    const std::string start = temporary_prefix_of(target.path) +
                              std::to_string(GetCurrentProcessId()) + "-";
    handle_console_events();
    // Held from before the create until the handle is known, so that no console event
    // comes in between and leaves the file.
    EnterCriticalSection(&temporary_lock);
    std::FILE* made = nullptr;
    for (int attempt = 0; attempt < 100 && made == nullptr; ++attempt) {
        name = start + std::to_string(attempt) + ".tmp";
        const std::string path = target.in.path + name;
        // Shared for reading only: while this handle is open, no other run can delete or
        // rename the file. DELETE access lets this run rename it before it lets go.
        const HANDLE handle = CreateFileW(system_path(path).c_str(), GENERIC_WRITE | DELETE,
                                          FILE_SHARE_READ, nullptr, CREATE_NEW,
                                          FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle == INVALID_HANDLE_VALUE) {
            const DWORD error = GetLastError();
            if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) continue;
            break;
        }
        const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_WRONLY | _O_BINARY);
        std::FILE* file = fd < 0 ? nullptr : _fdopen(fd, "wb");
        if (file != nullptr) {
            held_temporary = handle;
            made = file;
            break;
        }
        if (fd < 0) CloseHandle(handle);
        else _close(fd);
        DeleteFileW(system_path(path).c_str());
        break;
    }
    LeaveCriticalSection(&temporary_lock);
    if (made == nullptr) name.clear();
    return made;
}

namespace {

HANDLE handle_of(std::FILE* file) {
    return reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)));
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

}  // namespace

bool set_permissions(const archive_target& target, std::FILE* temporary) {
    if (target.check != replace_check::replaceable) return true;  // a new file's attributes
    DWORD attributes = GetFileAttributesW(system_path(target.path).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return false;
    // What the user set is kept; the archive bit is set, as on any file just written, so
    // that backups that go by it take the new contents.
    attributes &= FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
    FILE_BASIC_INFO info{};  // zero times: left as they are
    info.FileAttributes = attributes | FILE_ATTRIBUTE_ARCHIVE;
    return SetFileInformationByHandle(handle_of(temporary), FileBasicInfo, &info, sizeof info) != 0;
}

bool flush_to_disk(std::FILE* file) {
    return std::fflush(file) == 0 && _commit(_fileno(file)) == 0;
}

namespace {
bool held_by_another_program(DWORD error) {
    return error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED;
}
}  // namespace

replace_result close_and_replace(std::FILE* temporary, std::string& name,
                                 const archive_target& archive) {
    const std::string temporary_path = archive.in.path + name;
    const std::string& target = archive.path;
    // A second handle keeps the file held while the stream is closed and its close checked;
    // the rename then goes through that handle.
    HANDLE held = nullptr;
    const BOOL duplicated = DuplicateHandle(GetCurrentProcess(), handle_of(temporary),
                                            GetCurrentProcess(), &held, 0, FALSE,
                                            DUPLICATE_SAME_ACCESS);
    set_held_temporary(duplicated ? held : nullptr);
    const bool closed = std::fclose(temporary) == 0;
    bool renamed = false;
    DWORD error = ERROR_SUCCESS;
    // A program that has the archive open for a moment (a virus scanner, an indexer) makes
    // the rename fail; it is tried again after growing pauses, about a second in all.
    for (DWORD pause = 10; closed && duplicated; pause *= 2) {
        EnterCriticalSection(&temporary_lock);
        renamed = rename_open_file(held, target);
        error = renamed ? ERROR_SUCCESS : GetLastError();
        if (renamed) held_temporary = nullptr;  // the name is the archive's now
        LeaveCriticalSection(&temporary_lock);
        if (renamed || !held_by_another_program(error) || pause > 640) break;
        Sleep(pause);
    }
    set_held_temporary(nullptr);
    if (duplicated) CloseHandle(held);
    if (closed && !renamed && !held_by_another_program(error)) {
        // A file system that can't rename an open file: by name, now that it is closed.
        renamed = MoveFileExW(system_path(temporary_path).c_str(), system_path(target).c_str(),
                              MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
        error = renamed ? ERROR_SUCCESS : GetLastError();
    }
    if (renamed) return replace_result::replaced;
    SetLastError(error);
    return held_by_another_program(error) ? replace_result::in_use : replace_result::failed;
}

bool discard_temporary(std::FILE* temporary, const std::string& name, const archive_target& target) {
    if (name.empty()) return true;
    const std::string temporary_path = target.in.path + name;
    bool removed = false;
    if (temporary != nullptr) {
        // Marked for deletion while still held, so it goes when the handle closes.
        FILE_DISPOSITION_INFO dispose{TRUE};
        removed = SetFileInformationByHandle(handle_of(temporary), FileDispositionInfo, &dispose,
                                             sizeof dispose) != 0;
        set_held_temporary(nullptr);
        std::fclose(temporary);
    }
    return removed || DeleteFileW(system_path(temporary_path).c_str()) ||
           GetLastError() == ERROR_FILE_NOT_FOUND;
}

namespace {
bool file_identity(const std::string& path, BY_HANDLE_FILE_INFORMATION& info) {
    HANDLE handle = CreateFileW(system_path(path).c_str(), 0,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return false;
    const bool ok = GetFileInformationByHandle(handle, &info) != 0;
    CloseHandle(handle);
    return ok;
}
}  // namespace

bool same_file(const folder& in, const std::string& a, const std::string& b) {
    BY_HANDLE_FILE_INFORMATION first, second;
    return file_identity(in.path + a, first) && file_identity(in.path + b, second) &&
           first.dwVolumeSerialNumber == second.dwVolumeSerialNumber &&
           first.nFileIndexHigh == second.nFileIndexHigh &&
           first.nFileIndexLow == second.nFileIndexLow;
}


}  // namespace vek

