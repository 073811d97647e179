// The file layer on Windows. Paths reach it in UTF-8 and go to the system as UTF-16, through
// the wide calls only, in the \\?\ form where they are longer than the classic limit; member
// names are converted from the ANSI code page the listing holds them in. The C runtime's
// descriptors read members; the temporary archive's handle forbids deletion by others until
// it is renamed through that handle.
#include "file_access.h"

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

#include "console.h"
#include "paths.h"

namespace vek {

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

// A name folded to upper case the way the system compares file names, in UTF-8.
std::string folded(const std::string& name) {
    const std::wstring wide = to_wide(name, CP_UTF8);
    std::wstring upper(wide.size(), L'\0');
    if (wide.empty() || LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, wide.data(),
                                      static_cast<int>(wide.size()), upper.data(),
                                      static_cast<int>(upper.size()), nullptr, nullptr, 0) == 0) {
        return name;
    }
    return from_wide(upper, CP_UTF8);
}

// The temporary-name prefix of an archive, its file name folded to upper case the way the
// system compares names (any script, not only A to Z), so that PACK.VEK and pack.vek, or
// ПАК.VEK and Пак.VEK, which name one file here, share their leftovers.
std::string temporary_prefix_of(const std::string& target) {
    const std::string_view folder = folder_of(target);
    return temporary_name_prefix(folded(target.substr(folder.size())));
}

}  // namespace

namespace {

// The paths that `pattern`'s last component matches in its folder, by long name only: the
// system also matches the 8.3 short names, where "p*.QOR" finds "PACKAG~1.QOR", the short name
// of "package.QORX".
std::vector<std::string> expand_wildcards(const std::string& pattern) {
    const std::string folder(folder_of(pattern));
    const std::string wanted = folded(pattern.substr(folder.size()));
    std::vector<std::string> matches;
    WIN32_FIND_DATAW found;
    const HANDLE search = FindFirstFileExW(system_path(pattern).c_str(), FindExInfoBasic, &found,
                                           FindExSearchNameMatch, nullptr, 0);
    if (search == INVALID_HANDLE_VALUE) return matches;
    do {
        const std::string name = from_wide(found.cFileName, CP_UTF8);
        if (name == "." || name == ".." || !wildcard_match(wanted, folded(name))) continue;
        matches.push_back(folder + name);
    } while (FindNextFileW(search, &found));
    FindClose(search);
    std::sort(matches.begin(), matches.end());
    return matches;
}

}  // namespace

std::vector<std::string> command_line(int, char**) {
    // The runtime's own arguments have lost every letter outside the ANSI code page, and it
    // expands wildcards in every argument, "/?" and quoted ones too; the line is split here.
    const std::vector<command_word> words = split_command_line(from_wide(GetCommandLineW(), CP_UTF8));
    std::vector<std::string> arguments;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const command_word& word = words[i];
        if (i > 0 && !word.quoted && !asks_about_the_tool(word.text) && has_wildcards(word.text)) {
            const std::vector<std::string> matches = expand_wildcards(word.text);
            if (!matches.empty()) {
                arguments.insert(arguments.end(), matches.begin(), matches.end());
                continue;
            }
        }
        arguments.push_back(word.text);
    }
    return arguments;
}

