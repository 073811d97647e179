// The file layer on POSIX systems. The listing's folder is opened once, and every later step
// goes through descriptors: members below the member folder's descriptor, the archive's file
// checked through a descriptor of its own and compared again right before the rename, which
// goes folder descriptor to folder descriptor. The temporary archive is an unnamed file where
// the file system has them (Linux's O_TMPFILE), named only once it is complete; elsewhere a
// file with a random name, created exclusively. Either is held with flock, and signal
// handlers remove a named one.
#include "file_access.h"

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "paths.h"

namespace vek {

extern const char* const program_name = "vek_packer";

std::vector<std::string> command_line(int argc, char** argv) {
    return std::vector<std::string>(argv, argv + argc);
}

std::vector<std::string> listed_name_paths(std::string_view name, bool) {
    return {std::string(name)};
}

void open_standard_descriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
        // The lowest free descriptor is taken, which is this one.
        const int null_device = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (null_device >= 0 && null_device != fd) close(null_device);
    }
}

void keep_window_open() {}

bool output_is_terminal() { return isatty(STDOUT_FILENO) == 1; }

std::string last_error_text() { return errno != 0 ? std::strerror(errno) : std::string(); }

void write_error_console(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
}

namespace {

int open_retrying(int folder, const std::string& name, int flags, mode_t mode = 0) {
    int fd;
    do {
        fd = openat(folder, name.c_str(), flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

#ifdef O_PATH
constexpr int folder_flags = O_PATH | O_DIRECTORY;
constexpr int checked_flags = O_PATH | O_NOFOLLOW;
#else
constexpr int folder_flags = O_RDONLY | O_DIRECTORY;
constexpr int checked_flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
#endif

// The name under which the system opens the file of a descriptor, whatever its name is now.
std::string descriptor_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

bool same_inode(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

folder open_folder(const std::string& path) {
    const int fd = open_retrying(AT_FDCWD, path.empty() ? "." : path, folder_flags);
    return {fd, path, fd < 0 ? errno : 0};
}

namespace {
// Opens `name` below `in`; where `in` itself could not be opened, fails with its error.
int open_in(const folder& in, const std::string& name, int flags) {
    if (in.fd < 0) {
        errno = in.error;
        return -1;
    }
    return open_retrying(in.fd, name, flags);
}
}  // namespace

folder open_folder_in(const folder& in, const std::string& name) {
    const int fd = open_in(in, name, folder_flags);
    return {fd, in.path + name + "/", fd < 0 ? errno : 0};
}

int open_for_reading(const folder& in, const std::string& name) {
    return open_in(in, name, O_RDONLY | O_NONBLOCK);  // a FIFO is refused, not waited for
}

file_version regular_file_version(int fd) {
    struct stat status;
    if (fstat(fd, &status) != 0) return {};
    if (!S_ISREG(status.st_mode)) {
        file_version none;
        none.is_folder = S_ISDIR(status.st_mode);
        return none;
    }
    const auto nanoseconds = [](const struct timespec& time) {
        return static_cast<std::int64_t>(time.tv_sec) * 1000000000 + time.tv_nsec;
    };
    return {status.st_size, nanoseconds(status.st_mtim), nanoseconds(status.st_ctim), false};
}

bool is_folder(const folder& in, const std::string& name) {
    struct stat status;
    return fstatat(in.fd, name.empty() ? "." : name.c_str(), &status, 0) == 0 &&
           S_ISDIR(status.st_mode);
}

std::int64_t regular_file_size(int fd) { return regular_file_version(fd).size; }

std::int64_t read_up_to(int fd, char* buffer, std::int64_t count) {
    std::int64_t done = 0;
    while (done < count) {
        const ssize_t got = read(fd, buffer + done, static_cast<std::size_t>(count - done));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return -1;
        if (got == 0) break;
        done += got;
    }
    return done;
}

namespace {

char pieces[copy_piece_size];
static_assert(system_copy_from <= copy_piece_size, "a small member is read in one piece");

// Copies `size` bytes from `member` at `from` to `archive` at `to` in pieces through memory,
// telling `progress` (where given) after each piece how much of `total` is copied.
copy_result copy_in_pieces(int member, std::int64_t from, int archive, std::int64_t to,
                           std::int64_t size, copy_progress progress, std::int64_t total) {
    while (size > 0) {
        const auto want = static_cast<std::size_t>(std::min(size, copy_piece_size));
        const ssize_t got = pread(member, pieces, want, from);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return copy_result::read_short;
        for (ssize_t done = 0; done < got;) {
            const ssize_t put = pwrite(archive, pieces + done, static_cast<std::size_t>(got - done),
                                       to + done);
            if (put < 0 && errno == EINTR) continue;
            if (put <= 0) return copy_result::write_failed;
            done += put;
        }
        from += got;
        to += got;
        size -= got;
        if (progress != nullptr) progress(total - size, total);
    }
    return copy_result::copied;
}

}  // namespace

copy_result copy_to_archive(int member, std::int64_t size, std::FILE* archive, std::int64_t at,
                            bool for_disk, copy_progress progress) {
    if (size < system_copy_from) {
        const std::int64_t got = read_up_to(member, pieces, size);
        if (got != size) return copy_result::read_short;
        const auto count = static_cast<std::size_t>(size);
        return std::fwrite(pieces, 1, count, archive) == count ? copy_result::copied
                                                               : copy_result::write_failed;
    }
    // The buffered bytes go first; the copy then writes at explicit offsets, so the stream's
    // own position is only moved past the member afterwards.
    if (std::fflush(archive) != 0) return copy_result::write_failed;
    const int out = fileno(archive);
    off_t from = 0, to = at;
#ifdef __linux__
    // Reserving the member's blocks first spares the file system allocating them bit by bit
    // under writes that start off its page boundaries; where it can't, the copy goes on.
    if (!for_disk) (void)fallocate(out, 0, to, size);
    // Whatever the system refuses or leaves undone (another file system, no support, an
    // error of either file) is copied through memory, which tells a read from a write error.
    // Where progress is shown, the system copies 64 MiB a call, so that it can be told.
    const std::int64_t most = progress != nullptr ? std::int64_t{64} << 20 : size;
    while (!for_disk && to - at < size) {
        const ssize_t copied = copy_file_range(
            member, &from, out, &to, static_cast<std::size_t>(std::min(most, size - (to - at))), 0);
        if (copied < 0 && errno == EINTR) continue;
        if (copied <= 0) break;
        if (progress != nullptr) progress(to - at, size);
    }
#endif
    const copy_result result =
        copy_in_pieces(member, from, out, to, size - (to - at), progress, size);
    if (result != copy_result::copied) return result;
    return fseeko(archive, at + size, SEEK_SET) == 0 ? copy_result::copied
                                                     : copy_result::write_failed;
}

void close_file(int fd) { close(fd); }

namespace {

// Whether a link that another user may have made is followed: only one this user or root
// made, and in a sticky folder that anyone may write (/tmp) only one that this user or the
// folder's owner made, as the system's guard of such folders has it.
bool may_follow(const struct stat& link, const struct stat& holder) {
    const uid_t user = geteuid();
    const bool shared = (holder.st_mode & S_ISVTX) != 0 && (holder.st_mode & S_IWOTH) != 0;
    if (link.st_uid != user && link.st_uid != 0) return false;
    return !shared || link.st_uid == user || link.st_uid == holder.st_uid;
}

// True when something is mounted on the open file: it can be neither renamed over nor removed.
bool is_mount_point(int fd, const struct stat& status, const struct stat& holder) {
    if (status.st_dev != holder.st_dev) return true;
#if defined(STATX_ATTR_MOUNT_ROOT) && defined(AT_EMPTY_PATH)
    struct statx extended;
    if (statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &extended) == 0 &&
        (extended.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0) {
        return (extended.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
    }
#else
    (void)fd;
#endif
    return false;
}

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

}  // namespace

archive_target find_archive(const folder& in, const std::string& name) {
    archive_target target;
    target.in = in;
    target.name = name;
    // Where the search ends refused: the reason, from the error number given.
    const auto refused = [&target](int error) {
        target.why = std::strerror(error);
        return target;
    };
    // Link after link, each one read through a descriptor of its own: what is checked is what
    // was opened, whatever the names say a moment later. A loop stays a link after 40 hops.
    for (int hops = 0;; ++hops) {
        target.path = target.in.path + target.name;
        if (target.name.empty() || target.name == "." || target.name == "..") return refused(EISDIR);
        const int fd = open_retrying(target.in.fd, target.name, checked_flags);
        if (fd < 0 && errno == ENOENT) {
            target.check = replace_check::nothing_there;
            return target;
        }
        if (fd < 0) return refused(errno);
        struct stat status, holder;
        if (fstat(fd, &status) != 0 || fstat(target.in.fd, &holder) != 0) {
            const int error = errno;
            close(fd);
            return refused(error);
        }
        if (!S_ISLNK(status.st_mode)) {
            target.check = check_file(fd, status, target.in.fd, target.name, target.why);
            target.checked = fd;
            return target;
        }
        const bool followed = hops < 40 && may_follow(status, holder);
        char link[PATH_MAX];
        // Read from the link that was opened and checked, not looked up by its name again.
#ifdef O_PATH
        const ssize_t length = followed ? readlinkat(fd, "", link, sizeof link) : -1;
#else
        const ssize_t length =
            followed ? readlinkat(target.in.fd, target.name.c_str(), link, sizeof link) : -1;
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
            const bool absolute = leads_to[0] == '/';
            folder next = absolute ? open_folder(folder_part) : open_folder_in(target.in, folder_part);
            if (!absolute) next.path = target.in.path + folder_part;
            if (next.fd < 0) {
                target.path = next.path + leads_to.substr(folder_part.size());
                return refused(next.error);
            }
            if (target.in.fd != in.fd) close(target.in.fd);
            target.in = next;
        }
        target.name = leads_to.substr(folder_part.size());
    }
}

namespace {

// True when `name` in `folder` still names the open file `fd`.
bool still_named(int fd, int folder, const std::string& name) {
    struct stat held, named;
    return fstat(fd, &held) == 0 && fstatat(folder, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
           same_inode(held, named);
}

}  // namespace

void remove_leftover_temporaries(const archive_target& target) {
    const std::string prefix = temporary_name_prefix(target.name);
    const int listed = open_retrying(target.in.fd, ".", O_RDONLY | O_DIRECTORY);
    DIR* entries = listed < 0 ? nullptr : fdopendir(listed);
    if (entries == nullptr) {
        if (listed >= 0) close(listed);
        return;
    }
    while (const dirent* entry = readdir(entries)) {
        const std::string name = entry->d_name;
        if (!is_temporary_name(name, prefix)) continue;
        // A running run holds its file locked from creation to the rename; a file whose lock
        // can be taken belongs to a run that has ended.
        const int fd = open_retrying(target.in.fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
        if (fd < 0) continue;
        if (regular_file_size(fd) >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0 &&
            still_named(fd, target.in.fd, name)) {
            unlinkat(target.in.fd, name.c_str(), 0);
        }
        close(fd);
    }
    closedir(entries);
}

namespace {

// The signal handler may only touch these: the folder's descriptor, fixed buffers and flags.
int signal_folder = -1;
char signal_name[NAME_MAX + 1];
volatile std::sig_atomic_t signal_armed = 0;
char interrupted_line[1024];
volatile std::sig_atomic_t interrupted_length = 0;
// Console text not written yet (see write_console); its length is set only once its bytes
// are in place, and the writer blocks the signals while it writes and empties it.
char console_pending[64 << 10];
volatile std::sig_atomic_t console_pending_length = 0;
std::chrono::steady_clock::time_point console_written;  // when it was last written

// Writes all of `text` to `fd`; false, with errno, when a write fails.
bool write_all(int fd, const char* text, std::size_t size) {
    while (size > 0) {
        const ssize_t written = write(fd, text, size);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        text += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

extern "C" void remove_and_reraise(int signal_number) {
    if (signal_armed) unlinkat(signal_folder, signal_name, 0);
    if ((signal_number == SIGINT || signal_number == SIGTERM || signal_number == SIGHUP) &&
        interrupted_length > 0) {
        // What the console has not shown yet goes first, so its lines end where the run did.
        const int saved = errno;
        write_all(STDOUT_FILENO, console_pending, static_cast<std::size_t>(console_pending_length));
        write_all(STDERR_FILENO, interrupted_line, static_cast<std::size_t>(interrupted_length));
        errno = saved;  // nothing more can be said
    }
    std::signal(signal_number, SIG_DFL);
    std::raise(signal_number);
}

// The signals whose default action ends a run, SIGKILL and SIGSTOP aside: interrupt, hang-up,
// quit, termination, a closed output pipe, the alarms, the user signals and the processor time
// limit.
constexpr int ending_signals[] = {SIGINT,  SIGTERM,   SIGHUP,  SIGQUIT, SIGPIPE, SIGALRM,
                                  SIGUSR1, SIGUSR2,   SIGXCPU, SIGVTALRM, SIGPROF};

// Until the handler knows the name of a new temporary file, these signals wait.
sigset_t block_ending_signals() {
    sigset_t ending, previous;
    sigemptyset(&ending);
    for (int signal_number : ending_signals) sigaddset(&ending, signal_number);
    sigprocmask(SIG_BLOCK, &ending, &previous);
    return previous;
}

// Arms the handler for `name` in `folder` (called with the signals blocked).
void remove_on_signal(int folder, const std::string& name) {
    if (name.size() >= sizeof signal_name) return;
    std::memcpy(signal_name, name.c_str(), name.size() + 1);
    signal_folder = folder;
    signal_armed = 1;
}

// Sets the handler up once; a signal ignored when the run started (nohup) stays ignored.
// Past the file size limit a write then fails with EFBIG, which the run reports, instead of
// SIGXFSZ ending the process.
void handle_ending_signals() {
    std::signal(SIGXFSZ, SIG_IGN);
    for (int signal_number : ending_signals) {
        struct sigaction previous {};
        sigaction(signal_number, nullptr, &previous);
        if (previous.sa_handler == SIG_IGN || previous.sa_handler == remove_and_reraise) continue;
        struct sigaction action {};
        action.sa_handler = remove_and_reraise;
        sigemptyset(&action.sa_mask);
        sigaction(signal_number, &action, nullptr);
    }
}

// A temporary name nobody can guess, so that no file made in advance can take it: the
// archive's prefix, 16 random hex digits and ".tmp".
std::string random_temporary_name(const archive_target& target) {
    std::uint64_t bits = 0;
    if (getrandom(&bits, sizeof bits, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bits)) {
        // No randomness to be had yet (very early at boot): the process and the time, which an
        // exclusive create still guards.
        struct timespec now {};
        clock_gettime(CLOCK_REALTIME, &now);
        bits ^= (static_cast<std::uint64_t>(getpid()) << 32) ^
                static_cast<std::uint64_t>(now.tv_nsec) ^ static_cast<std::uint64_t>(now.tv_sec) << 20;
    }
    static const char digits[] = "0123456789abcdef";
    std::string name = temporary_name_prefix(target.name);
    for (int shift = 60; shift >= 0; shift -= 4) name.push_back(digits[(bits >> shift) & 0xF]);
    return name + ".tmp";
}

// Whether the unnamed file `fd` can be given a name later, through the name the system shows
// it under. Decided before any member is read, so that no run writes an archive it can't name.
bool can_be_named(int fd) {
    struct stat held, shown;
    return fstat(fd, &held) == 0 && stat(descriptor_path(fd).c_str(), &shown) == 0 &&
           same_inode(held, shown);
}

bool unnamed_temporary = false;  // the run's temporary file has no name of its own yet

// An unnamed file in the archive's folder, held; -1 where the file system has none or where it
// could not be named later.
int create_unnamed(const archive_target& target) {
#ifdef O_TMPFILE
    // Mode 0666 like any new file: the system applies the umask or the folder's default ACL.
    const int fd = open_retrying(target.in.fd, ".", O_TMPFILE | O_WRONLY, 0666);
    if (fd < 0) return -1;
    // Held so that, once named, no other run takes it for a leftover; where the file system has
    // no locks it goes unheld, as a named one would.
    (void)flock(fd, LOCK_EX | LOCK_NB);
    if (can_be_named(fd)) return fd;
    close(fd);
#else
    (void)target;
#endif
    return -1;
}

}  // namespace

bool flush_console() {
    if (console_pending_length == 0) return true;
    const sigset_t unblocked = block_ending_signals();
    const bool written = write_all(STDOUT_FILENO, console_pending,
                                   static_cast<std::size_t>(console_pending_length));
    const int error = errno;
    console_pending_length = 0;
    console_written = std::chrono::steady_clock::now();
    sigprocmask(SIG_SETMASK, &unblocked, nullptr);
    errno = error;
    return written;
}

bool write_console(std::string_view text) {
    const auto held = static_cast<std::size_t>(console_pending_length);
    if (text.size() > sizeof console_pending - held) {
        if (!flush_console()) return false;
        if (text.size() > sizeof console_pending) return write_all(STDOUT_FILENO, text.data(), text.size());
    }
    const auto now = static_cast<std::size_t>(console_pending_length);
    std::memcpy(console_pending + now, text.data(), text.size());
    console_pending_length = static_cast<std::sig_atomic_t>(now + text.size());
    return std::chrono::steady_clock::now() - console_written < console_pace || flush_console();
}

void say_when_interrupted(const std::string& line, bool) {
    const sigset_t unblocked = block_ending_signals();
    const std::string shown = "\n" + line;
    interrupted_length = 0;
    if (shown.size() <= sizeof interrupted_line) {
        std::memcpy(interrupted_line, shown.data(), shown.size());
        interrupted_length = static_cast<std::sig_atomic_t>(shown.size());
    }
    handle_ending_signals();
    sigprocmask(SIG_SETMASK, &unblocked, nullptr);
}

std::FILE* create_temporary(const archive_target& target, std::string& name) {
    handle_ending_signals();
    const sigset_t unblocked = block_ending_signals();
    std::FILE* file = nullptr;
    name.clear();
    const int unnamed = create_unnamed(target);
    if (unnamed >= 0) {
        file = fdopen(unnamed, "wb");
        if (file == nullptr) close(unnamed);
        unnamed_temporary = file != nullptr;
    }
    for (int attempt = 0; unnamed < 0 && attempt < 100 && file == nullptr; ++attempt) {
        name = random_temporary_name(target);
        // Private until the run has it held and its permissions are set.
        const int fd = open_retrying(target.in.fd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
        if (fd < 0 && errno == EEXIST) continue;
        if (fd < 0) break;
        // Between the create and the lock another run may take the new file for a leftover
        // and remove it; then the next name is tried. Where the file system has no locks the
        // file goes unheld, and no run removes it as a leftover either. A file that is given
        // up goes at once: its random name is this run's alone.
        if ((flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) ||
            !still_named(fd, target.in.fd, name)) {
            unlinkat(target.in.fd, name.c_str(), 0);
            close(fd);
            continue;
        }
        file = fdopen(fd, "wb");
        if (file == nullptr) {
            unlinkat(target.in.fd, name.c_str(), 0);
            close(fd);
            break;
        }
        remove_on_signal(target.in.fd, name);
    }
    if (file == nullptr) name.clear();
    sigprocmask(SIG_SETMASK, &unblocked, nullptr);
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

// Copies the kept attributes of the file `from` (any descriptor, read through the name the
// system shows it under) to the open file `to`; one that can't be set is passed over.
void copy_attributes(int from, int to) {
    const std::string source = descriptor_path(from);
    std::vector<char> names(4096);
    ssize_t length;
    while ((length = listxattr(source.c_str(), names.data(), names.size())) < 0 && errno == ERANGE) {
        names.resize(names.size() * 2);
    }
    std::vector<char> value(4096);
    for (ssize_t at = 0; length > 0 && at < length;) {
        const std::string name(names.data() + at);
        at += static_cast<ssize_t>(name.size()) + 1;
        if (!attribute_kept(name)) continue;
        ssize_t size;
        while ((size = getxattr(source.c_str(), name.c_str(), value.data(), value.size())) < 0 &&
               errno == ERANGE) {
            value.resize(value.size() * 2);
        }
        if (size >= 0) (void)fsetxattr(to, name.c_str(), value.data(), static_cast<std::size_t>(size), 0);
    }
}

}  // namespace

bool set_permissions(const archive_target& target, std::FILE* temporary) {
    const int fd = fileno(temporary);
    struct stat status;
    if (target.check != replace_check::replaceable) {
        if (unnamed_temporary) return true;  // made with a new file's permissions
        const mode_t mask = umask(0);
        umask(mask);
        return fchmod(fd, 0666 & ~mask) == 0;
    }
    if (fstat(target.checked, &status) != 0) return false;
    // Owner and group where the process may give them; the group alone where it is one of
    // this user's; otherwise the new archive keeps this user's.
    if (fchown(fd, status.st_uid, status.st_gid) != 0 &&
        fchown(fd, static_cast<uid_t>(-1), status.st_gid) != 0) {
        errno = 0;  // neither is an error of the run
    }
    // The permission bits first; an ACL set after them brings its own mask along.
    if (fchmod(fd, status.st_mode & 0777) != 0) return false;
    copy_attributes(target.checked, fd);
    return true;
}

bool flush_to_disk(std::FILE* file) {
    return std::fflush(file) == 0 && fsync(fileno(file)) == 0;
}

namespace {

// Renames the temporary file `name` over the archive, provided the archive's name still names
// what `find_archive` checked there: the same file, or nothing.
replace_result rename_over(const std::string& name, const archive_target& target) {
    const char* from = name.c_str();
    const char* to = target.name.c_str();
    const int at = target.in.fd;
    if (target.check == replace_check::replaceable) {
        if (!still_named(target.checked, at, target.name)) return replace_result::changed;
        return renameat(at, from, at, to) == 0 ? replace_result::replaced : replace_result::failed;
    }
#ifdef RENAME_NOREPLACE
    if (renameat2(at, from, at, to, RENAME_NOREPLACE) == 0) return replace_result::replaced;
    if (errno == EEXIST) return replace_result::changed;
    if (errno != EINVAL && errno != ENOSYS) return replace_result::failed;
#endif
    // A file system that can't refuse to replace: looked at right before the rename.
    struct stat there;
    if (fstatat(at, to, &there, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT) {
        return replace_result::changed;
    }
    return renameat(at, from, at, to) == 0 ? replace_result::replaced : replace_result::failed;
}

}  // namespace

replace_result close_and_replace(std::FILE* temporary, std::string& name,
                                 const archive_target& target) {
    // A second descriptor keeps the lock (it belongs to the open file, not the descriptor)
    // while the stream's own descriptor is closed and its close checked.
    const int lock = dup(fileno(temporary));
    const bool closed = std::fclose(temporary) == 0;
    bool named = closed && lock >= 0 && !name.empty();
    // The unnamed file gets its name only now that it is complete, the same random kind of
    // name as any temporary file, so that a run killed right here leaves a leftover that the
    // next run clears away. Signals wait until the handler knows the name.
    if (closed && lock >= 0 && name.empty()) {
        const sigset_t unblocked = block_ending_signals();
        for (int attempt = 0; !named && attempt < 100; ++attempt) {
            const std::string made = random_temporary_name(target);
            if (linkat(AT_FDCWD, descriptor_path(lock).c_str(), target.in.fd, made.c_str(),
                       AT_SYMLINK_FOLLOW) == 0) {
                name = made;
                remove_on_signal(target.in.fd, name);
                named = true;
            } else if (errno != EEXIST) {
                break;
            }
        }
        const int error = errno;
        sigprocmask(SIG_SETMASK, &unblocked, nullptr);
        errno = error;
    }
    // A signal from here on removes the name, which after the rename names nothing.
    const replace_result result = named ? rename_over(name, target) : replace_result::failed;
    if (result == replace_result::replaced) signal_armed = 0;  // the name is the archive's now
    const int error = errno;
    if (lock >= 0) close(lock);
    errno = error;
    return result;
}

bool discard_temporary(std::FILE* temporary, const std::string& name, const archive_target& target) {
    // Removed while still held, so no other run removes it first, and before the handler is
    // disarmed, so that no signal in between leaves it. An unnamed file goes with its close.
    const bool removed = name.empty() || unlinkat(target.in.fd, name.c_str(), 0) == 0;
    const int error = errno;
    signal_armed = 0;
    if (temporary != nullptr) std::fclose(temporary);
    errno = error;
    return removed;
}

bool same_file(const folder& in, const std::string& a, const std::string& b) {
    struct stat first, second;
    return fstatat(in.fd, a.c_str(), &first, 0) == 0 && fstatat(in.fd, b.c_str(), &second, 0) == 0 &&
           same_inode(first, second);
}

}  // namespace vek
