// The file layer on POSIX systems: the listing's folder is opened once, and every later step
// goes through descriptors, members below the member folder's descriptor.
#include "file_access.h"
#include "file_access_shared.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <climits>
#include <cstring>
#include <deque>
#include <map>
#include <string_view>
#include <tuple>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#ifdef __linux__
#include <sys/vfs.h>
#endif
#include <unistd.h>

#include "paths.h"
#include "posix_calls.h"

namespace vek {

std::vector<std::string> listed_name_paths(std::string_view name, bool) {
    return {std::string(name)};
}

int last_error_code() { return errno; }

std::string error_text(int code) { return code != 0 ? std::strerror(code) : std::string(); }

std::string last_error_text() { return error_text(last_error_code()); }

int open_retrying(int folder, const std::string& name, int flags, mode_t mode) {
    int fd;
    do {
        fd = openat(folder, name.c_str(), flags | O_CLOEXEC | O_NOCTTY, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

bool may_follow(const struct stat& link, const struct stat& holder) {
    const uid_t user = geteuid();
    const bool shared = (holder.st_mode & S_ISVTX) != 0 && (holder.st_mode & S_IWOTH) != 0;
    if (link.st_uid != user && link.st_uid != 0) return false;
    return !shared || link.st_uid == user || link.st_uid == holder.st_uid;
}

int open_following_own_links(int from, const std::string& path, int flags, bool& others_link,
                             std::string* refused_at) {
    others_link = false;
    std::string walked = !path.empty() && path[0] == '/' ? "/" : "";  // as walked so far
    std::deque<std::string> parts;
    const auto add_parts = [&parts](const std::string& text) {
        std::deque<std::string> added;
        for (std::size_t start = 0; start <= text.size();) {
            std::size_t end = text.find('/', start);
            if (end == std::string::npos) end = text.size();
            const std::string part = text.substr(start, end - start);
            if (!part.empty() && part != ".") added.push_back(part);
            start = end + 1;
        }
        parts.insert(parts.begin(), added.begin(), added.end());
    };
    const bool absolute = !path.empty() && path[0] == '/';
    int current = open_retrying(absolute ? AT_FDCWD : from, absolute ? "/" : ".", folder_flags);
    if (current < 0) return -1;
    add_parts(path);
    if (parts.empty()) parts.push_back(".");
    const auto fail = [&current](int error, int other = -1) {
        if (other >= 0) close(other);
        close(current);
        errno = error;
        return -1;
    };
    for (int hops = 0; !parts.empty();) {
        const std::string part = parts.front();
        parts.pop_front();
        const bool last = parts.empty();
        int next = open_retrying(current, part, (last ? flags : O_PATH) | O_NOFOLLOW);
        const int refused = next < 0 ? errno : 0;
        if (next < 0 && !(refused == ELOOP || (last && refused == ENOTDIR))) return fail(refused);
        if (next < 0) next = open_retrying(current, part, O_PATH | O_NOFOLLOW);  // a link?
        struct stat status, holder;
        if (next < 0 || fstat(next, &status) != 0 || fstat(current, &holder) != 0)
            return fail(errno, next);
        if (!S_ISLNK(status.st_mode)) {
            // The link the open refused was swapped back for a folder meanwhile: the part is
            // opened again, as often as a link may be followed.
            const bool swapped =
                refused == ELOOP || (refused == ENOTDIR && S_ISDIR(status.st_mode));
            if (swapped && ++hops <= 40) {
                close(next);
                parts.push_front(part);
                continue;
            }
            if (refused != 0) return fail(refused, next);  // no link: what the open said
            if (last) {
                close(current);
                return next;
            }
            close(current);
            current = next;
            walked += (walked.empty() || walked.back() == '/' ? "" : "/") + part;
            continue;
        }
        if (!may_follow(status, holder)) {
            others_link = true;
            if (refused_at != nullptr)
                *refused_at = walked + (walked.empty() || walked.back() == '/' ? "" : "/") + part;
            return fail(ELOOP, next);
        }
        if (++hops > 40) return fail(ELOOP, next);
        char link[PATH_MAX];
        const ssize_t length = readlinkat(next, "", link, sizeof link);
        close(next);
        if (length <= 0) return fail(length < 0 ? errno : ENOENT);
        if (static_cast<std::size_t>(length) >= sizeof link) return fail(ENAMETOOLONG);
        const std::string leads_to(link, static_cast<std::size_t>(length));
        if (leads_to[0] == '/') {
            close(current);
            current = open_retrying(AT_FDCWD, "/", folder_flags);
            if (current < 0) return -1;
            walked = "/";
        }
        add_parts(leads_to);
        if (parts.empty()) parts.push_back(".");
    }
    return fail(ENOENT);
}

std::string descriptor_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

std::string reason_for(int error) {
    return error == another_users_link
               ? "it is a symbolic link that another user made; it is not followed"
               : std::strerror(error);
}

int open_as_the_run(int in, const std::string& path, int flags, int& error) {
    bool others_link = false;
    const int fd = open_following_own_links(in, path.empty() ? "." : path, flags, others_link);
    error = fd >= 0 ? 0 : others_link ? another_users_link : errno;
    return fd;
}

bool same_inode(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Folders are kept by a descriptor here, and every step in one goes through it.
folder open_folder(const std::string& path) {
    int error = 0;
    const int fd = open_as_the_run(AT_FDCWD, path, folder_flags, error);
    const bool others_link = error == another_users_link;
    return {owned_fd(fd), path, others_link ? ELOOP : error, others_link};
}

namespace {
// Opens `name` below `in` as the run opens paths (`open_as_the_run`); where `in` itself could
// not be opened, fails with its error. -1 with errno (ELOOP for another user's link, which
// `others_link` tells).
int open_in(const folder& in, const std::string& name, int flags, bool* others_link = nullptr) {
    if (others_link != nullptr) *others_link = in.others_link;
    if (in.fd.get() < 0) {
        errno = in.error;
        return -1;
    }
    int error = 0;
    const int fd = open_as_the_run(in.fd.get(), name, flags, error);
    if (others_link != nullptr) *others_link = error == another_users_link;
    errno = error == another_users_link ? ELOOP : error;
    return fd;
}
}  // namespace

// The status of `name` below `in`, reached as the run reaches paths (no other user's link on
// the way followed); false with errno where it is not reached.
bool status_as_the_run(const folder& in, const std::string& name, struct stat& status) {
    const int fd = open_in(in, name, checked_flags & ~O_NOFOLLOW);
    if (fd < 0) return false;
    const bool known = fstat(fd, &status) == 0;
    const int error = errno;
    close(fd);
    errno = error;
    return known;
}

folder open_folder_in(const folder& in, const std::string& name) {
    bool others_link = false;
    const int fd = open_in(in, name, folder_flags, &others_link);
    return {owned_fd(fd), in.path + name + "/", fd < 0 ? errno : 0, others_link};
}

std::string long_name(const folder&, const std::string& name) { return name; }

std::string shown_folder(const std::string& path) { return path; }

int open_for_reading(const folder& in, const std::string& name, std::string* why) {
    bool others_link = false;
    // A FIFO is refused, not waited for.
    const int fd = open_in(in, name, O_RDONLY | O_NONBLOCK, &others_link);
    if (fd < 0 && why != nullptr) *why = reason_for(others_link ? another_users_link : errno);
    return fd;
}

bool descriptors_to_spare() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
    // The lowest free descriptor: the run's own are below it.
    const int lowest_free = fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0);
    if (lowest_free < 0) return false;
    close(lowest_free);
    return limit.rlim_cur == RLIM_INFINITY ||
           limit.rlim_cur >= static_cast<rlim_t>(lowest_free) + 256;
}

bool address_space_to_spare() {
    rlimit limit{};
    if (getrlimit(RLIMIT_AS, &limit) != 0) return false;
    if (limit.rlim_cur == RLIM_INFINITY) return true;
    // The process's size, in pages, is the first number /proc gives; where it can't be read,
    // the limit alone is looked at.
    std::uint64_t pages = 0;
    if (std::FILE* const statm = std::fopen("/proc/self/statm", "re")) {
        if (std::fscanf(statm, "%" SCNu64, &pages) != 1) pages = 0;
        std::fclose(statm);
    }
    const std::uint64_t used = pages * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
    constexpr std::uint64_t wanted = std::uint64_t{2} << 30;
    return limit.rlim_cur > used && limit.rlim_cur - used >= wanted;
}

void start_on_own_thread(std::thread& thread, std::function<void()> work) {
    // The new thread takes the mask of the one that starts it.
    const sigset_t unblocked = block_ending_signals();
    try {
        thread = std::thread(std::move(work));
    } catch (...) {
        sigprocmask(SIG_SETMASK, &unblocked, nullptr);
        throw;
    }
    sigprocmask(SIG_SETMASK, &unblocked, nullptr);
}

std::string_view folded_name(std::string_view name, std::string&) { return name; }

void add_listed_name_keys(std::string_view name, bool, std::vector<std::uint64_t>& keys) {
    keys.push_back(name_key(name));
}

namespace {

// The deepest folders a walk opens: each folder on the way stays open while its sub-folders
// are walked.
constexpr int deepest_walk = 64;

// Walks the open folder `fd` (which it closes), its path below the walk's start being `way`.
bool walk_folder(int fd, const std::string& way, int depth, const entry_found& each,
                 const std::atomic<bool>* stop) {
    const auto below = [&way](std::string_view name) {
        return way.empty() ? std::string(name) : way + "/" + std::string(name);
    };
    DIR* const entries = fdopendir(fd);
    if (entries == nullptr) {
        const int error = errno;
        close(fd);
        each(way, entry_kind::unwalked, std::strerror(error));
        return false;
    }
    std::vector<std::string> folders;
    for (;;) {
        errno = 0;
        const dirent* entry = readdir(entries);
        if (entry == nullptr) {
            if (errno == 0) break;
            const int error = errno;
            closedir(entries);
            each(way, entry_kind::unwalked, std::strerror(error));
            return false;
        }
        if (stop != nullptr && stop->load()) {
            closedir(entries);
            return false;
        }
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        unsigned char type = entry->d_type;
        if (type == DT_UNKNOWN) {  // a file system that leaves the type out
            struct stat status;
            if (fstatat(dirfd(entries), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
            type = S_ISDIR(status.st_mode)   ? DT_DIR
                   : S_ISLNK(status.st_mode) ? DT_LNK
                   : S_ISREG(status.st_mode) ? DT_REG
                                             : DT_FIFO;
        }
        if (type == DT_DIR) {
            folders.emplace_back(name);
            continue;
        }
        const entry_kind kind = type == DT_REG   ? entry_kind::file
                                : type == DT_LNK ? entry_kind::link
                                                 : entry_kind::other;
        each(below(name), kind, std::string());
    }
    bool whole = true;
    for (const std::string& name : folders) {
        if (depth >= deepest_walk) {
            each(below(name), entry_kind::unwalked,
                 "it is nested deeper than the " + std::to_string(deepest_walk - 1) +
                     " folders the walk goes");
            whole = false;
            continue;
        }
        // Opened from this folder's descriptor, never followed: a link put in its place
        // meanwhile is no folder to this open.
        const int child =
            open_retrying(dirfd(entries), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK);
        if (child < 0 && (errno == ELOOP || errno == ENOTDIR)) {
            each(below(name), entry_kind::link, std::string());
            continue;
        }
        if (child < 0) {
            each(below(name), entry_kind::unwalked, std::strerror(errno));
            whole = false;
            continue;
        }
        whole = walk_folder(child, below(name), depth + 1, each, stop) && whole;
        if (stop != nullptr && stop->load()) break;
    }
    closedir(entries);
    return whole;
}

}  // namespace

bool for_each_file_below(const folder& in, const entry_found& each, const std::atomic<bool>* stop) {
    const int fd = open_in(in, ".", O_RDONLY | O_DIRECTORY);
    if (fd < 0) return true;
    return walk_folder(fd, "", 1, each, stop);
}

std::string folder_problem(const folder& opened) {
    if (opened.fd.get() >= 0) return std::string();
    return reason_for(opened.others_link ? another_users_link : opened.error);
}

std::string first_missing_folder(const folder& in, const std::string& name) {
    struct stat status;
    for (std::size_t end = name.find('/'); end != std::string::npos;
         end = name.find('/', end + 1)) {
        const std::string way = name.substr(0, end);
        if (!way.empty() && !status_as_the_run(in, way, status) && errno == ENOENT) return way;
    }
    return std::string();
}

namespace {

bool equal_but_for_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return ascii_lower(x) == ascii_lower(y);
           });
}

// The names in the folder `way` below `in` ("" for `in` itself), listed once a run: a run that
// fails on many members of one folder reads it once. Kept by the folder's file and the way
// below it, whatever folder `in` is.
const std::vector<std::string>& names_in(const folder& in, const std::string& way) {
    using folder_key = std::tuple<dev_t, ino_t, std::string>;
    static std::map<folder_key, std::vector<std::string>> listed;
    static const std::vector<std::string> none;
    struct stat status;
    if (in.fd.get() < 0 || fstat(in.fd.get(), &status) != 0) return none;
    const folder_key key{status.st_dev, status.st_ino, way};
    const auto known = listed.find(key);
    if (known != listed.end()) return known->second;
    std::vector<std::string>& names = listed[key];
    const int fd = open_in(in, way.empty() ? "." : way, O_RDONLY | O_DIRECTORY);
    DIR* entries = fd < 0 ? nullptr : fdopendir(fd);
    if (entries == nullptr) {
        if (fd >= 0) close(fd);
        return names;
    }
    while (const dirent* entry = readdir(entries)) names.emplace_back(entry->d_name);
    closedir(entries);
    return names;
}

}  // namespace

std::string name_in_other_case(const folder& in, const std::string& name) {
    std::string found;
    bool differs = false;
    struct stat status;
    for (std::size_t start = 0; start <= name.size();) {
        std::size_t end = name.find('/', start);
        if (end == std::string::npos) end = name.size();
        const std::string part = name.substr(start, end - start);
        const std::string way = found.empty() ? part : found + "/" + part;
        if (part.empty() || part == "." || part == ".." || status_as_the_run(in, way, status)) {
            found = way;
        } else {
            const std::vector<std::string>& names = names_in(in, found);
            const auto other =
                std::find_if(names.begin(), names.end(),
                             [&part](const std::string& n) { return equal_but_for_case(n, part); });
            if (other == names.end()) return std::string();
            found = found.empty() ? *other : found + "/" + *other;
            differs = true;
        }
        start = end + 1;
    }
    return differs && status_as_the_run(in, found, status) ? found : std::string();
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
    return {status.st_size, nanoseconds(status.st_mtim), nanoseconds(status.st_ctim), false,
            static_cast<std::int64_t>(status.st_nlink)};
}

bool brought_in_by_another_name(const folder& in, const std::string& name, int fd) {
    struct stat file;
    if (fstat(fd, &file) != 0 || !S_ISREG(file.st_mode) || file.st_nlink <= 1) return false;
    if ((file.st_mode & S_IROTH) != 0) return false;  // anyone may read it anyway
    // The member folder, by its descriptor, and each folder on the way below it. A folder
    // renamed meanwhile could only be renamed by a user who may write the folder above it, who
    // is found there.
    const uid_t user = geteuid();
    bool shared = false;               // another user may write a folder on the way
    bool only_the_files_group = true;  // only through its group's write bit, the file's group
    const auto look_at = [&](const struct stat& holder) {
        const bool others_own = holder.st_uid != user && holder.st_uid != 0;
        const bool group_writes = (holder.st_mode & S_IWGRP) != 0;
        const bool anyone_writes = (holder.st_mode & S_IWOTH) != 0;
        if (others_own || group_writes || anyone_writes) shared = true;
        if (others_own || anyone_writes || (group_writes && holder.st_gid != file.st_gid))
            only_the_files_group = false;
    };
    struct stat holder;
    if (in.fd.get() < 0 || fstat(in.fd.get(), &holder) != 0) return true;  // can't tell: refused
    look_at(holder);
    for (std::size_t end = name.find('/'); end != std::string::npos;
         end = name.find('/', end + 1)) {
        if (end == 0) continue;
        if (fstatat(in.fd.get(), name.substr(0, end).c_str(), &holder, 0) != 0) return true;
        look_at(holder);
    }
    // The file's group may read it where only that group may write the folders.
    const bool group_may_read = only_the_files_group && (file.st_mode & S_IRGRP) != 0;
    return shared && !group_may_read;
}

bool is_folder(const folder& in, const std::string& name) {
    struct stat status;
    return status_as_the_run(in, name, status) && S_ISDIR(status.st_mode);
}

std::int64_t regular_file_size(int fd) { return regular_file_version(fd).size; }

listing_lock lock_listing(int fd, bool wait) {
    int locked;
    do {
        locked = flock(fd, LOCK_EX | (wait ? 0 : LOCK_NB));
    } while (locked != 0 && errno == EINTR);
    if (locked == 0) return listing_lock::held;
    return errno == EWOULDBLOCK ? listing_lock::busy : listing_lock::none;
}

std::int64_t read_some(int fd, char* buffer, std::int64_t count) {
    ssize_t got;
    do {
        got = read(fd, buffer, static_cast<std::size_t>(count));
    } while (got < 0 && errno == EINTR);
    return got;
}

std::int64_t read_at(int fd, char* buffer, std::int64_t count, std::int64_t offset) {
    ssize_t got;
    do {
        got = pread(fd, buffer, static_cast<std::size_t>(count), offset);
    } while (got < 0 && errno == EINTR);
    return got;
}

namespace {

// Writes all of `count` bytes to `fd` at `offset`; false when a write fails.
bool write_all_at(int fd, const char* bytes, std::size_t count, std::int64_t offset) {
    for (std::size_t done = 0; done < count;) {
        const ssize_t put =
            pwrite(fd, bytes + done, count - done, offset + static_cast<std::int64_t>(done));
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        done += static_cast<std::size_t>(put);
    }
    return true;
}

}  // namespace

#ifdef __linux__
namespace {

// Whether `fd` lies on a network file system whose server can copy between its files without
// the bytes crossing the network (NFS 4.2, SMB): there the system's copy is kept.
bool copied_by_the_server(int fd) {
    struct statfs volume;
    if (fstatfs(fd, &volume) != 0) return false;
    const auto type = static_cast<unsigned long>(volume.f_type);
    return type == 0x6969 /* NFS */ || type == 0xFE534D42 /* SMB2 */ ||
           type == 0xFF534D42 /* CIFS */;
}

}  // namespace
#endif

copy_result copy_large_member(int member, std::int64_t size, std::FILE* archive, std::int64_t at,
                              bool for_disk, copy_progress progress) {
    // The buffered bytes go first; the copy then writes at explicit offsets, so the stream's
    // own position is only moved past the member afterwards.
    if (std::fflush(archive) != 0) return copy_result::write_failed;
    const int out = fileno(archive);
    off_t from = 0, to = at;
#ifdef __linux__
    // Reserving the member's blocks first spares the file system allocating them bit by bit
    // under writes that start off its page boundaries; where it can't, the copy goes on.
    if (!for_disk) (void)fallocate(out, 0, to, size);
    // On a local file system the pieces through memory are faster than the system's copy,
    // which at the members' offsets (off the page boundaries) writes in small unaligned
    // steps and leaves the archive's pages small. On a network file system the server may
    // copy: whatever it refuses or leaves undone (another file system, no support, an error
    // of either file) is copied through memory, which tells a read from a write error. Where
    // progress is shown, the system copies 64 MiB a call, so that it can be told.
    const std::int64_t most = progress != nullptr ? std::int64_t{64} << 20 : size;
    const bool by_the_server = !for_disk && copied_by_the_server(out);
    while (by_the_server && to - at < size) {
        const ssize_t copied = copy_file_range(
            member, &from, out, &to, static_cast<std::size_t>(std::min(most, size - (to - at))), 0);
        if (copied < 0 && errno == EINTR) continue;
        if (copied <= 0) break;
        if (progress != nullptr) progress(to - at, size);
    }
#endif
    std::int64_t written_to = to;
    const copy_result result = copy_in_pieces(
        member, from, size - (to - at),
        [out, &written_to](const char* bytes, std::size_t count) {
            if (!write_all_at(out, bytes, count, written_to)) return false;
            written_to += static_cast<std::int64_t>(count);
            return true;
        },
        progress, size);
    if (result != copy_result::copied) return result;
    return fseeko(archive, at + size, SEEK_SET) == 0 ? copy_result::copied
                                                     : copy_result::write_failed;
}

void close_file(int fd) { close(fd); }

std::int64_t size_of(const folder& in, const std::string& name) {
    // Reached as members are: through the runner's links, and no other user's.
    struct stat status;
    if (in.fd.get() < 0 || !status_as_the_run(in, name, status) || !S_ISREG(status.st_mode))
        return -1;
    return status.st_size;
}

std::int64_t file_size_limit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return -1;
    return static_cast<std::int64_t>(
        std::min<rlim_t>(limit.rlim_cur, static_cast<rlim_t>(INT64_MAX)));
}

bool is_there(const folder& in, const std::string& name) {
    struct stat status;
    return fstatat(in.fd.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT;
}

std::optional<std::string> listed_form_of(const std::string& path) { return path; }

bool same_file(const folder& in, const std::string& a, const std::string& b) {
    struct stat first, second;
    return fstatat(in.fd.get(), a.c_str(), &first, 0) == 0 &&
           fstatat(in.fd.get(), b.c_str(), &second, 0) == 0 && same_inode(first, second);
}

}  // namespace vek
