// The file layer on POSIX systems: descriptors for reading members, a temporary archive
// created exclusively and held with flock, rename for replacing, and signal handlers that
// remove the temporary file.
#include "file_access.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "packing_rules.h"

namespace vek {

extern const path_style native_path_style = path_style::posix;

std::vector<std::string> command_line(int argc, char** argv) {
    return std::vector<std::string>(argv, argv + argc);
}

std::optional<std::string> listed_name_as_path(std::string_view name) {
    return std::string(name);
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

std::string last_error_text() { return errno != 0 ? std::strerror(errno) : std::string(); }

bool write_console(std::string_view text) {
    return std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
}

namespace {
int open_retrying(const std::string& path, int flags) {
    int fd;
    do {
        fd = open(path.c_str(), flags | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    return fd;
}
}  // namespace

int open_for_reading(const std::string& path) {
    return open_retrying(path, O_RDONLY | O_NONBLOCK);  // a FIFO is refused, not waited for
}

int open_ahead(const std::string& path) {
    const int fd = open_retrying(path, O_RDONLY | O_NONBLOCK);
#ifdef POSIX_FADV_WILLNEED
    // The first 2 MiB: all of a small member; a large one is read ahead by the system anyway
    // once its read begins.
    if (fd >= 0) posix_fadvise(fd, 0, 2 << 20, POSIX_FADV_WILLNEED);
#endif
    return fd;
}

std::int64_t regular_file_size(int fd) {
    struct stat status;
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) return -1;
    return status.st_size;
}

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

// Copies `size` bytes from `member` at `from` to `archive` at `to` in pieces through memory.
copy_result copy_in_pieces(int member, std::int64_t from, int archive, std::int64_t to,
                           std::int64_t size) {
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
    }
    return copy_result::copied;
}

}  // namespace

copy_result copy_to_archive(int member, std::int64_t size, std::FILE* archive, std::int64_t at,
                            bool for_disk) {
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
    while (!for_disk && to - at < size) {
        const ssize_t copied = copy_file_range(member, &from, out, &to,
                                               static_cast<std::size_t>(size - (to - at)), 0);
        if (copied < 0 && errno == EINTR) continue;
        if (copied <= 0) break;
    }
#endif
    const copy_result result = copy_in_pieces(member, from, out, to, size - (to - at));
    if (result != copy_result::copied) return result;
    return fseeko(archive, at + size, SEEK_SET) == 0 ? copy_result::copied
                                                     : copy_result::write_failed;
}

void close_file(int fd) { close(fd); }

namespace {

// Whether the system would follow the link `link` (whose status is `status`) for this user
// where shared folders are guarded: not when it lies in a sticky folder that anyone may
// write, such as /tmp, and neither this user nor the folder's owner made it.
bool may_follow(const std::string& link, const struct stat& status) {
    const std::string folder(folder_of(link));
    struct stat holder;
    if (stat(folder.empty() ? "." : folder.c_str(), &holder) != 0) return false;
    const bool shared = (holder.st_mode & S_ISVTX) != 0 && (holder.st_mode & S_IWOTH) != 0;
    return !shared || status.st_uid == geteuid() || status.st_uid == holder.st_uid;
}

}  // namespace

std::optional<std::string> final_target(const std::string& path) {
    std::string current = path;
    // A loop of links stays a link after 40 hops, and check_replace refuses it.
    for (int hops = 0; hops < 40; ++hops) {
        struct stat status;
        if (lstat(current.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) return current;
        if (!may_follow(current, status)) return std::nullopt;
        char link[PATH_MAX];
        const ssize_t length = readlink(current.c_str(), link, sizeof link);
        if (length <= 0 || static_cast<std::size_t>(length) >= sizeof link) return current;
        const std::string target(link, static_cast<std::size_t>(length));
        current = target[0] == '/' ? target : std::string(folder_of(current)) + target;
    }
    return current;
}

replace_check check_replace(const std::string& path) {
    struct stat status;
    if (lstat(path.c_str(), &status) != 0) {
        return errno == ENOENT ? replace_check::nothing_there : replace_check::refused;
    }
    if (!S_ISREG(status.st_mode)) return replace_check::refused;
    return faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0 ? replace_check::replaceable
                                                                    : replace_check::refused;
}

namespace {

bool same_inode(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// True when `path` still names the open file `fd`.
bool still_named(int fd, const std::string& path) {
    struct stat held, named;
    return fstat(fd, &held) == 0 && stat(path.c_str(), &named) == 0 && same_inode(held, named);
}

}  // namespace

void remove_leftover_temporaries(const std::string& target) {
    const std::string folder(folder_of(target));
    const std::string prefix = temporary_name_prefix(target);
    DIR* entries = opendir(folder.empty() ? "." : folder.c_str());
    if (entries == nullptr) return;
    while (const dirent* entry = readdir(entries)) {
        const std::string_view name = entry->d_name;
        if (!is_temporary_name(name, prefix)) continue;
        // A running run holds its file locked from creation to the rename; a file whose lock
        // can be taken belongs to a run that has ended.
        const std::string path = folder + std::string(name);
        const int fd = open_retrying(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
        if (fd < 0) continue;
        if (regular_file_size(fd) >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0 &&
            still_named(fd, path)) {
            unlink(path.c_str());
        }
        close(fd);
    }
    closedir(entries);
}

namespace {

// The signal handler may only touch these: a fixed buffer and a flag.
char signal_path[PATH_MAX];
volatile std::sig_atomic_t signal_armed = 0;

extern "C" void remove_and_reraise(int signal_number) {
    if (signal_armed) unlink(signal_path);
    std::signal(signal_number, SIG_DFL);
    std::raise(signal_number);
}

// The signals that end a run: interrupt, hang-up, quit, termination and a closed output pipe.
constexpr int ending_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE};

// Until the temporary file exists and the handler knows its name, these signals wait.
sigset_t block_ending_signals() {
    sigset_t ending, previous;
    sigemptyset(&ending);
    for (int signal_number : ending_signals) sigaddset(&ending, signal_number);
    sigprocmask(SIG_BLOCK, &ending, &previous);
    return previous;
}

// Arms the handler for `path`; a signal ignored when the run started (nohup) stays ignored.
// Past the file size limit a write then fails with EFBIG, which the run reports, instead of
// SIGXFSZ ending the process.
void remove_on_signal(const std::string& path) {
    std::signal(SIGXFSZ, SIG_IGN);
    if (path.size() >= sizeof signal_path) return;
    std::memcpy(signal_path, path.c_str(), path.size() + 1);
    signal_armed = 1;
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

}  // namespace

std::FILE* create_temporary(const std::string& target, std::string& path) {
    const std::string start = std::string(folder_of(target)) + temporary_name_prefix(target) +
                              std::to_string(getpid()) + "-";
    const sigset_t unblocked = block_ending_signals();
    std::FILE* file = nullptr;
    for (int attempt = 0; attempt < 100 && file == nullptr; ++attempt) {
        path = start + std::to_string(attempt) + ".tmp";
        // Private until the run has it held and its permissions are set.
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0 && errno == EEXIST) continue;
        if (fd < 0) break;
        // Between the create and the lock another run may take the new file for a leftover
        // and remove it; then the next name is tried. Where the file system has no locks the
        // file goes unheld, and no run removes it as a leftover either. A file that is given
        // up goes at once: its name holds this process's id, so nothing else has that name.
        if ((flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) || !still_named(fd, path)) {
            unlink(path.c_str());
            close(fd);
            continue;
        }
        file = fdopen(fd, "wb");
        if (file == nullptr) {
            unlink(path.c_str());
            close(fd);
            break;
        }
        remove_on_signal(path);
    }
    if (file == nullptr) path.clear();
    sigprocmask(SIG_SETMASK, &unblocked, nullptr);
    return file;
}

bool set_permissions(const std::optional<std::string>& previous, std::FILE* temporary) {
    const int fd = fileno(temporary);
    if (!previous) {
        const mode_t mask = umask(0);
        umask(mask);
        return fchmod(fd, 0666 & ~mask) == 0;
    }
    struct stat status;
    if (stat(previous->c_str(), &status) != 0) return false;
    // Set-user and set-group bits only go along with the owner and group they were set for.
    mode_t mode = status.st_mode & 07777;
    if (fchown(fd, status.st_uid, status.st_gid) != 0) {
        mode &= 0777;
        if (fchown(fd, static_cast<uid_t>(-1), status.st_gid) != 0) {
            // Not a group of this user: the new archive keeps this user's group.
        }
    }
    return fchmod(fd, mode) == 0;
}

bool flush_to_disk(std::FILE* file) {
    return std::fflush(file) == 0 && fsync(fileno(file)) == 0;
}

replace_result close_and_replace(std::FILE* temporary, const std::string& temporary_path,
                                 const std::string& target) {
    // A second descriptor keeps the lock (it belongs to the open file, not the descriptor)
    // while the stream's own descriptor is closed and its close checked.
    const int lock = dup(fileno(temporary));
    const bool closed = std::fclose(temporary) == 0;
    const bool renamed = closed && lock >= 0 && rename(temporary_path.c_str(), target.c_str()) == 0;
    if (renamed) signal_armed = 0;  // the name is the archive's now
    const int error = errno;
    if (lock >= 0) close(lock);
    errno = error;
    return renamed ? replace_result::replaced : replace_result::failed;
}

void discard_temporary(std::FILE* temporary, const std::string& temporary_path) {
    // Removed while still held, so no other run removes it first, and before the handler is
    // disarmed, so that no signal in between leaves it.
    unlink(temporary_path.c_str());
    signal_armed = 0;
    if (temporary != nullptr) std::fclose(temporary);
}

bool same_file(const std::string& a, const std::string& b) {
    struct stat first, second;
    return stat(a.c_str(), &first) == 0 && stat(b.c_str(), &second) == 0 &&
           same_inode(first, second);
}

}  // namespace vek
