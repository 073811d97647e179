// The temporary file on POSIX systems. The archive's file is checked through a descriptor
// of its own and compared again right before the rename, which goes folder descriptor to
// folder descriptor. The temporary file is an unnamed file where the file system has them
// (Linux's O_TMPFILE), named only once it is complete; elsewhere a file with a random name,
// created exclusively. Either is held with flock; the signal handler removes a named one.
#include "temporary_file.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <string_view>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "archive_layout.h"
#include "ending_signals.h"
#include "file_access_shared.h"
#include "paths.h"
#include "posix_calls.h"
#include "temporary_file_shared.h"

namespace vek {

namespace {

// True when something is mounted on the open file: it can be neither renamed over nor removed.
#if defined(STATX_ATTR_MOUNT_ROOT) && defined(AT_EMPTY_PATH)
bool is_mount_point(int fd, const struct stat& status, const struct stat& holder) {
    if (status.st_dev != holder.st_dev) return true;
    struct statx extended;
    return statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &extended) == 0 &&
           (extended.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 &&
           (extended.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
}
#else
// Without statx only a mount of another file system shows, by its device.
bool is_mount_point(int, const struct stat& status, const struct stat& holder) {
    return status.st_dev != holder.st_dev;
}
#endif

// What may happen to the regular file `fd` (status `status`), named `name` in the folder
// `holder_fd`, when a new archive takes its place.
replace_check check_file(int fd, const struct stat& status, int holder_fd, const std::string& name,
                         std::string& why) {
    struct stat holder;
    if (!S_ISREG(status.st_mode)) {
        why = S_ISDIR(status.st_mode) ? std::strerror(EISDIR) : "it is not a regular file";
        return replace_check::refused;
    }
    if (fstat(holder_fd, &holder) != 0) {
        why = std::strerror(errno);
        return replace_check::refused;
    }
    if (is_mount_point(fd, status, holder)) return replace_check::mount_point;
    const uid_t user = geteuid();
    if ((holder.st_mode & S_ISVTX) != 0 && status.st_uid != user) {
        // The system lets only the file's or the folder's owner rename over a file in a sticky
        // folder; and where others may write the folder, another user's file there may have
        // been put there to be written through, which the system guards against too.
        const bool others_may_write = (holder.st_mode & (S_IWOTH | S_IWGRP)) != 0;
        if ((holder.st_uid != user && user != 0) ||
            (others_may_write && status.st_uid != holder.st_uid)) {
            return replace_check::others_file;
        }
    }
    // Asked of the checked file itself where the system shows descriptors by name.
    if (faccessat(AT_FDCWD, descriptor_path(fd).c_str(), W_OK, AT_EACCESS) == 0 ||
        (errno == ENOENT && faccessat(holder_fd, name.c_str(), W_OK, AT_EACCESS) == 0)) {
        return replace_check::replaceable;
    }
    why = std::strerror(errno);
    return replace_check::refused;
}

// Whether the previous archive of status `status`, in the folder `holder_fd`, may give the
// new one its owner and permissions: where it is this user's; for root, where no user but
// root and the archive's owner may write the folder (owned by one of them, not writable by
// its group, by a user its ACL names, or by others).
bool takes_permissions_from(const struct stat& status, int holder_fd) {
    const uid_t user = geteuid();
    if (status.st_uid == user) return true;
    if (user != 0) return false;
    struct stat holder;
    if (fstat(holder_fd, &holder) != 0) return false;
    // An ACL entry that lets another user write the folder shows in its group bits, which
    // then hold the ACL's mask.
    return (holder.st_uid == 0 || holder.st_uid == status.st_uid) &&
           (holder.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Whether the checked file `fd` (named `name` in `in`) starts with the archive's signature.
// It is read through the name the system shows the descriptor under, or, where that can't be
// had (no /proc), through its name, once that is seen to be the very file checked.
bool starts_like_an_archive(int fd, int in, const std::string& name) {
    int readable = open_retrying(AT_FDCWD, descriptor_path(fd), O_RDONLY | O_NONBLOCK);
    if (readable < 0 && errno == ENOENT) {
        readable = open_retrying(in, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
        struct stat held, opened;
        if (readable >= 0 &&
            (fstat(readable, &opened) != 0 || fstat(fd, &held) != 0 || !same_inode(held, opened))) {
            close(readable);
            return false;
        }
    }
    if (readable < 0) return false;
    unsigned char start[signature_size] = {};
    const bool archive =
        read_up_to(readable, reinterpret_cast<char*>(start), signature_size) == signature_size &&
        std::memcmp(start, signature, sizeof start) == 0;
    close(readable);
    return archive;
}

}  // namespace

file_target find_target(const folder& in, const std::string& name) {
    file_target target;
    target.folder_path = in.path;
    target.at = in.fd.get();
    target.name = name;
    // Where the search ends refused: the reason, from the error number given.
    const auto refused = [&target](int error) {
        target.why = std::strerror(error);
        return std::move(target);
    };
    // Link after link, each one read through a descriptor of its own: what is checked is what
    // was opened, whatever the names say a moment later. A loop stays a link after 40 hops.
    for (int hops = 0;; ++hops) {
        target.path = target.folder_path + target.name;
        if (target.name.empty() || target.name == "." || target.name == "..")
            return refused(EISDIR);
        const int fd = open_retrying(target.at, target.name, checked_flags);
        if (fd < 0 && errno == ENOENT) {
            target.check = replace_check::nothing_there;
            return target;
        }
        if (fd < 0) return refused(errno);
        struct stat status, holder;
        if (fstat(fd, &status) != 0 || fstat(target.at, &holder) != 0) {
            const int error = errno;
            close(fd);
            return refused(error);
        }
        if (!S_ISLNK(status.st_mode)) {
            target.check = check_file(fd, status, target.at, target.name, target.why);
            target.checked.reset(fd);
            target.an_archive = target.check == replace_check::replaceable &&
                                starts_like_an_archive(fd, target.at, target.name);
            target.takes_permissions =
                target.an_archive && takes_permissions_from(status, target.at);
            return target;
        }
        const bool followed = hops < 40 && may_follow(status, holder);
        char link[PATH_MAX];
        // Read from the link that was opened and checked, not looked up by its name again.
#ifdef O_PATH
        const ssize_t length = followed ? readlinkat(fd, "", link, sizeof link) : -1;
#else
        const ssize_t length =
            followed ? readlinkat(target.at, target.name.c_str(), link, sizeof link) : -1;
#endif
        const int error = errno;
        close(fd);
        if (hops == 40) return refused(ELOOP);
        if (!followed) {
            target.check = replace_check::others_link;
            return target;
        }
        if (length <= 0) return refused(error);
        if (static_cast<std::size_t>(length) >= sizeof link) return refused(ENAMETOOLONG);
        const std::string leads_to(link, static_cast<std::size_t>(length));
        const std::string folder_part(folder_of(leads_to));
        if (!folder_part.empty()) {
            // The folders on the way are held to the rule of links as the last name is.
            const bool absolute = leads_to[0] == '/';
            bool others_link = false;
            folder next;
            std::string refused_link;
            next.fd.reset(open_following_own_links(target.at, folder_part, folder_flags,
                                                   others_link, &refused_link));
            next.error = next.fd.get() < 0 ? errno : 0;
            next.path = absolute ? folder_part : target.folder_path + folder_part;
            if (others_link) {
                target.check = replace_check::others_link;
                target.refused_link =
                    refused_link[0] == '/' ? refused_link : target.folder_path + refused_link;
                return target;
            }
            if (next.fd.get() < 0) {
                target.path = next.path + leads_to.substr(folder_part.size());
                return refused(next.error);
            }
            target.followed = std::move(next.fd);
            target.at = target.followed.get();
            target.folder_path = next.path;
        }
        target.name = leads_to.substr(folder_part.size());
    }
}

namespace {

// True when `name` in `folder` still names the open file `fd`.
bool still_named(int fd, int folder, const std::string& name) {
    struct stat held, named;
    return fstat(fd, &held) == 0 &&
           fstatat(folder, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
           same_inode(held, named);
}

// Where other users may rename names in a folder, what a name holds when the run looks says
// nothing of what it holds a moment later, when the run removes it: no name is removed there.
// What the run means to remove goes first into a folder of the run's own inside it, which no
// one else may enter, is checked there against the file the run means, and only then removed;
// anything else goes back. The folder aside is made once a run needs it, named as temporary
// files are, and held with a lock as they are, so that no other run takes it for a leftover.
struct folder_aside {
    int in = -1;  // the folder it is in
    int fd = -1;  // its own descriptor, through which its one entry is moved and removed
    char name[NAME_MAX + 1] = {};
};
folder_aside aside;

// The one name a file moved aside takes there.
constexpr const char* moved_aside = "moved-aside";

enum class removal { removed, not_there, another_file, failed };

// Removes the name `name` in the folder `at` where it names the open file `meant`, as the step
// finds it: `another_file` where the name held another file, which stays where it was (or, where
// its name was taken meanwhile, in the folder aside); `not_there` where the name holds nothing.
// Async-signal-safe.
removal remove_if_names(int at, const char* name, int meant) {
    struct stat held, named;
    const bool known = meant >= 0 && fstat(meant, &held) == 0;
    if (!known && (aside.fd < 0 || aside.in != at)) {
        // The file can't be told apart where no descriptor of it is left: by its name alone,
        // where no other user renames names.
        if (unlinkat(at, name, 0) == 0) return removal::removed;
        return errno == ENOENT ? removal::not_there : removal::failed;
    }
    if (!known) return removal::failed;
    if (aside.fd < 0 || aside.in != at) {
        // No other user renames names here (the folder is theirs only where it is the run's).
        if (fstatat(at, name, &named, AT_SYMLINK_NOFOLLOW) != 0)
            return errno == ENOENT ? removal::not_there : removal::failed;
        if (!same_inode(held, named)) return removal::another_file;
        if (unlinkat(at, name, 0) == 0) return removal::removed;
        return errno == ENOENT ? removal::not_there : removal::failed;
    }
    if (renameat2(at, name, aside.fd, moved_aside, RENAME_NOREPLACE) != 0)
        return errno == ENOENT ? removal::not_there : removal::failed;
    const bool meant_one =
        fstatat(aside.fd, moved_aside, &named, AT_SYMLINK_NOFOLLOW) == 0 && same_inode(held, named);
    if (meant_one && unlinkat(aside.fd, moved_aside, 0) == 0) return removal::removed;
    // Another file goes back where it was, and so does the one meant where it can't be
    // removed: the names stand as they did.
    const int error = errno;
    (void)renameat2(aside.fd, moved_aside, at, name, RENAME_NOREPLACE);
    errno = error;
    return meant_one ? removal::failed : removal::another_file;
}

}  // namespace

bool others_may_rename_in(const file_target& target) {
    struct stat holder;
    if (target.at < 0 || fstat(target.at, &holder) != 0) return false;
    // In a sticky folder only a file's owner (and the folder's) may rename it.
    if ((holder.st_mode & S_ISVTX) != 0) return false;
    const uid_t user = geteuid();
    return (holder.st_uid != user && holder.st_uid != 0) ||
           (holder.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

void put_back_previous_archive(const folder&, const std::string&) {}

std::string temporary_prefix_of(const file_target& target) {
    return temporary_name_prefix(target.name);
}

std::vector<std::string> names_starting_with(const file_target& target, const std::string& start) {
    std::vector<std::string> names;
    const int listed = open_retrying(target.at, ".", O_RDONLY | O_DIRECTORY);
    DIR* entries = listed < 0 ? nullptr : fdopendir(listed);
    if (entries == nullptr) {
        if (listed >= 0) close(listed);
        return names;
    }
    while (const dirent* entry = readdir(entries)) {
        const std::string name = entry->d_name;
        if (name.compare(0, start.size(), start) == 0) names.push_back(name);
    }
    closedir(entries);
    return names;
}

void remove_if_left_over(const file_target& target, const std::string& name) {
    // A running run holds its file locked from creation to the rename; a file whose lock can be
    // taken belongs to a run that has ended.
    const int fd = open_retrying(target.at, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return;
    struct stat status;
    if (fstat(fd, &status) == 0 && flock(fd, LOCK_EX | LOCK_NB) == 0) {
        if (S_ISREG(status.st_mode)) {
            (void)remove_if_names(target.at, name.c_str(), fd);
        } else if (S_ISDIR(status.st_mode) && status.st_uid == geteuid() &&
                   (status.st_mode & 077) == 0 && still_named(fd, target.at, name)) {
            // A folder aside left by a run that ended there, which nobody else may enter: what
            // that run had moved into it was the previous archive it was removing, or its new
            // one, on its way back. It takes the archive's name where that name holds
            // nothing, and goes otherwise; then the folder goes.
            if (renameat2(fd, moved_aside, target.at, target.name.c_str(), RENAME_NOREPLACE) != 0)
                (void)unlinkat(fd, moved_aside, 0);
            (void)unlinkat(target.at, name.c_str(), AT_REMOVEDIR);
        }
    }
    close(fd);
}

namespace {

// A temporary name nobody can guess, so that no file made in advance can take it: the
// archive's prefix, 16 random hex digits and ".tmp".
std::string random_temporary_name(const file_target& target) {
    std::uint64_t bits = 0;
    if (getrandom(&bits, sizeof bits, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bits)) {
        // No randomness to be had yet (very early at boot): the process and the time, which an
        // exclusive create still guards.
        struct timespec now {};
        clock_gettime(CLOCK_REALTIME, &now);
        bits ^= (static_cast<std::uint64_t>(getpid()) << 32) ^
                static_cast<std::uint64_t>(now.tv_nsec) ^
                static_cast<std::uint64_t>(now.tv_sec) << 20;
    }
    static const char digits[] = "0123456789abcdef";
    std::string name = temporary_name_prefix(target.name);
    for (int shift = 60; shift >= 0; shift -= 4) name.push_back(digits[(bits >> shift) & 0xF]);
    return name + ".tmp";
}

// The folder the folder aside is in, as the run names it; where the folder aside could not be
// removed: its path and why, for a line of the run's.
std::string aside_in_path;
std::string aside_left;

// Makes the folder aside in the target's folder where other users may rename names there and
// the run has none yet; false, with the system's error, where it is needed and can't be made.
// Called with the ending signals blocked, before the run's file has a name there.
bool make_folder_aside(const file_target& target) {
    if (aside.fd >= 0 || !others_may_rename_in(target)) return true;
    const std::string made = take_new_name(
        [&target](int) { return random_temporary_name(target); },
        [&target](const std::string& name) {
            if (mkdirat(target.at, name.c_str(), 0700) != 0)
                return errno == EEXIST ? name_try::exists : name_try::failed;
            // What is open at the name must be the folder just made: the run's own, which
            // nobody else may enter (another user may have put one of theirs in its place).
            const int fd = open_retrying(target.at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
            struct stat status;
            const bool known = fd >= 0 && fstat(fd, &status) == 0;
            const bool ours = known && S_ISDIR(status.st_mode) && status.st_uid == geteuid() &&
                              (status.st_mode & 077) == 0;
            // Held as temporary files are; where the file system has no locks, unheld.
            const bool held = ours && (flock(fd, LOCK_EX | LOCK_NB) == 0 || errno == ENOLCK ||
                                       errno == EOPNOTSUPP);
            if (held) {
                aside.fd = fd;
                return name_try::taken;
            }
            // Not to be had: the folder made goes (only an empty one can), whatever came
            // between; another name is tried where another user's folder took its place.
            const int error = errno;
            if (fd >= 0) close(fd);
            (void)unlinkat(target.at, name.c_str(), AT_REMOVEDIR);
            errno = error;
            return known && !ours ? name_try::exists : name_try::failed;
        });
    if (made.empty()) return false;
    aside.in = target.at;
    aside_in_path = target.folder_path;
    std::memcpy(aside.name, made.c_str(), std::min(made.size() + 1, sizeof aside.name));
    return true;
}

// Lets go of the folder aside, once nothing the run means to remove is left: it is removed
// while empty (a folder another program put at its name goes only where it is empty too).
void let_go_of_folder_aside() {
    if (aside.fd < 0) return;
    if (unlinkat(aside.in, aside.name, AT_REMOVEDIR) != 0 && errno != ENOENT)
        aside_left =
            aside_in_path + aside.name + "\" could not be removed: " + std::strerror(errno);
    close(aside.fd);
    aside.fd = -1;
}

// Whether the unnamed file `fd` can be given a name later, through the name the system shows
// it under. Decided before any member is read, so that no run writes an archive it can't name.
bool can_be_named(int fd) {
    struct stat held, shown;
    return fstat(fd, &held) == 0 && stat(descriptor_path(fd).c_str(), &shown) == 0 &&
           same_inode(held, shown);
}

// An unnamed file in the archive's folder, held; -1 where the file system has none or where it
// could not be named later.
#ifdef O_TMPFILE
int create_unnamed(const file_target& target) {
    // Mode 0666 like any new file: the system applies the umask or the folder's default ACL.
    const int fd = open_retrying(target.at, ".", O_TMPFILE | O_WRONLY, 0666);
    if (fd < 0) return -1;
    // Held so that, once named, no other run takes it for a leftover; where the file system has
    // no locks it goes unheld, as a named one would.
    (void)flock(fd, LOCK_EX | LOCK_NB);
    if (can_be_named(fd)) return fd;
    close(fd);
    return -1;
}
#else
int create_unnamed(const file_target&) { return -1; }
#endif

// The only record of the run's temporary file. The signal handler reads the folder and the
// name only while `record_named` is set, which happens once both are in place (with the
// ending signals blocked) and is undone before the name goes or becomes the archive's.
std::FILE* record_file = nullptr;  // open while the run writes it
int record_held = -1;              // a descriptor of it while it is the run's: the stream's, then
                                   // the one that keeps its lock once the stream is closed
int record_folder = -1;            // the folder it is in: its target's, which outlives it
std::string record_folder_path;    // that folder as the run names it
bool record_unnamed = false;       // made without a name, which it gets once complete
char record_name[NAME_MAX + 1];
volatile std::sig_atomic_t record_named = 0;

// Records the temporary file's name (called with the ending signals blocked).
void name_record(const std::string& name) {
    if (name.size() >= sizeof record_name) return;
    std::memcpy(record_name, name.c_str(), name.size() + 1);
    record_named = 1;
}

// What an ending signal does first (async-signal-safe).
void remove_when_signalled() {
    if (record_named) (void)remove_if_names(record_folder, record_name, record_held);
    if (aside.fd >= 0) (void)unlinkat(aside.in, aside.name, AT_REMOVEDIR);
}

}  // namespace

std::string temporary_file_name() {
    return record_named ? std::string(record_name) : std::string();
}

std::string temporary_file_path() {
    return record_name[0] == '\0' ? std::string() : record_folder_path + record_name;
}

std::FILE* create_temporary_file(const file_target& target) {
    if (record_file != nullptr) {
        errno = EBUSY;  // one at a time
        return nullptr;
    }
    clean_at_exit();
    remove_when_ending(remove_when_signalled);
    record_folder = target.at;
    record_folder_path = target.folder_path;
    const sigset_t unblocked = block_ending_signals();
    std::FILE* file = nullptr;
    const int unnamed = create_unnamed(target);
    if (unnamed >= 0) {
        file = fdopen(unnamed, "wb");
        if (file == nullptr) close(unnamed);
    }
    record_unnamed = file != nullptr;
    const auto random_name = [&target](int) { return random_temporary_name(target); };
    // A named file in a folder where other users may rename names is removed through the
    // folder aside, which is there before its name is.
    if (unnamed < 0 && make_folder_aside(target)) {
        take_new_name(random_name, [&](const std::string& name) {
            // Private until the run has it held and its permissions are set.
            const int fd =
                open_retrying(target.at, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
            if (fd < 0) return errno == EEXIST ? name_try::exists : name_try::failed;
            // Between the create and the lock another run may take the new file for a leftover
            // and remove it; then the next name is tried. Where the file system has no locks
            // the file goes unheld, and no run removes it as a leftover either. A file that is
            // given up goes at once: its random name is this run's alone.
            if ((flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) ||
                !still_named(fd, target.at, name)) {
                (void)remove_if_names(target.at, name.c_str(), fd);
                close(fd);
                return name_try::exists;
            }
            file = fdopen(fd, "wb");
            if (file == nullptr) {
                const int error = errno;
                (void)remove_if_names(target.at, name.c_str(), fd);
                close(fd);
                errno = error;
                return name_try::failed;
            }
            record_held = fd;
            name_record(name);
            return name_try::taken;
        });
    }
    record_file = file;
    if (file != nullptr) record_held = fileno(file);
    const int error = errno;
    if (file == nullptr) let_go_of_folder_aside();
    sigprocmask(SIG_SETMASK, &unblocked, nullptr);
    errno = error;
    return file;
}

namespace {

// Whether an attribute of the previous archive goes to the new one: the ACL and the user's
// and security attributes, but no file capabilities, which like set-user bits would give an
// archive rights.
bool attribute_kept(std::string_view name) {
    return name == "system.posix_acl_access" || name.substr(0, 5) == "user." ||
           (name.substr(0, 9) == "security." && name != "security.capability");
}

// Copies the kept attributes of the checked file of `target` to the open file `to`; one that
// can't be set is passed over. They are read through the name the system shows the checked
// descriptor under, or, where that can't be had (no /proc), through the file opened for
// reading by its name, once it is seen to be the very file checked. False, with the system's
// error, where they can't be read at all: then nothing is copied, not silently too little.
bool copy_attributes(const file_target& target, int to) {
    int readable = -1;
    const std::string source = descriptor_path(target.checked.get());
    std::vector<char> names(4096);
    const auto list = [&]() -> ssize_t {
        return readable >= 0 ? flistxattr(readable, names.data(), names.size())
                             : listxattr(source.c_str(), names.data(), names.size());
    };
    ssize_t length;
    while ((length = list()) < 0 && errno == ERANGE) names.resize(names.size() * 2);
    if (length < 0 && errno == ENOENT) {
        readable = open_retrying(target.at, target.name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
        struct stat held, opened;
        if (readable < 0) return false;
        if (fstat(readable, &opened) != 0 || fstat(target.checked.get(), &held) != 0 ||
            !same_inode(held, opened)) {
            close(readable);
            errno = ESTALE;  // renamed over since it was checked
            return false;
        }
        while ((length = list()) < 0 && errno == ERANGE) names.resize(names.size() * 2);
    }
    if (length < 0 && errno != ENOTSUP) {
        const int error = errno;
        if (readable >= 0) close(readable);
        errno = error;
        return false;
    }
    std::vector<char> value(4096);
    for (ssize_t at = 0; length > 0 && at < length;) {
        const std::string name(names.data() + at);
        at += static_cast<ssize_t>(name.size()) + 1;
        if (!attribute_kept(name)) continue;
        ssize_t size;
        const auto get = [&]() -> ssize_t {
            return readable >= 0
                       ? fgetxattr(readable, name.c_str(), value.data(), value.size())
                       : getxattr(source.c_str(), name.c_str(), value.data(), value.size());
        };
        while ((size = get()) < 0 && errno == ERANGE) value.resize(value.size() * 2);
        if (size >= 0)
            (void)fsetxattr(to, name.c_str(), value.data(), static_cast<std::size_t>(size), 0);
    }
    if (readable >= 0) close(readable);
    return true;
}

// Gives the open file the owner and group of `status` where the process may, else the group
// alone where it is one of this user's; else the file keeps this user's, which is no error of
// the run.
void give_owner(int fd, const struct stat& status) {
    if (fchown(fd, status.st_uid, status.st_gid) == 0) return;
    if (fchown(fd, static_cast<uid_t>(-1), status.st_gid) == 0) return;
}

}  // namespace

bool set_permissions(const file_target& target, std::FILE* temporary) {
    const int fd = fileno(temporary);
    struct stat status;
    if (target.check != replace_check::replaceable || !target.takes_permissions) {
        if (record_unnamed) return true;  // made with a new file's permissions
        const mode_t mask = umask(0);
        umask(mask);
        return fchmod(fd, 0666 & ~mask) == 0;
    }
    if (fstat(target.checked.get(), &status) != 0) return false;
    give_owner(fd, status);
    // The permission bits first; an ACL set after them brings its own mask along.
    if (fchmod(fd, status.st_mode & 0777) != 0) return false;
    return copy_attributes(target, fd);
}

namespace {

// The bytes free for this user on the file system of the open file or folder `fd`.
std::int64_t free_space_at(int fd) {
    struct statvfs volume;
    if (fstatvfs(fd, &volume) != 0) return -1;
    // Root may also take the blocks the file system keeps for it.
    const auto blocks = geteuid() == 0 ? volume.f_bfree : volume.f_bavail;
    return static_cast<std::int64_t>(blocks) * static_cast<std::int64_t>(volume.f_frsize);
}

}  // namespace

std::int64_t free_space_of(std::FILE* temporary) { return free_space_at(fileno(temporary)); }

std::int64_t free_space_for(const file_target& target) { return free_space_at(target.at); }

bool reserve_room(std::FILE* temporary, std::int64_t size) {
#ifdef __linux__
    if (size <= 0) return true;
    int done;
    do {
        done = fallocate(fileno(temporary), FALLOC_FL_KEEP_SIZE, 0, size);
    } while (done != 0 && errno == EINTR);
    return done == 0 || errno == EOPNOTSUPP || errno == ENOSYS;
#else
    (void)temporary;
    (void)size;
    return true;
#endif
}

std::string why_writing_failed() { return last_error_text(); }

bool flush_to_disk(std::FILE* file) { return std::fflush(file) == 0 && fsync(fileno(file)) == 0; }

namespace {

// Has the entries of the folder `at` on disk; false, with the system's error, where it can't
// say they are. A file system that keeps no folder apart from its files (it refuses the sync
// of a folder as such) has nothing more to do.
bool folder_on_disk(int at) {
    const int fd = open_retrying(at, ".", O_RDONLY | O_DIRECTORY);
    if (fd < 0) return false;
    int done;
    do {
        done = fsync(fd);
    } while (done != 0 && errno == EINTR);
    const int error = done == 0 || errno == EINVAL || errno == EOPNOTSUPP ? 0 : errno;
    close(fd);
    errno = error;
    return error == 0;
}

}  // namespace

namespace {

// What `name` in `folder` holds, against the open file `fd`.
enum class holding { this_file, another_file, nothing, unknown };

holding what_is_at(int fd, int folder, const std::string& name) {
    struct stat held, named;
    if (fstat(fd, &held) != 0) return holding::unknown;
    if (fstatat(folder, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? holding::nothing : holding::unknown;
    return same_inode(held, named) ? holding::this_file : holding::another_file;
}

// The previous archive was at the temporary name no longer when it was to be removed (another
// program moved it): it was left where it is.
bool previous_left = false;

// Holds the previous archive (the checked file `checked`) with a lock of its own, opened
// through its descriptor, so that once it is at a temporary name no other run's sweep of
// leftovers takes it for one; -1 where it can't be opened or locked. False where another run
// holds it already: that run is putting its own archive in its place.
bool hold_previous(int checked, int& held) {
    held = open_retrying(AT_FDCWD, descriptor_path(checked), O_RDONLY | O_NONBLOCK);
    if (held < 0) return true;
    if (flock(held, LOCK_EX | LOCK_NB) == 0) return true;
    const bool elsewhere_held = errno == EWOULDBLOCK;
    close(held);
    held = -1;
    return !elsewhere_held;
}

// Where the names stand once the run has done what it could, told from its last look at the
// archive's name, after its last step: `replaced` only where that name holds this run's file;
// `changed` only where it holds the file checked (the previous archive, or nothing where there
// was none), so that "nothing was changed" holds; `lost` where it holds another file, or
// nothing. Where this run's file is not in its place, its temporary name goes first, where it
// still names it.
replace_result outcome(const std::string& name, int ours, const file_target& target,
                       bool previous_there) {
    const int at = target.at;
    const auto in_place = [&] {
        // Where the system can't say, its error is no sign of another program's rename.
        const holding archive = what_is_at(ours, at, target.name);
        return archive == holding::this_file || archive == holding::unknown;
    };
    // Once the new archive is in its place, the previous one goes from the temporary name,
    // where another program's moves of names left it there.
    if (in_place() && previous_there &&
        remove_if_names(at, name.c_str(), target.checked.get()) == removal::removed) {
        previous_left = false;
    }
    if (in_place()) {
        record_named = 0;  // the temporary name is the archive's now
        return replace_result::replaced;
    }
    // Where it could not be removed, the failure path tries again.
    if (remove_if_names(at, name.c_str(), ours) != removal::failed) record_named = 0;
    const bool unchanged =
        previous_there ? what_is_at(target.checked.get(), at, target.name) == holding::this_file
                       : what_is_at(ours, at, target.name) == holding::nothing;
    return unchanged ? replace_result::changed : replace_result::lost;
}

// Renames the temporary file `name` (open as `ours`) over the archive, provided the archive's
// name still names what `find_target` checked there (the same file, or nothing) and the
// temporary name still names this run's file; and only `replaced` where the archive's name
// holds this run's file afterwards. An archive is replaced by exchanging the two names, so
// that nothing is lost while both are looked at again: where the archive's name then holds
// another file than this run's (another program renamed one in that instant) and the
// temporary name the previous archive, the names go back. The previous archive, at the
// temporary name once the new one is in its place, is removed only while that name still
// holds it: one another program moved meanwhile is left where it is, and told. Whatever other
// programs do to the names meanwhile, the outcome is told as the names then stand (see
// `outcome`).
replace_result rename_over(const std::string& name, int ours, const file_target& target) {
    const char* from = name.c_str();
    const char* to = target.name.c_str();
    const int at = target.at;
    const bool replacing = target.check == replace_check::replaceable;
    // Another program removed the temporary name, or took it: nothing is done under it.
    const holding temporary = what_is_at(ours, at, name);
    if (temporary == holding::nothing) return replace_result::temporary_removed;
    if (temporary == holding::another_file) return replace_result::temporary_replaced;
    if (replacing) {
        int held = -1;
        if (!hold_previous(target.checked.get(), held)) return replace_result::changed;
        replace_result result = replace_result::failed;
        if (what_is_at(target.checked.get(), at, target.name) != holding::this_file) {
            result = replace_result::changed;
        } else {
#ifdef RENAME_EXCHANGE
            const bool exchanged = renameat2(at, from, at, to, RENAME_EXCHANGE) == 0;
            const bool no_exchange =
                !exchanged && (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP);
#else
            const bool exchanged = false, no_exchange = true;
#endif
            const auto previous_at_temporary = [&] {
                const holding there = what_is_at(target.checked.get(), at, name);
                return there == holding::this_file || there == holding::unknown;
            };
            if (exchanged) {
                // The new archive is at the archive's name and the previous one at the
                // temporary name, unless another program moved names meanwhile: they are looked
                // at again after each step, a few times at most, and nothing is removed but the
                // file meant.
                const int previous = target.checked.get();
                int error = 0;
                for (int look = 0; look < 4; ++look) {
                    const holding archive = what_is_at(ours, at, target.name);
                    if (archive == holding::another_file || archive == holding::nothing) {
                        const bool exchanged_back =
                            what_is_at(previous, at, target.name) == holding::this_file &&
                            what_is_at(ours, at, name) == holding::this_file;
                        // Another program exchanged the two names back: once more.
                        if (exchanged_back && renameat2(at, from, at, to, RENAME_EXCHANGE) == 0)
                            continue;
                        // Another program's file at the archive's name: the previous archive
                        // goes back to it.
                        if (!exchanged_back && previous_at_temporary())
                            (void)renameat2(at, from, at, to, RENAME_EXCHANGE);
                        break;
                    }
                    const removal gone = remove_if_names(at, from, previous);
                    if (gone == removal::removed) break;
                    if (gone == removal::failed) {
                        error = errno;
                        break;
                    }
                    // No previous archive at the temporary name: another program moved it (or
                    // this run's file there, which the next look finds).
                    if (gone == removal::not_there || look == 3) {
                        previous_left = true;
                        break;
                    }
                }
                if (error != 0) {
                    // The previous archive can't be removed: the names go back, as they were.
                    (void)renameat2(at, from, at, to, RENAME_EXCHANGE);
                    result = outcome(name, ours, target, true);
                    if (result == replace_result::changed) result = replace_result::failed;
                    errno = error;
                } else {
                    result = outcome(name, ours, target, true);
                }
            } else if (no_exchange) {
                // A file system without the exchange: renamed, and looked at after.
                result = renameat(at, from, at, to) == 0 ? outcome(name, ours, target, true)
                                                         : replace_result::failed;
            }
        }
        const int error = errno;
        if (held >= 0) close(held);
        errno = error;
        return result;
    }
#ifdef RENAME_NOREPLACE
    if (renameat2(at, from, at, to, RENAME_NOREPLACE) == 0)
        return outcome(name, ours, target, false);
    if (errno == EEXIST) return replace_result::changed;
    if (errno != EINVAL && errno != ENOSYS) return replace_result::failed;
#endif
    // A file system that can't refuse to replace: looked at right before the rename.
    if (what_is_at(ours, at, target.name) != holding::nothing) return replace_result::changed;
    if (renameat(at, from, at, to) != 0) return replace_result::failed;
    return outcome(name, ours, target, false);
}

}  // namespace

bool previous_archive_left() { return previous_left; }

std::string folder_aside_left() { return aside_left; }

replace_result complete_temporary_file(const file_target& target,
                                       const std::function<void()>& once_replaced) {
    std::FILE* const temporary = record_file;
    record_file = nullptr;  // closed here, whatever follows
    std::string name = temporary_file_name();
    if (temporary == nullptr) return replace_result::failed;
    // A second descriptor keeps the lock (it belongs to the open file, not the descriptor)
    // while the stream's own descriptor is closed and its close checked.
    const int lock = dup(fileno(temporary));
    // The ending handler checks the file by the descriptor that keeps it, from here on.
    record_held = lock;
    const bool closed = std::fclose(temporary) == 0;
    bool named = closed && lock >= 0 && !name.empty();
    // The unnamed file gets its name only now that it is complete, the same random kind of
    // name as any temporary file, so that a run killed right here leaves a leftover that the
    // next run clears away. Signals wait until the handler knows the name.
    if (closed && lock >= 0 && name.empty()) {
        const sigset_t unblocked = block_ending_signals();
        if (make_folder_aside(target))
            name =
                take_new_name([&target](int) { return random_temporary_name(target); },
                              [&](const std::string& made) {
                                  if (linkat(AT_FDCWD, descriptor_path(lock).c_str(), target.at,
                                             made.c_str(), AT_SYMLINK_FOLLOW) != 0) {
                                      return errno == EEXIST ? name_try::exists : name_try::failed;
                                  }
                                  name_record(made);
                                  return name_try::taken;
                              });
        named = !name.empty();
        const int error = errno;
        sigprocmask(SIG_SETMASK, &unblocked, nullptr);
        errno = error;
    }
    // Signals wait while the names move: before, the handler removes the run's file; after,
    // the name is the archive's, and what the handler says of it is told first.
    const sigset_t unblocked = block_ending_signals();
    const replace_result result = named ? rename_over(name, lock, target) : replace_result::failed;
    const int error = errno;
    if (result == replace_result::replaced) {
        record_named = 0;
        if (once_replaced) once_replaced();
    } else if (record_named && lock >= 0 &&
               remove_if_names(target.at, name.c_str(), lock) != removal::failed) {
        // Removed while the lock is still held: once it goes, another run's sweep may take the
        // file for a leftover, and this run would then find its name gone.
        record_named = 0;
    }
    // Where the name could not be removed, the failure path tries again, the file still held.
    if (!record_named) {
        record_held = -1;
        if (lock >= 0) close(lock);
        let_go_of_folder_aside();
    }
    sigprocmask(SIG_SETMASK, &unblocked, nullptr);
    errno = error;
    if (result == replace_result::replaced && !folder_on_disk(target.at))
        return replace_result::name_not_on_disk;
    return result;
}

namespace {
bool gone_before = false;  // the last discard found the name gone
}  // namespace

bool temporary_file_was_gone() { return gone_before; }

bool discard_temporary_file(std::string& left) {
    // Removed while still held, so no other run removes it first, and before the record is
    // undone, so that no signal in between leaves it. An unnamed file goes with its close.
    const std::string name = temporary_file_name();
    bool removed = name.empty();
    gone_before = false;
    if (!name.empty()) {
        const removal gone = remove_if_names(record_folder, name.c_str(), record_held);
        // Where the name holds another file now, this run's file is not there to remove.
        removed = gone != removal::failed;
        gone_before = gone == removal::not_there;
    }
    const int error = errno;
    record_named = 0;
    if (record_file != nullptr) {
        std::fclose(record_file);
    } else if (record_held >= 0) {
        close(record_held);
    }
    record_file = nullptr;
    record_held = -1;
    let_go_of_folder_aside();
    if (!removed) left = record_folder_path + name;
    errno = error;
    return removed;
}

}  // namespace vek
