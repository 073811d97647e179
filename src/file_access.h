// The file operations the standard library does not offer portably: folders opened once and
// worked in by handle, opening a member once to learn its type and size, finding and checking
// the file an archive path really names, writing the archive into a temporary file that its
// run holds until it replaces the archive, clearing away what killed runs left, and telling
// whether two names are one file. One source file for POSIX
// (file_access_posix.cpp) and one for Windows (file_access_win32.cpp).
#ifndef VEK_FILE_ACCESS_H
#define VEK_FILE_ACCESS_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace vek {

// Paths are 8-bit text here: bytes as the system has them on POSIX, UTF-8 on Windows, where
// this layer speaks UTF-16 to the system and so takes any folder name and long paths.

// The name the program is run by, for the usage text: "vek_packer", "vek_packer.exe" on
// Windows.
extern const char* const program_name;

// The command line, program name first: `argv` itself on POSIX. On Windows the UTF-16 line
// the process was started with, split as the runtime splits it, in UTF-8; an unquoted
// argument with '*' or '?' in its last component (but not "/?") becomes the files whose long
// names match it, or stays as it is where none does.
std::vector<std::string> command_line(int argc, char** argv);

// The path forms a member name, as the listing holds it, is opened under, in the order they
// are tried while the file is not found: the bytes themselves on POSIX. On Windows, for a
// listing that starts with the UTF-8 mark (`utf8_listing`), the name read as UTF-8; otherwise
// the name read in the ANSI code page, and then, where the name is also UTF-8 with letters
// past ASCII, that form (Notepad saves UTF-8 without the mark). Empty when no form converts.
std::vector<std::string> listed_name_paths(std::string_view name, bool utf8_listing);

// Opens the null device on standard input, output and error where they are closed, so that
// no file the run opens takes their place (and gets the console's lines written into it).
void open_standard_descriptors();

// The system's text for the error of the call that failed last (strerror on POSIX, the
// system's message on Windows, without a final period); empty when none is known.
std::string last_error_text();

// How often collected console text is written at most: each write costs a system call (and
// at a terminal the terminal's work), once per member it would cost more than the member.
constexpr std::chrono::milliseconds console_pace{50};

// Console text on standard output, collected and written at most every `console_pace`, or by
// `flush_console`: as it is on POSIX; on Windows to a console in UTF-16, so that any letter
// shows whatever the console's code page, and converted from UTF-8 to the ANSI code page when
// the output is redirected. What is collected when a signal or console event ends the run is
// written before its line. False when writing failed (this text or text collected before).
bool write_console(std::string_view text);

// Writes the collected console text now: before anything that may wait (a member not in the
// cache, the disk, another program), before an error line and at the end. False when it could
// not be written.
bool flush_console();

// Writes text to standard error in the same way, unbuffered.
void write_error_console(std::string_view text);

// At the end of a run started from Explorer (see `waits_for_a_key`), shows "Press any key to
// close this window." and waits for a key, so that the run's last lines can be read before
// the window closes. Windows only; elsewhere it does nothing.
void keep_window_open();

// A folder the run works in, opened once. Every later step in it goes through this handle,
// never the folder's path again, so that a folder renamed or swapped for a link while the run
// goes on changes nothing of where files are read or written. POSIX: a descriptor, -1 where
// the folder could not be opened (every step in it then fails); Windows: its path only.
struct folder {
    int fd = -1;
    std::string path;  // as the run names it: empty for the current folder, or ending in a separator
    int error = 0;     // POSIX: the system's error where it could not be opened
};

// Opens the folder `path` ("" for the current one), following links on the way.
folder open_folder(const std::string& path);

// Opens the folder `name` below `in`.
folder open_folder_in(const folder& in, const std::string& name);

// Opens an existing file below `in` for reading in binary mode; a FIFO does not hold the open
// up. Returns -1 on failure.
int open_for_reading(const folder& in, const std::string& name);

// What `open_for_reading` returns on Windows when the process has no descriptor free: the
// member itself may well be there, and can be opened once others are closed.
constexpr int no_descriptor_free = -2;

// What tells one state of a file's contents from another: its size and the times of its last
// change of contents and of status. Size -1 for what is not a regular file.
struct file_version {
    std::int64_t size = -1;
    std::int64_t modified = 0;  // nanoseconds (POSIX) or 100-nanosecond units (Windows)
    std::int64_t changed = 0;
    bool is_folder = false;     // what is no regular file is a folder
    bool operator==(const file_version& other) const {
        return size == other.size && modified == other.modified && changed == other.changed;
    }
    bool operator!=(const file_version& other) const { return !(*this == other); }
};

// The version of the open file; its size is -1 when it is not a regular file.
file_version regular_file_version(int fd);

// True when `name` in `in` is a folder (following links), for the words of an error line.
bool is_folder(const folder& in, const std::string& name);

// The size of the open file, or -1 when it is not a regular file (a folder, a device).
std::int64_t regular_file_size(int fd);

// Reads until `count` bytes are in `buffer` or the file ends; returns the count read, or -1
// when a read fails.
std::int64_t read_up_to(int fd, char* buffer, std::int64_t count);

enum class copy_result { copied, read_short, write_failed };

// Members from this size on are copied by the system (Linux); smaller ones, of which an
// archive may hold thousands, are read into memory and collected in the archive's buffer.
// Below about 1 MiB the system's copy costs more than it saves.
constexpr std::int64_t system_copy_from = 1 << 20;

// Where the system does not copy (Windows; Linux across file systems), members go in pieces
// of this size, so memory use does not grow with a member's size.
constexpr std::int64_t copy_piece_size = 4 << 20;