std::vector<std::string> listed_name_paths(std::string_view name, bool utf8_listing) {
    if (name.empty()) return {std::string()};
    std::vector<std::string> forms;
    const std::wstring as_utf8 = to_wide(name, CP_UTF8);
    if (!utf8_listing) {
        const std::wstring as_ansi = to_wide(name, CP_ACP);
        if (!as_ansi.empty()) forms.push_back(from_wide(as_ansi, CP_UTF8));
    }
    const bool past_ascii = std::any_of(name.begin(), name.end(),
                                        [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
    if (!as_utf8.empty() && (utf8_listing || past_ascii)) {
        std::string form(name);
        if (std::find(forms.begin(), forms.end(), form) == forms.end()) forms.push_back(std::move(form));
    }
    return forms;
}

void open_standard_descriptors() {
    std::FILE* const streams[] = {stdin, stdout, stderr};
    for (int fd = 0; fd <= 2; ++fd) {
        // -1: closed; -2: no handle at all, as in a process started with DETACHED_PROCESS,
        // where the runtime's stream has no descriptor either (-2) and every write fails.
        if (_get_osfhandle(fd) >= 0) continue;
        const int null_device = _open("NUL", fd == 0 ? _O_RDONLY : _O_WRONLY);
        if (null_device >= 0 && null_device != fd) {
            _dup2(null_device, fd);
            _close(null_device);
        }
        // The stream is given its descriptor (msvcrt's FILE, which this build links, keeps it
        // in _file), so that its writes go to the null device.
        if (_get_osfhandle(fd) >= 0 && _fileno(streams[fd]) != fd) {
            streams[fd]->_file = fd;
            std::clearerr(streams[fd]);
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

namespace {

// Writes to a console in UTF-16, or to a redirected handle in the ANSI code page.
bool write_to(HANDLE output, std::FILE* stream, std::string_view text) {
    DWORD mode = 0;
    if (GetConsoleMode(output, &mode) == 0) {
        const std::string shown = from_wide(to_wide(text, CP_UTF8, true), CP_ACP);
        return std::fwrite(shown.data(), 1, shown.size(), stream) == shown.size();
    }
    // What the runtime still holds for the console goes first.
    if (std::fflush(stream) != 0) return false;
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

}  // namespace

// Console text not written yet (see write_console). Its length is set only once its bytes are
// in place; the console event handler, on a thread of its own, writes it before its line.
char console_pending[64 << 10];
volatile LONG console_pending_length = 0;
std::chrono::steady_clock::time_point console_written;  // when it was last written

bool flush_console() {
    const auto held = static_cast<std::size_t>(console_pending_length);
    if (held == 0) return true;
    console_pending_length = 0;
    console_written = std::chrono::steady_clock::now();
    return write_to(GetStdHandle(STD_OUTPUT_HANDLE), stdout, std::string_view(console_pending, held)) &&
           std::fflush(stdout) == 0;
}

bool write_console(std::string_view text) {
    const auto held = static_cast<std::size_t>(console_pending_length);
    if (text.size() > sizeof console_pending - held) {
        if (!flush_console()) return false;
        if (text.size() > sizeof console_pending) {
            return write_to(GetStdHandle(STD_OUTPUT_HANDLE), stdout, text) && std::fflush(stdout) == 0;
        }
    }
    const auto now = static_cast<std::size_t>(console_pending_length);
    std::memcpy(console_pending + now, text.data(), text.size());
    console_pending_length = static_cast<LONG>(now + text.size());
    return std::chrono::steady_clock::now() - console_written < console_pace || flush_console();
}

void write_error_console(std::string_view text) {
    write_to(GetStdHandle(STD_ERROR_HANDLE), stderr, text);
    std::fflush(stderr);
}

void keep_window_open() {
    const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    DWORD mode = 0, input_mode = 0;
    console_start start;
    DWORD processes[2];
    start.processes_on_console = GetConsoleProcessList(processes, 2);
    // A pseudo-console (Windows Terminal) has a window of its own too, one not shown locally.
    start.has_console_window = GetConsoleWindow() != nullptr;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    GetStartupInfoW(&startup);
    start.started_hidden = (startup.dwFlags & STARTF_USESHOWWINDOW) != 0 && startup.wShowWindow == SW_HIDE;
    DWORD session = 1;
    start.in_service_session = ProcessIdToSessionId(GetCurrentProcessId(), &session) && session == 0;
    start.input_is_console = GetConsoleMode(input, &input_mode) != 0;
    start.output_is_console = GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
    if (!waits_for_a_key(start)) return;
    if (!write_console("\nPress any key to close this window.\n")) return;
    FlushConsoleInputBuffer(input);
    // Ctrl-C is a key here like any other: the run is over, and its status stands.
    SetConsoleMode(input, input_mode & ~static_cast<DWORD>(ENABLE_PROCESSED_INPUT));
    for (;;) {
        INPUT_RECORD record;
        DWORD read = 0;
        if (!ReadConsoleInputW(input, &record, 1, &read) || read == 0) break;
        if (record.EventType == KEY_EVENT && record.Event.KeyEvent.bKeyDown) break;
    }
    SetConsoleMode(input, input_mode);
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
    for (int attempt = 0; attempt < 100; ++attempt) {
        name = start + std::to_string(attempt) + ending;
        const HANDLE handle = CreateFileW(system_path(folder + name).c_str(), GENERIC_WRITE | DELETE,
                                          FILE_SHARE_READ, nullptr, CREATE_NEW,
                                          FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle != INVALID_HANDLE_VALUE) return handle;
        const DWORD error = GetLastError();
        if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) break;
    }
    name.clear();
    return INVALID_HANDLE_VALUE;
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

// Whether another program's hold on the archive at `path` would make replacing it fail, tried
// the way the final step does it, on the file itself and without changing it: a second name
// (a hard link) is made for the file, and an empty file renamed over that name. The system
// refuses that rename for the same holds it refuses the archive's own replacing for, a mapped
// view among them, which no open of the file shows. Where no link can be made (FAT, some
// shares) nothing is told.
bool rename_over_is_refused(const std::string& path, const std::string& folder) {
    const std::string start = run_temporary_start(path);
    std::string link;
    for (int attempt = 0; attempt < 100 && link.empty(); ++attempt) {
        const std::string name = start + "link-" + std::to_string(attempt) + ".tmp";
        if (CreateHardLinkW(system_path(folder + name).c_str(), system_path(path).c_str(), nullptr)) {
            link = name;
        } else if (GetLastError() != ERROR_ALREADY_EXISTS && GetLastError() != ERROR_FILE_EXISTS) {
            return false;
        }
    }
    if (link.empty()) return false;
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
    // this second name, it stays until the next run's sweep of leftovers.
    DeleteFileW(system_path(folder + link).c_str());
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
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) why = "it is a folder";
    else if ((attributes & FILE_ATTRIBUTE_READONLY) != 0) why = "it is read-only";
    else if ((attributes & FILE_ATTRIBUTE_DEVICE) != 0) why = "it is not a regular file";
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
    return rename_over_is_refused(path, folder) ? replace_check::in_use : replace_check::replaceable;
}

}  // namespace

archive_target find_archive(const folder& in, const std::string& name) {
    archive_target target;
    target.path = final_target(in.path + name);
    target.in.path = std::string(folder_of(target.path));
    target.name = target.path.substr(target.in.path.size());
    target.check = check_replace(target.path, target.in.path, target.why);
    return target;
}

void remove_leftover_temporaries(const archive_target& target) {
    const std::string& folder = target.in.path;
    const std::string prefix = temporary_prefix_of(target.path);
    WIN32_FIND_DATAW found;
    const HANDLE search = FindFirstFileExW(system_path(folder + prefix + "*").c_str(),
                                           FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
    if (search == INVALID_HANDLE_VALUE) return;
    do {
        const std::string name = from_wide(found.cFileName, CP_UTF8);
        if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ||
            !is_temporary_name(name, prefix)) {
            continue;
        }
        const std::wstring path = system_path(folder + name);
        // A run that ended while the system swapped its archive in may have left the previous
        // archive under this name with none at the archive's: it is put back.
        if (is_previous_archive(name) &&
            GetFileAttributesW(system_path(target.path).c_str()) == INVALID_FILE_ATTRIBUTES &&
            GetLastError() == ERROR_FILE_NOT_FOUND &&
            MoveFileExW(path.c_str(), system_path(target.path).c_str(), MOVEFILE_WRITE_THROUGH)) {
            continue;
        }
        // Opened shared with no one: a running run holds its file, which makes this fail, so
        // only the files of runs that have ended are removed, through the handle that found
        // them unheld.
        const HANDLE alone = CreateFileW(path.c_str(), DELETE, 0, nullptr, OPEN_EXISTING,
                                         FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        if (alone == INVALID_HANDLE_VALUE) continue;
        delete_on_close(alone);
        CloseHandle(alone);
    } while (FindNextFileW(search, &found));
    FindClose(search);
}

namespace {

// The only record of the temporary file while it exists: the handle that holds it, or, once
// that is closed for the system's swap, its full path. The console control handler runs on a
// thread of its own; it and the run agree through this lock.
CRITICAL_SECTION temporary_lock;
HANDLE held_temporary = nullptr;
std::wstring closed_temporary;
// What the handler says on standard error before the process ends (see
// say_when_interrupted), and the status it ends with.
std::wstring interrupted_line;
UINT interrupted_status = STATUS_CONTROL_C_EXIT;

void set_held_temporary(HANDLE handle, const std::wstring& closed = std::wstring()) {
    EnterCriticalSection(&temporary_lock);
    held_temporary = handle;
    closed_temporary = closed;
    LeaveCriticalSection(&temporary_lock);
}

// Ctrl-C, Ctrl-Break, closing the window, logging off or shutting down: the temporary file is
// marked for deletion (or deleted where no handle holds it), so that it goes before the
// process ends, with the status of an interrupted console program, or 0 once the archive is
// complete. The system gives the handler about 5 seconds after a close, logoff or shutdown;
// this takes milliseconds. It is only sent logoff and shutdown because the program loads no
// user32.dll.
BOOL WINAPI remove_on_console_event(DWORD) {
    EnterCriticalSection(&temporary_lock);
    if (held_temporary != nullptr) delete_on_close(held_temporary);
    else if (!closed_temporary.empty()) DeleteFileW(closed_temporary.c_str());
    // What the console has not shown yet goes first, so that its lines end where the run did.
    flush_console();
    const HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
    DWORD mode = 0, written = 0;
    if (!interrupted_line.empty() && GetConsoleMode(error, &mode)) {
        WriteConsoleW(error, interrupted_line.data(), static_cast<DWORD>(interrupted_line.size()),
                      &written, nullptr);
    } else if (!interrupted_line.empty()) {
        const std::string bytes = from_wide(interrupted_line, CP_ACP);
        WriteFile(error, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    }
    ExitProcess(interrupted_status);
}

// Sets the console event handler up, once. Where the system won't take it, console events
// end the run at once, as they end any program without a handler; the next run removes what
// this one left.
void handle_console_events() {
    static const bool handler_set = [] {
        InitializeCriticalSection(&temporary_lock);
        return SetConsoleCtrlHandler(remove_on_console_event, TRUE) != 0;
    }();
    static_cast<void>(handler_set);
}

HANDLE handle_of(std::FILE* file) {
    return reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)));
}

}  // namespace

void say_when_interrupted(const std::string& line, bool complete) {
    handle_console_events();
    EnterCriticalSection(&temporary_lock);
    interrupted_line = to_wide("\n" + line, CP_UTF8);
    interrupted_status = complete ? 0 : STATUS_CONTROL_C_EXIT;
    LeaveCriticalSection(&temporary_lock);
}

std::FILE* create_temporary(const archive_target& target, std::string& name) {
    handle_console_events();
    // Held from before the create until the handle is known, so that no console event
    // comes in between and leaves the file.
    EnterCriticalSection(&temporary_lock);
    std::FILE* made = nullptr;
    // Shared for reading only: while this handle is open, no other run can delete or rename
    // the file. DELETE access lets this run rename it before it lets go.
    const HANDLE handle = create_new_temporary(target.in.path, run_temporary_start(target.path),
                                               ".tmp", name);
    if (handle != INVALID_HANDLE_VALUE) {
        const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_WRONLY | _O_BINARY);
        std::FILE* file = fd < 0 ? nullptr : _fdopen(fd, "wb");
        if (file != nullptr) {
            held_temporary = handle;
            made = file;
        } else {
            delete_on_close(handle);
            if (fd < 0) CloseHandle(handle);
            else _close(fd);
        }
    }
    LeaveCriticalSection(&temporary_lock);
    if (made == nullptr) name.clear();
    return made;
}

bool set_permissions(const archive_target& target, std::FILE* temporary) {
    if (target.check != replace_check::replaceable) return true;  // a new file's attributes
    DWORD attributes = GetFileAttributesW(system_path(target.path).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return false;
    // What the user set is kept, also where the system's swap keeps nothing (the rename it
    // falls back to); the archive bit is set, as on any file just written, so that backups
    // that go by it take the new contents.
    attributes &= FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
    FILE_BASIC_INFO info{};  // zero times: left as they are
    info.FileAttributes = attributes | FILE_ATTRIBUTE_ARCHIVE;
    return SetFileInformationByHandle(handle_of(temporary), FileBasicInfo, &info, sizeof info) != 0;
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
        (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DEVICE)) != 0) {
        error = ERROR_ACCESS_DENIED;  // as the system says for both (some file systems say "not found")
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
        (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DEVICE)) != 0) {
        return failure_of_replacing(ERROR_ACCESS_DENIED, target);
    }
    std::string previous;
    const HANDLE reserved = create_new_temporary(folder, run_temporary_start(target), ".old.tmp", previous);
    if (reserved != INVALID_HANDLE_VALUE) {  // the name only: the swap puts the archive there
        delete_on_close(reserved);
        CloseHandle(reserved);
    }
    const std::wstring previous_path = system_path(folder + previous);
    const BOOL swapped = ReplaceFileW(system_path(target).c_str(), system_path(temporary).c_str(),
                                      previous.empty() ? nullptr : previous_path.c_str(),
                                      REPLACEFILE_IGNORE_MERGE_ERRORS | REPLACEFILE_IGNORE_ACL_ERRORS,
                                      nullptr, nullptr);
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

}  // namespace

