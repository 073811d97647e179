// The file operations the standard library does not offer portably: opening a member once to
// learn its type and size, finding the file an archive path really names, writing the archive
// into a temporary file that its run holds until it replaces the archive, clearing away what
// killed runs left, and telling whether two paths name one file. One source file for POSIX
// (file_access_posix.cpp) and one for Windows (file_access_win32.cpp).
#ifndef VEK_FILE_ACCESS_H
#define VEK_FILE_ACCESS_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vek {

// Paths are 8-bit text here: bytes as the system has them on POSIX, UTF-8 on Windows, where
// this layer speaks UTF-16 to the system and so takes any folder name and long paths.

// The command line, program name first: `argv` itself on POSIX; on Windows the UTF-16
// arguments in UTF-8, with wildcards expanded by the runtime as for `argv`.
std::vector<std::string> command_line(int argc, char** argv);

// The path form of a member name as the listing holds it: the bytes themselves on POSIX; on
// Windows the name converted from the ANSI code page. Empty when it does not convert.
std::optional<std::string> listed_name_as_path(std::string_view name);

// Opens the null device on standard input, output and error where they are closed, so that
// no file the run opens takes their place (and gets the console's lines written into it).
void open_standard_descriptors();

// The system's text for the error of the call that failed last (strerror on POSIX, the
// system's message on Windows, without a final period); empty when none is known.
std::string last_error_text();

// Writes console text: as it is on POSIX; on Windows to a console in UTF-16, so that any
// letter shows whatever the console's code page, and converted from UTF-8 to the ANSI code
// page when the output is redirected. False when it could not be written.
bool write_console(std::string_view text);

// At the end of a run started from Explorer (see `waits_for_a_key`), shows "Press any key to
// close this window." and waits for a key, so that the run's last lines can be read before
// the window closes. Windows only; elsewhere it does nothing.
void keep_window_open();

// Opens an existing file for reading in binary mode; a FIFO does not hold the open up.
// Returns -1 on failure.
int open_for_reading(const std::string& path);

// Opens a member that is read soon, like `open_for_reading`, and asks the system to start
// reading its first bytes into its cache (POSIX; Windows offers no such hint without
// threads). A FIFO does not hold the open up; it is no regular file, and refused as such.
int open_ahead(const std::string& path);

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
copy_result copy_to_archive(int member, std::int64_t size, std::FILE* archive, std::int64_t at,
                            bool for_disk);

void close_file(int fd);

// The file that writing the archive at `path` changes: `path` itself, or, where it is a
// symbolic link, the link's final target (which need not exist yet). A link that a new file
// would replace is left a link. Empty where a link on the way may not be followed: one in a
// sticky folder that anyone may write (/tmp) that neither this user nor the folder's owner
// made, as the system's guard of such folders has it. POSIX only; Windows gives `path`.
std::optional<std::string> final_target(const std::string& path);

enum class replace_check { nothing_there, replaceable, refused, in_use };

// Whether a new archive may take the place of what `path` names: nothing yet, a regular file
// this user may write, something the archive can't be created over (a folder, a device, a
// file without write permission for this user, read-only on Windows), or (Windows) a file
// that another program holds open without letting it be replaced.
replace_check check_replace(const std::string& path);

// Removes the temporary files that runs ended without cleaning up (killed, crashed, cut off
// by a power failure) left for the archive `target`: the files in its folder whose names
// start with its temporary-name prefix and end in ".tmp", and that no running run holds.
void remove_leftover_temporaries(const std::string& target);

// Creates a new temporary file for writing in binary mode in the folder of `target`, named
// with its temporary-name prefix, the process id, a count and ".tmp"; an existing file is
// never opened. The file is held (a lock on POSIX, a handle that forbids deletion on
// Windows) until it is closed, so that no other run takes it for a leftover. Returns nullptr
// on failure; `path` is then empty.
// From its creation until it is renamed or discarded, what ends the run from outside removes
// the file first. POSIX: a signal (interrupt, hang-up, quit, termination, a closed output
// pipe), unless it was ignored when the run started; a write past the file size limit fails
// instead of ending the process. Windows: Ctrl-C, Ctrl-Break, closing the console window,
// logging off and shutting down.
std::FILE* create_temporary(const std::string& target, std::string& path);

// Gives the temporary file, created private, the permissions of the archive it replaces
// (`previous`): the mode bits, and owner and group where the process may (POSIX), or the
// attributes (Windows); for a new archive (no `previous`) those a new file gets (POSIX:
// 0666 less the umask). False when they could not be set.
bool set_permissions(const std::optional<std::string>& previous, std::FILE* temporary);

// Hands the file's buffers to the system and waits until they are on disk.
bool flush_to_disk(std::FILE* file);

enum class replace_result { replaced, in_use, failed };

// Closes the temporary file and renames it to `target`, replacing a file of that name. The
// file stays held through the rename. `in_use` (Windows) when another program holds `target`
// open through about a second of retries; `failed` when the close or the rename fails.
replace_result close_and_replace(std::FILE* temporary, const std::string& temporary_path,
                                 const std::string& target);

// Removes the temporary file after a failure; `temporary` may be nullptr once it is closed.
void discard_temporary(std::FILE* temporary, const std::string& temporary_path);

// True when both paths exist and name the same file (compares the files, not the text).
bool same_file(const std::string& a, const std::string& b);

}  // namespace vek

#endif
