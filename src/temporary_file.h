// The temporary file a run writes a new file into (the archive, or a new listing), beside the
// file it is to replace, its target. Before anything is written, `find_target` finds the file
// the path really names and checks that a new file may take its place. This unit alone creates
// the temporary file, completes it (renames it over the target) or discards it, and keeps the
// only record of it: the failure path, the ending signals' handler (console events on Windows)
// and the exit all remove it through here. What runs that were killed left is cleared away
// before a new one is created. One source file for POSIX (temporary_file_posix.cpp) and one
// for Windows (temporary_file_win32.cpp).
//
// The one record goes through these states:
//
//              create_temporary_file
//    [none] ------------------------> [open]  written through its stream and held (a lock, or a
//      ^ ^                              |     handle that forbids deletion); POSIX: unnamed
//      | |                              |     where the file system has such files
//      | +---- discard_temporary_file --+     a named one is removed while it is still held;
//      |                                |     an ending signal, a console event and exit too
//      |                                |
//      |                                | complete_temporary_file: the stream closed and its
//      |                                v close checked; still held, and named if it was not
//      |                            [closed]
//      |                                | renamed over the target, where the target's name
//      +--------------------------------+ still holds what was checked: the name is the
//                                         target's; otherwise a named file that is still this
//                                         run's is removed, and the discard tells what is left
#ifndef VEK_TEMPORARY_FILE_H
#define VEK_TEMPORARY_FILE_H

#include <cstdio>
#include <functional>
#include <string>

#include "file_access.h"

