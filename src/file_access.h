// Reading files: folders opened once and worked in by handle, a member opened once to learn
// its type, size and version, its bytes read or copied into the archive, and whether two names
// are one file. The console is console_output.h; the temporary file and the replacing of
// the archive are temporary_file.h. Each has one source file for POSIX (`*_posix.cpp`) and
// one for Windows (`*_win32.cpp`); what both sides share is in file_access.cpp.
#ifndef VEK_FILE_ACCESS_H
#define VEK_FILE_ACCESS_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vek {

// Paths are 8-bit text here: bytes as the system has them on POSIX, UTF-8 on Windows, where
// this layer speaks UTF-16 to the system and so takes any folder name and long paths.

// The path forms a member name, as the listing holds it, is opened under, in the order they
// are tried while the file is not found: the bytes themselves on POSIX. On Windows, for a
// listing that starts with the UTF-8 mark (`utf8_listing`), the name read as UTF-8; otherwise
// the name read in the ANSI code page, and then, where the name is also UTF-8 with letters
// past ASCII, that form (Notepad saves UTF-8 without the mark). Empty when no form converts.
std::vector<std::string> listed_name_paths(std::string_view name, bool utf8_listing);

// The system's error of the call that failed last, as a value that keeps it across later
// calls (POSIX: errno; Windows: the last error, or the C runtime's errno where there is none),
// and its text (strerror on POSIX, the system's message on Windows, without a final period);
// 0 and empty where none is known.
int last_error_code();
std::string error_text(int code);

// The text of the error of the call that failed last: `error_text(last_error_code())`.
std::string last_error_text();

void close_file(int fd);

