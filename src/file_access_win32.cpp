// The file layer on Windows: paths go to the system as UTF-16, through the wide calls only, in
// the \\?\ form where they are longer than the classic limit; member names are converted from
// the ANSI code page or UTF-8 the listing holds them in. The C runtime's descriptors read
// members.
#include "file_access.h"
#include "file_access_shared.h"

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

#include "console_rules.h"
#include "paths.h"
#include "windows_calls.h"

namespace vek {

// An empty result means either empty input or a failed conversion, so callers that must tell the
// two apart check the input as well. Without `replacing`, a malformed byte sequence fails the
// whole text; with it, the system puts a substitute character in its place. The lengths are passed
// explicitly, so no terminator is needed in `text` or counted in the result.
std::wstring to_wide(std::string_view text, UINT code_page, bool replacing) {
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

// Nothing here reports loss: a letter that `code_page` lacks becomes a substitute or a similar
// letter. `listed_form_of` finds such a loss by converting back and comparing.
std::string from_wide(std::wstring_view text, UINT code_page) {
    if (text.empty()) return std::string();
    const int length = WideCharToMultiByte(code_page, 0, text.data(), static_cast<int>(text.size()),
                                           nullptr, 0, nullptr, nullptr);
    std::string converted(static_cast<std::size_t>(length > 0 ? length : 0), '\0');
    WideCharToMultiByte(code_page, 0, text.data(), static_cast<int>(text.size()), converted.data(),
                        length, nullptr, nullptr);
    return converted;
}

// Resolves against the current directory; an empty result means failure.
std::wstring full_path(const std::wstring& path) {
    const DWORD length = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    if (length == 0) return std::wstring();
    std::wstring full(length, L'\0');
    // The first call counts the terminator, the second does not: for `C:\a` they give 5 and 4. A
    // second count that reaches `length` means the path no longer fits, as when the current
    // directory changed between the calls, and `full` then holds nothing usable.
    const DWORD written = GetFullPathNameW(path.c_str(), length, full.data(), nullptr);
    if (written == 0 || written >= length) return std::wstring();
    full.resize(written);
    return full;
}

namespace {

// The full path in the \\?\ form, which the wide calls take up to 32,767 characters.
std::wstring long_form(const std::wstring& full) {
    // `\\srv\share\x` loses its two leading separators and becomes `\\?\UNC\srv\share\x`; a drive
    // path only gains the prefix. The path must already be full, since the system resolves nothing
    // after that prefix.
    if (full.rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + full.substr(2);  // \\server\share
    return L"\\\\?\\" + full;
}

// A path given in the \\?\ or \\.\ form with a drive or a share, as the system would have
// made it without that form: separators as '\\', "." and ".." components resolved, and the
// trailing dots and spaces of names dropped. Member paths are built by joining a listing's
// names to such a path, and the system takes the \\?\ form as it stands.
std::wstring normalized_long_form(const std::wstring& path) {
    // The caller has matched a four-character prefix, so this cut is in range. `\\?\C:/a/../b`
    // leaves `C:/a/../b`, which resolves to `C:\b` and goes back as `\\?\C:\b`. A path that came
    // with `\\.\` and a drive also returns with `\\?\`.
    std::wstring rest = path.substr(4);
    if (rest.rfind(L"UNC\\", 0) == 0 || rest.rfind(L"UNC/", 0) == 0) {
        rest = L"\\\\" + rest.substr(4);
    } else if (rest.size() < 2 || rest[1] != L':') {
        return path;  // a device or a volume name: taken as it stands
    }
    const std::wstring full = full_path(rest);
    return full.empty() ? path : long_form(full);
}

}  // namespace

std::string shown_path(const std::wstring& path) {
    // Undoes what `long_form` adds: `\\?\UNC\srv\share\x` is shown as `\\srv\share\x`, and
    // `\\?\C:\x` as `C:\x`. A prefixed path with neither a share nor a drive, such as a volume
    // name, keeps its prefix, because it would mean something else without it.
    if (path.rfind(L"\\\\?\\UNC\\", 0) == 0) return from_wide(L"\\\\" + path.substr(8), CP_UTF8);
    if (path.rfind(L"\\\\?\\", 0) == 0 && path.size() >= 6 && path[5] == L':')
        return from_wide(path.substr(4), CP_UTF8);
    return from_wide(path, CP_UTF8);
}

// Text that is not valid UTF-8 may come out as an empty path, which the system calls then refuse.
std::wstring system_path(const std::string& path) {
    const std::wstring wide = to_wide(path, CP_UTF8);
    if (wide.rfind(L"\\\\?\\", 0) == 0 || wide.rfind(L"\\\\.\\", 0) == 0) {
        return normalized_long_form(wide);
    }
    if (wide.empty()) return wide;
    // The full path is measured, not the typed one, because a short relative path can lie below a
    // deep current directory. At 247 characters the path goes on as typed, at 248 in the long
    // form. Where `full_path` fails, its empty result counts as short, so the typed path is used
    // and the system call reports the problem itself.
    const std::wstring full = full_path(wide);
    return full.size() < 248 ? wide : long_form(full);
}

std::string folded(const std::string& name) {
    const std::wstring wide = to_wide(name, CP_UTF8);
    // Upper-casing here maps each UTF-16 unit to one unit, so the output needs exactly the input's
    // length. The invariant locale keeps the result the same whatever the user's language
    // settings. A name that cannot be converted is returned unchanged.
    std::wstring upper(wide.size(), L'\0');
    if (wide.empty() || LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, wide.data(),
                                      static_cast<int>(wide.size()), upper.data(),
                                      static_cast<int>(upper.size()), nullptr, nullptr, 0) == 0) {
        return name;
    }
    return from_wide(upper, CP_UTF8);
}

// Gives the UTF-8 paths a listed name may stand for, the ANSI reading first. With code page 1252,
// the bytes C3 A9 give two forms, `Ã©` and `é`, while a lone E9 gives only `é`, being invalid as
// UTF-8. An empty name gives one empty form; a name that no reading accepts gives no form at all.
std::vector<std::string> listed_name_paths(std::string_view name, bool utf8_listing) {
    if (name.empty()) return {std::string()};
    std::vector<std::string> forms;
    const std::wstring as_utf8 = to_wide(name, CP_UTF8);
    if (!utf8_listing) {
        const std::wstring as_ansi = to_wide(name, CP_ACP);
        if (!as_ansi.empty()) forms.push_back(from_wide(as_ansi, CP_UTF8));
    }
    // A pure ASCII name in an ANSI listing needs no second reading, so the UTF-8 form is added
    // only for bytes of 0x80 and above. The search for duplicates matters where both readings
    // agree, as when the ANSI code page is itself UTF-8.
    const bool past_ascii = std::any_of(
        name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
    if (!as_utf8.empty() && (utf8_listing || past_ascii)) {
        std::string form(name);
        if (std::find(forms.begin(), forms.end(), form) == forms.end())
            forms.push_back(std::move(form));
    }
    return forms;
}

int last_error_code() {
    // The C runtime's errno, where the system has no error, as a negative number.
    const DWORD error = GetLastError();
    return error != 0 ? static_cast<int>(error) : -errno;
}

std::string error_text(int code) {
    if (code == 0) return std::string();
    if (code < 0) return std::strerror(-code);
    const auto error = static_cast<DWORD>(code);
    wchar_t* text = nullptr;
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::wstring message(text != nullptr ? text : L"", length);
    LocalFree(text);
    return without_final_stops(from_wide(message, CP_UTF8));
}

std::string last_error_text() { return error_text(last_error_code()); }

// Folders are kept by their paths here; the system's own calls take full paths.
folder open_folder(const std::string& path) { return {owned_fd(), path}; }

folder open_folder_in(const folder& in, const std::string& name) {
    return {owned_fd(), in.path + name + "\\"};
}

std::string shown_folder(const std::string& path) {
    // A short name has a '~' in it; only such a path, or one in the system's own form, is
    // shown otherwise than as it was typed.
    const bool system_form = path.rfind("\\\\?\\", 0) == 0 || path.rfind("\\\\.\\", 0) == 0;
    if (path.empty() || (path.find('~') == std::string::npos && !system_form)) return path;
    const std::wstring given = system_path(path);
    const DWORD length = GetLongPathNameW(given.c_str(), nullptr, 0);
    std::wstring whole(length, L'\0');
    const DWORD written = length == 0 ? 0 : GetLongPathNameW(given.c_str(), whole.data(), length);
    // An empty `whole` marks failure, for instance a folder that does not exist; the path as given
    // is then shown instead. On success `C:\PROGRA~1` may be shown as `C:\Program Files\`, with
    // the separator added below.
    whole.resize(written > 0 && written < length ? written : 0);
    std::string shown = shown_path(whole.empty() ? given : whole);
    if (shown.empty()) return path;
    if (!is_path_separator(shown.back())) shown.push_back('\\');
    return shown;
}

// Returns the name as typed whenever the system cannot supply the long one. Only a real difference
// counts: `LONGNA~1.TXT` is replaced by the name on disk, but `README.TXT` stays even if the disk
// has `readme.txt`, as both fold alike.
std::string long_name(const folder& in, const std::string& name) {
    const std::wstring path = system_path(in.path + name);
    const DWORD length = GetLongPathNameW(path.c_str(), nullptr, 0);
    if (path.empty() || length == 0) return name;
    std::wstring whole(length, L'\0');
    const DWORD written = GetLongPathNameW(path.c_str(), whole.data(), length);
    if (written == 0 || written >= length) return name;
    whole.resize(written);
    const std::string full = from_wide(whole, CP_UTF8);
    // A long name given in other letter case stays as it was typed.
    const std::string found = full.substr(folder_of(full).size());
    return found.empty() || folded(found) == folded(name) ? name : found;
}

int open_for_reading(const folder& in, const std::string& name, std::string* why) {
    int fd = -1;
    // Binary mode is needed for exact bytes: text mode would turn CR LF into LF and stop at a
    // Ctrl-Z. `_SH_DENYNO` lets other programs keep the file open for reading or writing.
    if (_wsopen_s(&fd, system_path(in.path + name).c_str(), _O_RDONLY | _O_BINARY, _SH_DENYNO, 0) !=
        0) {
        if (why != nullptr) *why = last_error_text();
        return errno == EMFILE ? no_descriptor_free : -1;
    }
    return fd;
}

bool descriptors_to_spare() { return true; }

bool address_space_to_spare() { return true; }

// `thread` must not hold a running or unjoined thread, since assigning over a joinable
// `std::thread` ends the process. The caller has to join or detach it afterwards.
void start_on_own_thread(std::thread& thread, std::function<void()> work) {
    thread = std::thread(std::move(work));
}

// The view returned points into `storage`, so it is valid only while that string lives and is
// unchanged.
std::string_view folded_name(std::string_view name, std::string& storage) {
    storage = folded(std::string(name));
    return storage;
}

void add_listed_name_keys(std::string_view name, bool utf8_listing,
                          std::vector<std::uint64_t>& keys) {
    const std::vector<std::string> forms = listed_name_paths(name, utf8_listing);
    // A name with no readable form is keyed by its raw bytes, so at least one key is added for
    // each name. Keys already in the vector stay.
    if (forms.empty()) keys.push_back(name_key(name));
    for (const std::string& form : forms) keys.push_back(name_key(form));
}

bool for_each_file_below(const folder& in, const entry_found& each, const std::atomic<bool>* stop) {
    std::vector<std::string> ways = {""};
    bool whole = true;
    while (!ways.empty()) {
        const std::string way = std::move(ways.back());
        ways.pop_back();
        WIN32_FIND_DATAW found;
        const HANDLE search =
            FindFirstFileExW(system_path(in.path + way + "*").c_str(), FindExInfoBasic, &found,
                             FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
        if (search == INVALID_HANDLE_VALUE) {
            // The member folder itself was opened by the run; a folder below it that can't be
            // listed is told, by name and reason (one whose name ends in a dot or a space is
            // one Windows reaches under another name).
            if (way.empty()) continue;
            const std::string folder = way.substr(0, way.size() - 1);
            const char last = folder.back();
            each(folder, entry_kind::unwalked,
                 last == '.' || last == ' '
                     ? "its name ends in a dot or a space, which Windows drops when it opens a "
                       "folder"
                     : last_error_text());
            whole = false;
            continue;
        }
        do {
            if (stop != nullptr && stop->load()) {
                FindClose(search);
                return false;
            }
            const std::string name = from_wide(found.cFileName, CP_UTF8);
            if (name == "." || name == "..") continue;
            // Links and junctions are not followed; other reparse points (a placeholder of a
            // file kept in the cloud, say) are the files they stand for.
            const bool reparse = (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
            const bool link = reparse && (found.dwReserved0 == IO_REPARSE_TAG_SYMLINK ||
                                          found.dwReserved0 == IO_REPARSE_TAG_MOUNT_POINT);
            const bool is_folder = (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
            if (link)
                each(way + name, entry_kind::link, std::string());
            else if (is_folder && !reparse)
                ways.push_back(way + name + "\\");
            else if (!is_folder)
                each(way + name, entry_kind::file, std::string());
        } while (FindNextFileW(search, &found));
        FindClose(search);
    }
    return whole;
}

// An empty result means the path is an existing folder.
std::string folder_problem(const folder& opened) {
    const DWORD attributes = GetFileAttributesW(system_path(opened.path).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return last_error_text();
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        // The attribute call succeeded, so there is no error to describe; this sets one for
        // `last_error_text` to word.
        SetLastError(ERROR_DIRECTORY);
        return last_error_text();
    }
    return std::string();
}

std::string first_missing_folder(const folder& in, const std::string& name) {
    // For `a\b\c.txt` this tests `a`, then `a\b`, never the last component. A leading separator
    // gives an empty part, which is skipped. Only the two not-found errors count, so a folder that
    // exists but refuses access is not called missing.
    for (std::size_t end = name.find_first_of("\\/"); end != std::string::npos;
         end = name.find_first_of("\\/", end + 1)) {
        const std::string way = name.substr(0, end);
        if (!way.empty() &&
            GetFileAttributesW(system_path(in.path + way).c_str()) == INVALID_FILE_ATTRIBUTES &&
            (GetLastError() == ERROR_FILE_NOT_FOUND || GetLastError() == ERROR_PATH_NOT_FOUND)) {
            return way;
        }
    }
    return std::string();
}

// Offers no other spelling: Windows by default finds a file whatever the letter case of its name.
std::string name_in_other_case(const folder&, const std::string&) { return std::string(); }

file_version regular_file_version(int fd) {
    const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    FILE_BASIC_INFO times{};
    FILE_STANDARD_INFO standard{};
    // The type test comes first and turns away pipes and consoles. `standard` starts zeroed, so
    // `is_folder` below is true only if the query ran and found a directory.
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

bool brought_in_by_another_name(const folder&, const std::string&, int) { return false; }

bool is_folder(const folder& in, const std::string& name) {
    const DWORD attributes = GetFileAttributesW(system_path(in.path + name).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

std::int64_t regular_file_size(int fd) { return regular_file_version(fd).size; }

listing_lock lock_listing(int fd, bool wait) {
    const HANDLE file = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    if (file == INVALID_HANDLE_VALUE) return listing_lock::none;
    // A byte no listing reaches: a lock on bytes the file holds would keep every other program
    // from reading them while the run goes on.
    OVERLAPPED at{};
    at.Offset = 0xFFFFFFFE;
    at.OffsetHigh = 0x7FFFFFFF;
    const DWORD flags = LOCKFILE_EXCLUSIVE_LOCK | (wait ? 0 : LOCKFILE_FAIL_IMMEDIATELY);
    if (LockFileEx(file, flags, 0, 1, 0, &at)) return listing_lock::held;
    return GetLastError() == ERROR_LOCK_VIOLATION ? listing_lock::busy : listing_lock::none;
}

std::int64_t read_some(int fd, char* buffer, std::int64_t count) {
    // `_read` takes at most INT_MAX bytes, so a larger request is cut to 2,147,483,647 and callers
    // must go on by the count returned.
    return _read(fd, buffer, static_cast<unsigned>(std::min<std::int64_t>(count, INT_MAX)));
}

std::int64_t read_at(int fd, char* buffer, std::int64_t count, std::int64_t offset) {
    OVERLAPPED at{};
    // The 64-bit offset is split into halves: 0x123450000 gives 0x23450000 in `Offset` and 1 in
    // `OffsetHigh`. On a synchronous handle the read still moves the file position, so a
    // `read_some` afterwards continues from the end of this read.
    at.Offset = static_cast<DWORD>(offset & 0xFFFFFFFF);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD got = 0;
    const auto want = static_cast<DWORD>(std::min<std::int64_t>(count, INT_MAX));
    if (ReadFile(reinterpret_cast<HANDLE>(_get_osfhandle(fd)), buffer, want, &got, &at)) return got;
    // With an explicit offset, reading at or past the end fails with this error instead of giving
    // zero bytes, so it is turned into the 0 that callers expect.
    return GetLastError() == ERROR_HANDLE_EOF ? 0 : -1;
}

// The archive offset and `for_disk` are ignored here: the bytes land where the stream stands, so
// it must already be at the right place. The member is read from offset 0.
copy_result copy_large_member(int member, std::int64_t size, std::FILE* archive, std::int64_t, bool,
                              copy_progress progress) {
    // In pieces through the archive's stream, which writes a piece past its buffer directly.
    return copy_in_pieces(
        member, 0, size,
        [archive](const char* bytes, std::size_t count) {
            return std::fwrite(bytes, 1, count, archive) == count;
        },
        progress, size);
}

void close_file(int fd) { _close(fd); }

namespace {

// The identity of the file at `path`: its volume and its 128-bit file id where the file system
// gives one (ReFS's 64-bit index is not unique), otherwise its 64-bit index.
bool file_identity(const std::string& path, FILE_ID_INFO& identity) {
    // Asking for no access rights is enough to query identity, so a file that may not be read can
    // still be compared. `FILE_FLAG_BACKUP_SEMANTICS` is what lets a folder be opened.
    const HANDLE handle = CreateFileW(system_path(path).c_str(), 0,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return false;
    // Clearing matters for the fallback, which fills only the first 8 of the 16 id bytes; the rest
    // must be equal for `same_file`, which compares all of them.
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

std::int64_t size_of(const folder& in, const std::string& name) {
    WIN32_FILE_ATTRIBUTE_DATA found{};
    if (!GetFileAttributesExW(system_path(in.path + name).c_str(), GetFileExInfoStandard, &found) ||
        (found.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) != 0) {
        return -1;
    }
    if ((found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0)
        return static_cast<std::int64_t>(found.nFileSizeHigh) << 32 | found.nFileSizeLow;
    // A link: the size of the file it leads to, as the member is read from it.
    const HANDLE file = CreateFileW(system_path(in.path + name).c_str(), FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return -1;
    LARGE_INTEGER size{};
    const bool known = GetFileSizeEx(file, &size) != 0;
    CloseHandle(file);
    return known ? static_cast<std::int64_t>(size.QuadPart) : -1;
}

std::int64_t file_size_limit() { return -1; }

bool is_there(const folder& in, const std::string& name) {
    if (GetFileAttributesW(system_path(in.path + name).c_str()) != INVALID_FILE_ATTRIBUTES)
        return true;
    // Only the two not-found errors mean absence. After any other, such as access denied, the name
    // counts as there.
    const DWORD error = GetLastError();
    return error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND;
}

std::optional<std::string> listed_form_of(const std::string& path) {
    const std::wstring wide = to_wide(path, CP_UTF8);
    // Text that did not convert has no listed form, while an empty path passes and gives an empty
    // string.
    if (wide.empty() && !path.empty()) return std::nullopt;
    // A letter the code page lacks comes back as another (a '?', or a letter like it).
    const std::string ansi = from_wide(wide, CP_ACP);
    // With code page 1252, `é` survives the round trip as the byte E9, but `日` comes back as `?`
    // and gives no form.
    if (to_wide(ansi, CP_ACP) != wide) return std::nullopt;
    return ansi;
}

// Two hard links to one file compare equal though their names differ. If either file cannot be
// identified the answer is false, so false does not prove that they differ.
bool same_file(const folder& in, const std::string& a, const std::string& b) {
    FILE_ID_INFO first, second;
    return file_identity(in.path + a, first) && file_identity(in.path + b, second) &&
           first.VolumeSerialNumber == second.VolumeSerialNumber &&
           std::memcmp(first.FileId.Identifier, second.FileId.Identifier,
                       sizeof first.FileId.Identifier) == 0;
}

}  // namespace vek