// Copies the first `size` bytes of the member open as `member` into `archive`, whose position
// is `at`, and leaves the archive's position just after them: through the archive's buffer
// for small members; large ones by the system (copy_file_range, after reserving their
// blocks), and in pieces where it does not copy or where the archive is to be flushed to disk
// (`for_disk`): the system's copy to offsets off its page boundaries leaves the file in a
// shape the disk takes far longer to write. `read_short` when the member yields fewer bytes
// or a read fails; bytes past `size` (added while it is read) are not copied.
// Told, between the pieces of a large member's copy, how many of its bytes are copied so far.
using copy_progress = void (*)(std::int64_t copied, std::int64_t size);

copy_result copy_to_archive(int member, std::int64_t size, std::FILE* archive, std::int64_t at,
                            bool for_disk, copy_progress progress = nullptr);

// True when standard output is a terminal (a console on Windows), where a line may be
// rewritten in place.
bool output_is_terminal();

void close_file(int fd);

enum class replace_check {
    nothing_there,  // no file yet: the archive is made new
    replaceable,    // a regular file this user may write
    refused,        // what the archive can't be made over: a folder, a device, a file this user
                    // may not write (read-only on Windows), a loop of links
    in_use,         // (Windows) held open by another program that does not let it be replaced
    others_link,    // (POSIX) a symbolic link another user made
    others_file,    // (POSIX) another user's file in a shared folder with the sticky bit
    mount_point,    // (POSIX) a file something else is mounted on
};

// Where the archive goes and what is there now, found once before any member is read.
struct archive_target {
    folder in;          // the folder the archive is written in
    std::string name;   // its file name there
    std::string path;   // `in.path` and `name`
    replace_check check = replace_check::refused;
    int checked = -1;   // POSIX: the file that was checked, held until the run ends, so that its
                        // permissions and attributes are taken from it and not from a name
    std::string why;    // where it is `refused`: the system's reason, or empty
};

// Finds the file that writing the archive `name` in `in` changes, and checks whether a new
// archive may take its place. Where `name` is a symbolic link the archive goes to the link's
// final target (which need not exist yet), and the link stays a link. A link is followed only
// where this user or root made it, and in a sticky folder that anyone may write (/tmp) only
// where also the system's guard of such folders would follow it; another user's link is
// `others_link`. In a sticky folder, another user's file is `others_file` where the system
// would not let this user replace it, or where others may write the folder and the folder's
// owner did not make it (also for root). POSIX checks everything on the descriptors of the
// folder and of the file itself; Windows follows links by their paths.
archive_target find_archive(const folder& in, const std::string& name);

// Removes the temporary files that runs ended without cleaning up (killed, crashed, cut off
// by a power failure) left for the archive `target`: the files in its folder whose names
// start with its temporary-name prefix and end in ".tmp", and that no running run holds.
void remove_leftover_temporaries(const archive_target& target);

// Creates the temporary file the archive is written into, in the archive's folder, for
// writing in binary mode. POSIX, where the file system has them: an unnamed file, which no one
// can open and which goes with the run whatever ends it; `name` is then empty until
// `close_and_replace` gives it one. Elsewhere a new file named with the temporary-name prefix,
// random hex digits and ".tmp", private to this user; an existing file is never opened. Either
// is held (a lock on POSIX, a handle that forbids deletion on Windows) until it is closed, so
// that no other run takes it for a leftover. Returns nullptr on failure; `name` is then empty.
// From its creation until it is renamed or discarded, what ends the run from outside removes
// a named file first. POSIX: a signal that ends a process (interrupt, hang-up, quit,
// termination, a closed output pipe, alarms, the user signals, the processor time limit),
// unless it was ignored when the run started; a write past the file size limit fails
// instead of ending the process. Windows: Ctrl-C, Ctrl-Break and closing the console window.
std::FILE* create_temporary(const archive_target& target, std::string& name);

// From now on an interrupt, a termination or a hang-up (POSIX), or Ctrl-C, Ctrl-Break and
// closing the window (Windows), ends the run with `line` (which ends in a newline) on standard
// error, after a newline that ends the console's line, so that the user learns what became of
// the archive. Each call replaces the line of the one before. Once the archive is `complete`,
// Windows ends such a run with status 0 (POSIX with the signal's, as any program).
void say_when_interrupted(const std::string& line, bool complete = false);

// Gives the temporary file the permissions of the archive it replaces (the file checked by
// `find_archive`): the permission bits, never set-user or set-group ones, and the owner and
// group where the process may (POSIX), with the access ACL and the `user.` and `security.`
// attributes this user may set; the attributes on Windows. For a new archive, those a new
// file there gets (POSIX: the umask or the folder's default ACL). False when the permission
// bits could not be set.
bool set_permissions(const archive_target& target, std::FILE* temporary);

// Hands the file's buffers to the system and waits until they are on disk.
bool flush_to_disk(std::FILE* file);

enum class replace_result { replaced, in_use, changed, failed };

// Closes the temporary file, gives it a name where it has none yet (`name` then holds it), and
// renames it to the archive's name, replacing the file there. The file stays held through the
// rename. `changed` (POSIX) when the archive's name no longer names the file `find_archive`
// checked (or names one where there was none): nothing is replaced then. `in_use` (Windows)
// when another program holds the archive open through about a second of retries; `failed`
// when the close or the rename fails.
replace_result close_and_replace(std::FILE* temporary, std::string& name,
                                 const archive_target& target);

// Removes the temporary file after a failure; `temporary` may be nullptr once it is closed,
// and `name` empty where the file never had one. False, with the system's error, when a named
// file could not be removed.
bool discard_temporary(std::FILE* temporary, const std::string& name, const archive_target& target);

// True when both names exist in `in` and name the same file (compares the files, not the
// text).
bool same_file(const folder& in, const std::string& a, const std::string& b);

}  // namespace vek

#endif