// The one owner of a descriptor of the run's (a file or a folder; on Windows the C runtime's
// descriptor over the system's handle): it closes the descriptor when it goes, and hands it on
// only by a move. -1 where it holds none.
class owned_fd {
public:
    owned_fd() = default;
    explicit owned_fd(int fd) : fd_(fd) {}
    owned_fd(owned_fd&& other) noexcept : fd_(other.release()) {}
    owned_fd& operator=(owned_fd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    owned_fd(const owned_fd&) = delete;
    owned_fd& operator=(const owned_fd&) = delete;
    ~owned_fd() { reset(); }

    int get() const { return fd_; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // Closes the descriptor held, if any, and holds `fd` instead.
    void reset(int fd = -1) {
        if (fd_ >= 0) close_file(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

// A folder the run works in, opened once, as its side reaches the files in it: by a descriptor
// where the side keeps one (-1 where the folder could not be opened: every step in it then
// fails), else by its path. Where there is a descriptor, every later step in the folder goes
// through it, never the folder's path again, so that a folder renamed or swapped for a link
// while the run goes on changes nothing of where files are read or written. It owns its
// descriptor: the units that work in a folder they were given borrow it.
struct folder {
    owned_fd fd;
    std::string path;  // as the run names it: empty (the current folder) or ending in a separator
    int error = 0;     // the system's error where it could not be opened, where a side keeps it
    bool others_link = false;  // (POSIX) it could not be opened for another user's link
};

// Opens the folder `path` ("" for the current one). POSIX follows a link on the way, the last
// name too, only where this user or root made it (and in a sticky folder that anyone may
// write, where the folder's owner did), as members are opened: no other user's link decides
// where the run works.
folder open_folder(const std::string& path);

// Opens the folder `name` below `in`, under the same rule.
folder open_folder_in(const folder& in, const std::string& name);

// Why the folder could not be opened, in the system's words; empty where it is there.
std::string folder_problem(const folder& opened);

// What a walk of a folder meets besides the folders it walks: a regular file, a symbolic link (on
// Windows also a junction), which it never follows, something else (a FIFO, a device, a
// socket), or a folder it could not walk (it could not be opened or read, or it is nested
// deeper than the walk goes), with the reason in words.
enum class entry_kind { file, link, other, unwalked };
using entry_found =
    std::function<void(const std::string& path, entry_kind kind, const std::string& why)>;

// Calls `each` with the path below `in` (parts joined by the system's separator) and the kind
// of everything below it that is no folder, folder by folder; links are never followed, into
// folders or otherwise. POSIX opens each folder from its parent's descriptor without following
// a link, so that no link put in a folder's place while the walk goes on leads it elsewhere.
// False where the walk did not reach its end: a folder it could not walk (told to `each`), or
// `stop`, where given, set meanwhile (it is looked at before each entry).
bool for_each_file_below(const folder& in, const entry_found& each,
                         const std::atomic<bool>* stop = nullptr);

// A digest of the form in which two paths below a folder name one file: '/' between parts,
// without "." and empty parts, and on Windows in upper case, as the system compares names
// there. Paths that name one file have one digest; others share one only by a chance of one
// in 2^64.
std::uint64_t name_key(std::string_view path);

// Adds to `keys` the digests of every path a member name of the listing may be opened under
// (each of its forms, see `listed_name_paths`): the one form on POSIX.
void add_listed_name_keys(std::string_view name, bool utf8_listing,
                          std::vector<std::uint64_t>& keys);

// For a member `name` below `in` that is not found: the first folder on its way (its path
// below `in`, without a separator at the end) that is not there; empty where each one is.
std::string first_missing_folder(const folder& in, const std::string& name);

// For a member `name` below `in` that is not found: the path below `in` of a file whose name
// differs from it only in letter case (A to Z), in any of its parts; empty where there is
// none. Always empty on Windows, whose file names ignore letter case anyway.
std::string name_in_other_case(const folder& in, const std::string& name);

// A folder's path (empty, or ending in a separator) as messages show it: itself on POSIX; on
// Windows with the long name of each part given by its short 8.3 name, and never in the
// system's \\?\ form.
std::string shown_folder(const std::string& path);

// The name the file `name` in `in` has in its folder's listing: on Windows its long name,
// where `name` is the short 8.3 name of a file ("PACKAG~1.QOR" for "package listing.QOR");
// elsewhere, or where there is no such file, `name` itself.
std::string long_name(const folder& in, const std::string& name);

// Opens an existing file below `in` for reading in binary mode, under the rule of links of
// `open_folder`; a FIFO does not hold the open up. Returns a negative value on failure, and
// where `why` is given, the reason in words there (the system's, or that of another user's
// link).
int open_for_reading(const folder& in, const std::string& name, std::string* why = nullptr);

// The lock every run that packs a listing takes on that listing, open as `fd`, for the whole
// run, so that two runs of one listing take turns at its archive: `held` once it is this run's
// (with `wait`, after another run that held it has ended), `busy` where another run holds it
// and `wait` is false, and `none` where the file system keeps no such locks (the run then goes
// on without one). It goes when the descriptor is closed. POSIX: `flock`; Windows: a range of
// one byte far past the end of any listing, so that readers of the listing are never held.
enum class listing_lock { held, busy, none };
listing_lock lock_listing(int fd, bool wait);

// What tells one state of a file's contents from another: its size and the times of its last
// change of contents and of status. Size -1 for what is not a regular file.
struct file_version {
    std::int64_t size = -1;
    std::int64_t modified = 0;  // in the system's own unit of file time
    std::int64_t changed = 0;
    bool is_folder = false;  // what is no regular file is a folder
    std::int64_t names = 1;  // (POSIX) how many names the file has: its hard links
    bool operator==(const file_version& other) const {
        return size == other.size && modified == other.modified && changed == other.changed;
    }
    bool operator!=(const file_version& other) const { return !(*this == other); }
};

// The version of the open file; its size is -1 when it is not a regular file.
file_version regular_file_version(int fd);

// Whether the open regular file `fd`, found as `name` below `in` ("." for `in`'s own file),
// could have been brought in by another user through a second name (POSIX): it has more than
// one name, `in` or a folder on the way below it is one that other users may write (another
// user's, or writable by its group or by all), and those users may not read the file
// themselves. A second name is the one way to bring in a file from a folder one can't write:
// where only the runner writes, or the file has one name, or anyone may read it anyway, false.
// Never on Windows.
bool brought_in_by_another_name(const folder& in, const std::string& name, int fd);

// True when `name` in `in` is a folder (following links), for the words of an error line.
bool is_folder(const folder& in, const std::string& name);

// Why the file `name` in `in` could not be opened, where the system said `why`: "it is a
// folder" where it is one (Windows opens no folder as a file; POSIX refuses to open one the
// user may not list), else `why`.
std::string why_not_opened(const folder& in, const std::string& name, const std::string& why);

// The size of the open file, or -1 when it is not a regular file (a folder, a device).
std::int64_t regular_file_size(int fd);

// Reads until `count` bytes are in `buffer` or the file ends; returns the count read, or -1
// when a read fails.
std::int64_t read_up_to(int fd, char* buffer, std::int64_t count);

enum class copy_result { copied, read_short, write_failed };

// Members from this size on are copied on their own, in pieces or by the system; smaller ones,
// of which an archive may hold thousands, are read into memory and collected in the archive's
// buffer. Below about 1 MiB a copy of its own costs more than it saves.
constexpr std::int64_t copied_alone_from = 1 << 20;

// Large members go in pieces of this size, so memory use does not grow with a member's size.
// A piece that stays in the processor's cache between its read and its write copies faster
// than a larger one, and of the sizes the bench sets side by side 1 MiB was the fastest.
constexpr std::int64_t copy_piece_size = 1 << 20;

// Told, between the pieces of a large member's copy, how many of its bytes are copied so far.
using copy_progress = void (*)(std::int64_t copied, std::int64_t size);

// Copies the first `size` bytes of the member open as `member` into `archive`, whose position
// is `at`, and leaves the archive's position just after them: through the archive's buffer
// for small members; large ones in pieces through memory (Linux: after reserving their blocks
// where the archive is new), or by the system where the archive lies on a network file system
// whose server may copy (Linux: copy_file_range; not where the archive is to be flushed to
// disk, `for_disk`). `read_short` when the member yields fewer bytes or a read fails; bytes
// past `size` (added while it is read) are not copied.
copy_result copy_to_archive(int member, std::int64_t size, std::FILE* archive, std::int64_t at,
                            bool for_disk, copy_progress progress = nullptr);

// The size of the regular file `name` below `in` as it is now, reached as members are (the
// runner's links followed, no other user's), without reading it; -1 where it is not there or
// no regular file.
std::int64_t size_of(const folder& in, const std::string& name);

// The largest file the process may write (POSIX: the file size limit, `ulimit -f`); -1 where
// there is none.
std::int64_t file_size_limit();

// True when `name` in `in` is there as anything at all (a file, a folder, a link to nothing),
// or can't be told not to be.
bool is_there(const folder& in, const std::string& name);

// The bytes a listing holds for the name `path` (a path as this layer has it) found on disk:
// itself on POSIX; on Windows the name in the ANSI code page, where each of its letters is
// there; empty where it is not.
std::optional<std::string> listed_form_of(const std::string& path);

// True when both names exist in `in` and name the same file (compares the files, not the
// text).
bool same_file(const folder& in, const std::string& a, const std::string& b);

}  // namespace vek

#endif