namespace {

// Makes `attempt` under the console handler's lock, again after growing pauses while another
// program holds the archive (a virus scanner, an indexer that has it open for a moment),
// about a second in all. Once the archive is replaced the temporary file has no record any
// more: its name is the archive's. The error of the last try stays.
template <typename Attempt>
replace_result retried_while_held(Attempt attempt) {
    for (DWORD pause = 10;; pause *= 2) {
        EnterCriticalSection(&temporary_lock);
        const replace_result result = attempt();
        const DWORD error = GetLastError();
        if (result == replace_result::replaced) {
            held_temporary = nullptr;
            closed_temporary.clear();
        }
        LeaveCriticalSection(&temporary_lock);
        if (result != replace_result::in_use || pause > 640) {
            SetLastError(error);
            return result;
        }
        Sleep(pause);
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

}  // namespace

replace_result close_and_replace(std::FILE* temporary, std::string& name,
                                 const archive_target& archive) {
    const std::string temporary_path = archive.in.path + name;
    const std::string& target = archive.path;
    if (archive.check == replace_check::replaceable) {
        // The system's swap opens the new file itself, so this run's handle is closed first
        // (its close checked); from then on the file is known by its path.
        set_held_temporary(nullptr, system_path(temporary_path));
        if (std::fclose(temporary) != 0) return replace_result::failed;
        bool unsupported = false;
        const replace_result swapped = retried_while_held([&] {
            return replace_keeping_what_it_had(temporary_path, target, archive.in.path, unsupported);
        });
        if (!unsupported) return swapped;
        // A file system or share without the swap: renamed by name.
        return retried_while_held([&] { return moved_by_name(temporary_path, target); });
    }
    // A new archive: renamed through a second handle, which keeps the file held while the
    // stream is closed and its close checked.
    HANDLE held = nullptr;
    const BOOL duplicated = DuplicateHandle(GetCurrentProcess(), handle_of(temporary),
                                            GetCurrentProcess(), &held, 0, FALSE,
                                            DUPLICATE_SAME_ACCESS);
    set_held_temporary(duplicated ? held : nullptr, system_path(temporary_path));
    const bool closed = std::fclose(temporary) == 0;
    replace_result result = replace_result::failed;
    DWORD error = ERROR_SUCCESS;
    if (duplicated) {
        if (closed) {
            result = retried_while_held([&] {
                return rename_open_file(held, target) ? replace_result::replaced
                                                      : failure_of_replacing(GetLastError(), target);
            });
            error = GetLastError();
        }
        EnterCriticalSection(&temporary_lock);
        held_temporary = nullptr;  // known by its path from here on, if it is still there
        CloseHandle(held);
        LeaveCriticalSection(&temporary_lock);
    }
    if (!closed) return replace_result::failed;
    if (result == replace_result::failed &&
        GetFileAttributesW(system_path(target).c_str()) == INVALID_FILE_ATTRIBUTES) {
        // A file system that can't rename an open file: by name, now that it is closed.
        result = moved_by_name(temporary_path, target);
        error = GetLastError();
        if (result == replace_result::replaced) set_held_temporary(nullptr);
    }
    SetLastError(error);
    return result;
}

bool discard_temporary(std::FILE* temporary, const std::string& name, const archive_target& target) {
    if (name.empty()) return true;
    const std::string temporary_path = target.in.path + name;
    bool removed = false;
    if (temporary != nullptr) {
        // Marked for deletion while still held, so it goes when the handle closes.
        removed = delete_on_close(handle_of(temporary));
        std::fclose(temporary);
    }
    set_held_temporary(nullptr);
    return removed || DeleteFileW(system_path(temporary_path).c_str()) ||
           GetLastError() == ERROR_FILE_NOT_FOUND;
}

namespace {

// The identity of the file at `path`: its volume and its 128-bit file id where the file system
// gives one (ReFS's 64-bit index is not unique), otherwise its 64-bit index.
bool file_identity(const std::string& path, FILE_ID_INFO& identity) {
    const HANDLE handle = CreateFileW(system_path(path).c_str(), 0,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return false;
    identity = FILE_ID_INFO{};
    bool known = GetFileInformationByHandleEx(handle, FileIdInfo, &identity, sizeof identity) != 0;
    if (!known) {
        BY_HANDLE_FILE_INFORMATION info;
        known = GetFileInformationByHandle(handle, &info) != 0;
        identity.VolumeSerialNumber = info.dwVolumeSerialNumber;
        const std::uint64_t index = (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
        std::memcpy(identity.FileId.Identifier, &index, sizeof index);
    }
    CloseHandle(handle);
    return known;
}

}  // namespace

bool same_file(const folder& in, const std::string& a, const std::string& b) {
    FILE_ID_INFO first, second;
    return file_identity(in.path + a, first) && file_identity(in.path + b, second) &&
           first.VolumeSerialNumber == second.VolumeSerialNumber &&
           std::memcmp(first.FileId.Identifier, second.FileId.Identifier,
                       sizeof first.FileId.Identifier) == 0;
}

}  // namespace vek
