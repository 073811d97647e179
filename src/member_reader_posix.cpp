// Opening and reading the members on POSIX: the open of a member, the one-at-a-time reader,
// and the choice of the way of reading for a run (see member_reader.h).
#include "member_reader_posix.h"

#include "console_output.h"
#include "file_access_shared.h"
#include "member_reader_threaded.h"
#include "posix_calls.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/openat2.h>
#endif

namespace vek {

namespace {

// Members opened ahead of the one handed over when they go one at a time, so that read-ahead
// hints can be given for them once the cache misses.
constexpr std::size_t window_size = 16;

// What this system's openat2 takes, as the run learns it; any thread may find a way missing,
// and a way once missing stays so.
std::atomic<bool> cached_opens{true};         // openat2 with RESOLVE_CACHED works here
std::atomic<bool> whole_opens{true};          // openat2 with RESOLVE_NO_SYMLINKS works here
std::atomic<bool> nowait_member_reads{true};  // preadv2 with RWF_NOWAIT works here

// Reads from `from` on until `size` bytes of the member are at `buffer`; false when it ends
// before or a read fails.
bool read_rest(int fd, char* buffer, std::int64_t from, std::int64_t size) {
    while (from < size) {
        const ssize_t got = pread(fd, buffer + from, static_cast<std::size_t>(size - from), from);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        from += got;
    }
    return true;
}

// Reads the first `size` bytes of `fd` into `buffer`: first only what the page cache holds,
// where the system offers that; where the cache misses, `before_wait` is called and the read
// waits for the disk. False where the member ends before or a read fails.
template <typename Step>
bool read_cache_first(int fd, char* buffer, std::int64_t size, Step before_wait) {
    std::int64_t got = 0;
#ifdef RWF_NOWAIT
    while (nowait_member_reads) {
        iovec part{buffer, static_cast<std::size_t>(size)};
        const ssize_t read = preadv2(fd, &part, 1, 0, RWF_NOWAIT);
        if (read < 0 && errno == EINTR) continue;
        if (read == size) return true;
        if (read < 0 && (errno == EOPNOTSUPP || errno == ENOSYS || errno == EINVAL))
            nowait_member_reads = false;
        if (read < 0 && errno != EAGAIN) break;  // not offered here, or failing: told below
        got = std::max<ssize_t>(read, 0);
        before_wait();
        break;
    }
#else
    (void)before_wait;
#endif
    return read_rest(fd, buffer, got, size);
}

#ifdef POSIX_FADV_WILLNEED
void hint(int fd) {
    // The first 2 MiB: all of a small member; a large one is read ahead by the system anyway
    // once its read begins.
    posix_fadvise(fd, 0, 2 << 20, POSIX_FADV_WILLNEED);
}
#else
void hint(int) {}
#endif

}  // namespace

int open_member(int folder_fd, int folder_error, const std::string& name, bool cache_first,
                int& error) {
    if (folder_fd < 0) {
        error = folder_error;
        return -1;
    }
    int fd = -1;
#if defined(SYS_openat2) && defined(RESOLVE_NO_SYMLINKS) && defined(RESOLVE_CACHED)
    for (bool cached = cache_first && cached_opens; whole_opens;) {
        open_how how{};
        how.flags = member_flags;
        how.resolve = RESOLVE_NO_SYMLINKS | (cached ? RESOLVE_CACHED : 0);
        fd = static_cast<int>(syscall(SYS_openat2, folder_fd, name.c_str(), &how, sizeof how));
        if (fd >= 0) return fd;
        if (errno == EINTR) continue;
        if (errno == ELOOP) break;  // a link on the way
        if (cached && errno == EAGAIN) {
            send_console();
            cached = false;
        } else if (errno == ENOSYS || errno == EINVAL || errno == E2BIG || errno == EPERM) {
            // A kernel or filter without the cache-only open, or without openat2 at all.
            if (cached)
                cached = cached_opens = false;
            else
                whole_opens = false;
        } else {
            error = errno;
            return -1;
        }
    }
#else
    (void)cache_first;
#endif
    bool others_link = false;
    fd = open_following_own_links(folder_fd, name, member_flags, others_link);
    if (fd < 0) error = others_link ? another_users_link : errno;
    return fd;
}

member_file open_member_file(const folder& members, const std::string& name) {
    member_file opened;
    int error = 0;
    opened.fd = open_member(members.fd.get(), members.error, name, false, error);
    if (opened.fd < 0) {
        opened.why = reason_for(error);
        opened.not_found = error == ENOENT;
        opened.no_descriptor = error == EMFILE || error == ENFILE;
    }
    return opened;
}

std::size_t usable_cores() {
#ifdef CPU_COUNT
    cpu_set_t cores;
    if (sched_getaffinity(0, sizeof cores, &cores) == 0) return CPU_COUNT(&cores);
#endif
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<std::size_t>(online) : 1;
}

bool read_member(int fd, char* buffer, std::int64_t size, bool& from_disk) {
    return read_cache_first(fd, buffer, size, [&from_disk] { from_disk = true; });
}

void make_room_for_descriptors(const folder& members, std::size_t descriptors) {
    // A descriptor past all of them, made and closed at once: the table keeps its size.
    const int lowest_free = fcntl(members.fd.get(), F_DUPFD_CLOEXEC, 0);
    if (lowest_free < 0) return;
    const int past =
        fcntl(members.fd.get(), F_DUPFD_CLOEXEC, lowest_free + static_cast<int>(descriptors) + 16);
    if (past >= 0) close(past);
    close(lowest_free);
}

one_at_a_time_reader::one_at_a_time_reader(const folder& members, std::size_t count,
                                           member_names name_of)
    : folder_fd_(members.fd.get()),
      folder_error_(members.error),
      count_(count),
      name_of_(std::move(name_of)),
      window_(window_size),
      small_member_(new char[copied_alone_from]) {}

one_at_a_time_reader::~one_at_a_time_reader() {
    if (handed_fd_ >= 0) close(handed_fd_);
    for (const pending& member : ahead_) {
        if (member.fd >= 0) close(member.fd);
    }
}

void one_at_a_time_reader::let_go(int fd) { close(fd); }

int one_at_a_time_reader::open_one(const std::string& name, int& error) {
    return open_member(folder_fd_, folder_error_, name, true, error);
}

// Reads a small member on its own: first only what the cache holds; where it misses, the
// console is written, read-ahead hints are given from then on, and the read waits.
void one_at_a_time_reader::read_one(pending& member) {
    char* const buffer = small_member_.get();
    const bool read = read_cache_first(member.fd, buffer, member.version.size, [this] {
        send_console();
        if (hints_) return;
        hints_ = true;
        for (const pending& later : ahead_) {
            if (later.fd >= 0) hint(later.fd);
        }
    });
    if (read)
        member.bytes = buffer;
    else
        member.read_failed = true;
}

// Opens the members after the one handed over up to the window. Where no descriptor is free
// the window shrinks to the members already open, so that opening ahead never costs a member.
void one_at_a_time_reader::fill_window() {
    while (next_to_open_ < count_ && ahead_.size() <= window_) {
        pending member;
        member.index = next_to_open_;
        member.name = name_of_(next_to_open_);
        member.fd = open_one(member.name, member.error);
        if (member.fd < 0 && (member.error == EMFILE || member.error == ENFILE) &&
            !ahead_.empty()) {
            window_ = ahead_.size() - 1;
            return;
        }
        if (member.fd >= 0 && hints_) hint(member.fd);
        ahead_.push_back(member);
        ++next_to_open_;
    }
}

// Opens a member whose open was not made, now that the members before it are closed; where
// still no descriptor is free, the members opened after it are closed to make room, and then
// what the way of reading holds besides.
void one_at_a_time_reader::open_again(pending& taken) {
    taken.fd = open_one(taken.name, taken.error);
    if (taken.fd >= 0 || (taken.error != EMFILE && taken.error != ENFILE)) return;
    for (pending& later : ahead_) {
        if (later.fd < 0) continue;
        close(later.fd);
        pending again;
        again.index = later.index;
        again.name = std::move(later.name);
        again.open_again = true;
        later = std::move(again);
    }
    taken.fd = open_one(taken.name, taken.error);
    if (taken.fd < 0 && (taken.error == EMFILE || taken.error == ENFILE) &&
        give_up_own_descriptors()) {
        taken.fd = open_one(taken.name, taken.error);
    }
}

bool one_at_a_time_reader::next(opened_member& member) {
    if (handed_fd_ >= 0) {
        if (handed_own_)
            close(handed_fd_);
        else
            let_go(handed_fd_);
        handed_fd_ = -1;
    }
    handed_own_ = false;
    open_ahead();
    if (ahead_.empty()) return false;
    pending taken = std::move(ahead_.front());
    ahead_.pop_front();
    if (taken.open_again) open_again(taken);
    member = opened_member{};
    member.name = std::move(taken.name);
    if (taken.fd < 0) {
        errno = taken.error == another_users_link ? ELOOP : taken.error;
        member.why = reason_for(taken.error);
        member.not_found = taken.error == ENOENT;
        return true;
    }
    member.fd = taken.fd;
    member.version = taken.versioned ? taken.version : regular_file_version(taken.fd);
    taken.version = member.version;
    if (reading_ && is_small(member.version)) {
        if (taken.bytes == nullptr) read_one(taken);  // not read ahead, or not wholly
        member.bytes = taken.bytes;
        member.read_failed = taken.read_failed;
    }
    handed_fd_ = taken.fd;
    return true;
}

void one_at_a_time_reader::reopen_as(opened_member& member, const std::string& name) {
    int error = 0;
    const int fd = open_one(name, error);
    member = opened_member{};
    member.name = name;
    if (fd < 0) {
        member.why = reason_for(error);
        member.not_found = error == ENOENT;
        return;
    }
    pending taken;
    taken.fd = fd;
    taken.version = regular_file_version(fd);
    member.fd = fd;
    member.version = taken.version;
    if (reading_ && is_small(member.version)) {
        read_one(taken);
        member.bytes = taken.bytes;
        member.read_failed = taken.read_failed;
    }
    handed_fd_ = fd;
    handed_own_ = true;
}

#ifndef VEK_HAVE_LIBURING
std::unique_ptr<member_reader> batched_reader(const folder&, std::size_t, const member_names&) {
    return nullptr;  // built without liburing
}
#endif

std::unique_ptr<member_reader> open_member_reader(const folder& members, std::size_t count,
                                                  member_names name_of) {
    // Below a folder that could not be opened every member fails on its own. Worker threads
    // hold a descriptor each and a window of members ahead, so they need descriptors to spare.
    if (members.fd.get() >= 0) {
        const std::size_t workers = workers_for(count, usable_cores());
        if (workers > 0 && descriptors_to_spare() && address_space_to_spare()) {
            if (auto reader = threaded_reader(members, count, name_of, workers)) return reader;
        }
        if (auto reader = batched_reader(members, count, name_of)) return reader;
    }
    return std::make_unique<one_at_a_time_reader>(members, count, std::move(name_of));
}

}  // namespace vek