namespace vek {

enum class replace_check {
    nothing_there,  // no file yet: the new file is made new
    replaceable,    // a regular file this user may write
    refused,        // what no new file can be made over: a folder, a device, a file this user
                    // may not write (read-only on Windows), a loop of links
    in_use,         // (Windows) held open by another program that does not let it be replaced
    others_link,    // (POSIX) a symbolic link another user made
    others_file,    // (POSIX) another user's file in a shared folder with the sticky bit
    mount_point,    // (POSIX) a file something else is mounted on
};

// Where the new file goes and what is there now, found once before anything is written.
struct file_target {
    std::string folder_path;  // the folder the new file is written in, as the run names it
    int at = -1;              // POSIX: that folder's descriptor: the caller's, or `followed`'s
    owned_fd followed;        // POSIX: the folder a link at the target's path led to, where one did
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

// Finds the file that writing the file `name` in `in` changes, and checks whether a new file
// may take its place. The target works in `in`, which must stay open while it is used, or in
// the folder a link led to, which it holds itself, as it holds the file it checked. Where
// `name` is a symbolic link the new file goes to the link's final target (which need not exist
// yet), and the link stays a link. A link is followed only where this user or root made it, and in
// a sticky folder that anyone may write (/tmp) only where also the system's guard of such folders
// would follow it; another user's link is `others_link`. In a sticky folder, another user's file is
// `others_file` where the system would not let this user replace it, or where others may write the
// folder and the folder's owner did not make it (also for root). POSIX checks everything on the
// descriptors of the folder and of the file itself; Windows follows links by their paths.
file_target find_target(const folder& in, const std::string& name);

// Where a run was cut off while it swapped its archive in and left the previous archive
// aside (Windows, at a temporary name ending in ".old.tmp") with none at the name `name` in
// `in`, puts it back; done before the listing is read, so that whatever becomes of the run the
// previous archive is where it was. POSIX swaps in one step and leaves nothing aside.
void put_back_previous_archive(const folder& in, const std::string& name);

// Removes the temporary files that runs ended without cleaning up (killed, crashed, cut off
// by a power failure) left for the target `target`: the files in its folder whose names
// start with its temporary-name prefix and end in ".tmp", and that no running run holds.
// Windows: a previous archive that a run cut off inside the swap left at such a name is put
// back where the archive is missing.
void remove_leftover_temporaries(const file_target& target);

// Creates the run's temporary file for `target`, in the target's folder, open for writing
// in binary mode. POSIX, where the file system has them: an unnamed file, which no one can open
// and which goes with the run whatever ends it, named only once it is complete. Elsewhere a
// new file named with the temporary-name prefix, random hex digits (POSIX) or the process and
// a count (Windows), and ".tmp", private to this user; an existing file is never opened.
// Either is held (a lock on POSIX, a handle that forbids deletion on Windows) until it is
// closed, so that no other run takes it for a leftover. A run has at most one at a time.
// `target` must stay until it is completed or discarded, for the folder it is in. From its
// creation until it is completed or discarded, what ends the run removes a named file first. POSIX:
// a signal that ends a process (interrupt, hang-up, quit, termination, a closed output pipe,
// alarms, the user signals, the processor time limit), unless it was ignored when the run started;
// a write past the file size limit fails instead of ending the process. Windows: Ctrl-C,
// Ctrl-Break, closing the console window, logoff and shutdown. And `exit`. Returns nullptr, with
// the system's error, on failure.
std::FILE* create_temporary_file(const file_target& target);

// The temporary file's name in its folder; empty while it has none (unnamed, or none made).
std::string temporary_file_name();

// The path of the temporary file as the run names it, where it has or last had a name (for a
// line that tells what became of it); empty where it never had one.
std::string temporary_file_path();

// Whether the last `discard_temporary_file` found the temporary file's name gone: another
// program removed it.
bool temporary_file_was_gone();

// Gives the temporary file the permissions of the file it replaces (the file checked by
// `find_target`, where it `takes_permissions`): the permission bits, never set-user or set-group
// ones, and the owner and group where the process may (POSIX), with the access ACL and the `user.`
// and `security.` attributes this user may set; the attributes on Windows. For a new file, or a
// target that gives no permissions, those a new file there gets (POSIX: the umask or the
// folder's default ACL). False when the permission bits could not be set, or the previous
// file's attributes could not be read at all (POSIX).
bool set_permissions(const file_target& target, std::FILE* temporary);

// The bytes the file system of the temporary file has free for this user; -1 where the
// system can't say.
std::int64_t free_space_of(std::FILE* temporary);

// The same for the file system of the folder a new file for `target` would be written in.
std::int64_t free_space_for(const file_target& target);

// Sets `size` bytes aside for the temporary file on its disk, without changing the file's
// size, so that its writes can't run out of room; true where they are set aside or the file
// system has no way to (false, with the system's error, where they don't fit).
bool reserve_room(std::FILE* temporary, std::int64_t size);

// The reason the last write, seek, flush or close of the temporary file failed, or its
// completion, for the run's error line: the system's. Where the volume is full, it says so,
// also on Windows, where the C runtime may have no reason for a write that a full disk cut
// short.
std::string why_writing_failed();

// Hands the file's buffers to the system and waits until they are on disk.
bool flush_to_disk(std::FILE* file);

enum class replace_result {
    replaced,
    name_not_on_disk,
    in_use,
    changed,
    lost,
    temporary_removed,   // (POSIX) another program removed the temporary file's name meanwhile
    temporary_replaced,  // (POSIX) or put a file of its own at it
    failed,
};

// Completes the temporary file created for `target`: closes it, gives it a name where it has
// none yet, and renames it to the target's name, replacing the file there. The file stays held
// through the rename. `changed` (POSIX) when the target's name no longer names the file
// `find_target` checked (or names one where there was none), and only where the target's name
// holds that file (or nothing) once the run is done: "nothing was changed" then holds. `lost`
// (POSIX) when the target's name holds neither this run's file nor the one checked once the run
// is done (another user renamed one over it in that instant). `in_use` (Windows) when another
// program holds the target open through about a second of retries; `failed` when the close or
// the rename fails. Once `replaced`, the run has no temporary file. `once_replaced` is called
// right after the rename, before an ending signal (POSIX) can reach its handler, so that what
// the handler says of the new file holds on each side of the rename. The caller has the file's
// bytes on disk first (`flush_to_disk`); once it is renamed, the folder's entry goes to disk too
// (POSIX), and where the system can't say that it is there, `name_not_on_disk`, with its
// reason: the new file is in its place, but a power cut may yet take its name away.
replace_result complete_temporary_file(const file_target& target,
                                       const std::function<void()>& once_replaced = {});

// Whether other users may rename names in the target's folder (POSIX: it is another user's,
// or its group or anyone may write it, and it is not sticky): they may then move the new file
// away from its name at any moment after the run's last step. There, nothing is ever removed
// by its name alone: what the run removes is moved first into a folder of its own and checked
// there. Never on Windows, whose folders other programs' renames are not looked at.
bool others_may_rename_in(const file_target& target);

// Where the run kept a folder aside (see `others_may_rename_in`) and could not remove it once
// it was done: the line that says so ("name" could not be removed: why), for the run's last
// lines; empty otherwise. The next run removes it.
std::string folder_aside_left();

// Where the target was replaced: whether the previous file, which goes once the new one is in
// its place, had been moved by another program meanwhile, and so was left where it is (POSIX;
// never on Windows).
bool previous_archive_left();

// Removes the temporary file, if the run has one, and forgets it. False, with the system's
// error, when a named file could not be removed; `left` then holds its path.
bool discard_temporary_file(std::string& left);

}  // namespace vek

#endif
