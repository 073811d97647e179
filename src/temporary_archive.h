// Replacing the archive. Before any member is read, `find_archive` finds the file the archive
// path really names and checks that a new archive may take its place. The run then writes
// into a temporary archive beside it, which this unit creates, completes (renames over the
// archive) or discards, and of which it keeps the only record: the failure path, the
// interrupt and console-event handlers and the exit all remove it through here. What runs
// that were killed left is cleared away before a new one is created. One source file for
// POSIX (temporary_archive_posix.cpp) and one for Windows (temporary_archive_win32.cpp).
#ifndef VEK_TEMPORARY_ARCHIVE_H
#define VEK_TEMPORARY_ARCHIVE_H

#include <cstdio>
#include <functional>
#include <string>

#include "file_access.h"

namespace vek {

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
    std::string folder_path;  // the folder the archive is written in, as the run names it
    int at = -1;              // POSIX: that folder's descriptor: the caller's, or `followed`'s
    owned_fd followed;        // POSIX: the folder a link at the archive path led to, where one did
    std::string name;         // its file name there
    std::string path;         // `folder_path` and `name`
    replace_check check = replace_check::refused;
    owned_fd checked;  // POSIX: the file that was checked, held while the target is, so that its
                       // permissions and attributes are taken from it and not from a name
    std::string why;   // where it is `refused`: the system's reason, or empty
    // Where it is `others_link` for a link on the way to it, not at its path: that link's path.
    std::string refused_link;
    // Where it is `replaceable`: whether the new archive takes the previous one's owner,
    // permissions, ACL and attributes. POSIX: only from an archive of this user's, or, for
    // root, of a user who alone (with root) may write its folder; another user's archive
    // could have been put there to pass its permissions on to what this run packs; and only
    // from a file that starts with the archive's signature, since any other file (another
    // user's, renamed over the archive) could have been put there for that too. Windows:
    // always, as the system's swap gives them.
    bool takes_permissions = true;
    bool an_archive = true;  // (POSIX) the file there starts with the archive's signature
};

// Finds the file that writing the archive `name` in `in` changes, and checks whether a new
// archive may take its place. The target works in `in`, which must stay open while it is
// used, or in the folder a link led to, which it holds itself, as it holds the file it checked.
// Where `name` is a symbolic link the archive goes to the link's final target (which need not exist
// yet), and the link stays a link. A link is followed only where this user or root made it, and in
// a sticky folder that anyone may write (/tmp) only where also the system's guard of such folders
// would follow it; another user's link is `others_link`. In a sticky folder, another user's file is
// `others_file` where the system would not let this user replace it, or where others may write the
// folder and the folder's owner did not make it (also for root). POSIX checks everything on the
// descriptors of the folder and of the file itself; Windows follows links by their paths.
archive_target find_archive(const folder& in, const std::string& name);

// Where a run was cut off while it swapped its archive in and left the previous archive
// aside (Windows, at a temporary name ending in ".old.tmp") with none at the name `name` in
// `in`, puts it back; done before the listing is read, so that whatever becomes of the run the
// previous archive is where it was. POSIX swaps in one step and leaves nothing aside.
void put_back_previous_archive(const folder& in, const std::string& name);

// Removes the temporary files that runs ended without cleaning up (killed, crashed, cut off
// by a power failure) left for the archive `target`: the files in its folder whose names
// start with its temporary-name prefix and end in ".tmp", and that no running run holds.
// Windows: a previous archive that a run cut off inside the swap left at such a name is put
// back where the archive is missing.
void remove_leftover_temporaries(const archive_target& target);

// Creates the run's temporary archive for `target`, in the archive's folder, open for writing
// in binary mode. POSIX, where the file system has them: an unnamed file, which no one can open
// and which goes with the run whatever ends it, named only once it is complete. Elsewhere a
// new file named with the temporary-name prefix, random hex digits (POSIX) or the process and
// a count (Windows), and ".tmp", private to this user; an existing file is never opened.
// Either is held (a lock on POSIX, a handle that forbids deletion on Windows) until it is
// closed, so that no other run takes it for a leftover. A run has at most one at a time.
// `target` must stay until it is completed or discarded, for the folder it is in. From its
// creation until it is completed or
// discarded, what ends the run removes a named file first. POSIX: a signal that ends a process
// (interrupt, hang-up, quit, termination, a closed output pipe, alarms, the user signals, the
// processor time limit), unless it was ignored when the run started; a write past the file size
// limit fails instead of ending the process. Windows: Ctrl-C, Ctrl-Break, closing the console
// window, logoff and shutdown. And `exit`. Returns nullptr, with the system's error, on failure.
std::FILE* create_temporary_archive(const archive_target& target);

// The temporary archive's name in its folder; empty while it has none (unnamed, or none made).
std::string temporary_archive_name();

// Gives the temporary file the permissions of the archive it replaces (the file checked by
// `find_archive`, where it `takes_permissions`): the permission bits, never set-user or set-group
// ones, and the owner and group where the process may (POSIX), with the access ACL and the `user.`
// and `security.` attributes this user may set; the attributes on Windows. For a new archive, or
// one that takes no permissions, those a new file there gets (POSIX: the umask or the folder's
// default ACL). False when the permission bits could not be set, or the previous archive's
// attributes could not be read at all (POSIX).
bool set_permissions(const archive_target& target, std::FILE* temporary);

// The bytes the file system of the temporary archive has free for this user; -1 where the
// system can't say.
std::int64_t free_space_of(std::FILE* temporary);

// Sets `size` bytes aside for the temporary archive on its disk, without changing the file's
// size, so that its writes can't run out of room; true where they are set aside or the file
// system has no way to (false, with the system's error, where they don't fit).
bool reserve_room(std::FILE* temporary, std::int64_t size);

// The reason the last write, seek, flush or close of the temporary archive failed, or its
// completion, for the run's error line: the system's. Where the volume is full, it says so,
// also on Windows, where the C runtime may have no reason for a write that a full disk cut
// short.
std::string why_writing_failed();

// Hands the file's buffers to the system and waits until they are on disk.
bool flush_to_disk(std::FILE* file);

enum class replace_result { replaced, in_use, changed, lost, failed };

// Completes the temporary archive created for `target`: closes it, gives it a name where it has
// none yet, and renames it to the archive's name, replacing the file there. The file stays held
// through the rename. `changed` (POSIX) when the archive's name no longer names the file
// `find_archive` checked (or names one where there was none), and only where the archive's name
// holds that file (or nothing) once the run is done: "nothing was changed" then holds. `lost`
// (POSIX) when the archive's name holds neither this run's file nor the one checked once the run is
// done (another user renamed one over it in that instant).
// `in_use` (Windows) when another program holds the archive open through about a second of
// retries; `failed` when the close or the rename fails. Once `replaced`, the run has no
// temporary archive. `once_replaced` is called right after the rename, before an ending
// signal (POSIX) can reach its handler, so that what the handler says of the archive holds on
// each side of the rename.
replace_result complete_temporary_archive(const archive_target& target,
                                          const std::function<void()>& once_replaced = {});

// Where the archive was replaced: whether the previous archive, which goes once the new one
// is in its place, had been moved by another program meanwhile, and so was left where it is
// (POSIX; never on Windows).
bool previous_archive_left();

// Removes the temporary archive, if the run has one, and forgets it. False, with the system's
// error, when a named file could not be removed; `left` then holds its path.
bool discard_temporary_archive(std::string& left);

}  // namespace vek

#endif
