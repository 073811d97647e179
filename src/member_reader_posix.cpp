// Opening and reading the members on POSIX: in batches through io_uring on Linux where it can
// be set up, otherwise one at a time (see member_reader.h).
#include "member_reader.h"

#include "console_output.h"
#include "posix_calls.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/openat2.h>
#endif
#ifdef VEK_HAVE_LIBURING
#include <liburing.h>
#endif

namespace vek {

namespace {

// Members opened in one submission: enough to spread a submission over many members, few
// enough to hold their descriptors at once.
constexpr std::size_t batch_size = 64;
// Members opened ahead of the one handed over when they go one at a time, so that read-ahead
// hints can be given for them once the cache misses.
constexpr std::size_t window_size = 16;
#ifdef VEK_HAVE_LIBURING
// Where a batch's small members are read to; a member that does not fit is read on its own.
constexpr std::size_t staging_size = 2 << 20;
char staging[staging_size];
#endif
// Where a small member read on its own goes.
char own[system_copy_from];

// A FIFO is refused, not waited for, and a terminal never becomes the run's own.
constexpr int member_flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;

// The error of a member behind a link that another user made, which is not followed: no
// error number of the system's.
constexpr int another_users_link = -1;

// The reason told for the error `error` of a member's open.
std::string reason_for(int error) {
    return error == another_users_link
               ? "it is a symbolic link that another user made; it is not followed"
               : std::strerror(error);
}

bool is_small(const file_version& version) {
    return version.size > 0 && version.size < system_copy_from;
}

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

struct member_reader::state {
    struct entry {
        std::size_t index = 0;
        std::string name;  // below the folder; the ring's open is given its text
        int fd = -1;
        int error = 0;
        bool open_again = false;  // no descriptor was free, or the ring's open was lost
        file_version version;
        bool versioned = false;
        const char* bytes = nullptr;  // its bytes, where they were read
        std::size_t staged_at = 0;    // where the ring reads it in `staging`
        bool read_failed = false;
#ifdef VEK_HAVE_LIBURING
        open_how how{};  // the ring's open reads it, so it stays in place with the entry
#endif
    };

    int folder_fd;
    int folder_error;
    std::size_t count;
    std::function<std::string(std::size_t)> name_of;
    std::size_t next_to_open = 0;
    bool reading = true;
    std::deque<entry> ahead;  // opened (or tried), not handed over yet, in order
    int handed_fd = -1;       // the member handed over last
    bool handed_own = false;  // opened by `reopen_as`, so closed at once
    // One at a time:
    std::size_t window = window_size;
    bool hints = false;        // a read found a member not in the cache
    bool cached_opens = true;  // openat2 with RESOLVE_CACHED works here
    bool whole_opens = true;   // openat2 with RESOLVE_NO_SYMLINKS works here
    bool nowait_reads = true;  // preadv2 with RWF_NOWAIT works here
#ifdef VEK_HAVE_LIBURING
    io_uring ring{};
    bool ring_ready = false;
    std::size_t batch_limit = batch_size;
    std::vector<int> to_close;  // handed over since the last submission
#endif

    state(const folder& members, std::size_t members_count,
          std::function<std::string(std::size_t)> names)
        : folder_fd(members.fd),
          folder_error(members.error),
          count(members_count),
          name_of(std::move(names)) {}

    int open_one(const std::string& name, int& error);
    void read_one(entry& member);
    void fill_window();
#ifdef VEK_HAVE_LIBURING
    bool set_up_ring();
    void run_batch();
    void give_up_ring();
#endif
};

// Opens a member in one call where no link is on its way (openat2, RESOLVE_NO_SYMLINKS): first
// only where the system can find it without waiting (the whole path in its cache), so that
// the console is written before a wait; then as usual. Where a link is on the way, or the
// system has no openat2, one name at a time, following only the links that this user or root
// made (`open_following_own_links`).
int member_reader::state::open_one(const std::string& name, int& error) {
    if (folder_fd < 0) {
        error = folder_error;
        return -1;
    }
    int fd = -1;
#if defined(SYS_openat2) && defined(RESOLVE_NO_SYMLINKS) && defined(RESOLVE_CACHED)
    for (bool cached = cached_opens; whole_opens;) {
        open_how how{};
        how.flags = member_flags;
        how.resolve = RESOLVE_NO_SYMLINKS | (cached ? RESOLVE_CACHED : 0);
        fd = static_cast<int>(syscall(SYS_openat2, folder_fd, name.c_str(), &how, sizeof how));
        if (fd >= 0) return fd;
        if (errno == EINTR) continue;
        if (errno == ELOOP) break;  // a link on the way
        if (cached && errno == EAGAIN) {
            flush_console();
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
#endif
    bool others_link = false;
    fd = open_following_own_links(folder_fd, name, member_flags, others_link);
    if (fd < 0) error = others_link ? another_users_link : errno;
    return fd;
}

// Reads a small member on its own: first only what the cache holds; where it misses, the
// console is written, read-ahead hints are given from then on, and the read waits.
void member_reader::state::read_one(entry& member) {
    const std::int64_t size = member.version.size;
    std::int64_t got = 0;
#ifdef RWF_NOWAIT
    while (nowait_reads) {
        iovec part{own, static_cast<std::size_t>(size)};
        const ssize_t read = preadv2(member.fd, &part, 1, 0, RWF_NOWAIT);
        if (read < 0 && errno == EINTR) continue;
        if (read == size) {
            member.bytes = own;
            return;
        }
        if (read < 0 && errno != EAGAIN) {
            if (errno == EOPNOTSUPP || errno == ENOSYS || errno == EINVAL) nowait_reads = false;
            break;  // the read below tells the error
        }
        got = std::max<ssize_t>(read, 0);
        flush_console();
        if (!hints) {
            hints = true;
            for (const entry& later : ahead) {
                if (later.fd >= 0) hint(later.fd);
            }
        }
        break;
    }
#endif
    if (read_rest(member.fd, own, got, size))
        member.bytes = own;
    else
        member.read_failed = true;
}

// Opens the members after the one handed over up to the window. Where no descriptor is free
// the window shrinks to the members already open, so that opening ahead never costs a member.
void member_reader::state::fill_window() {
    while (next_to_open < count && ahead.size() <= window) {
        entry member;
        member.index = next_to_open;
        member.name = name_of(next_to_open);
        member.fd = open_one(member.name, member.error);
        if (member.fd < 0 && (member.error == EMFILE || member.error == ENFILE) && !ahead.empty()) {
            window = ahead.size() - 1;
            return;
        }
        if (member.fd >= 0 && hints) hint(member.fd);
        ahead.push_back(member);
        ++next_to_open;
    }
}

#ifdef VEK_HAVE_LIBURING
namespace {

// How long a batch may show no progress before the ring is given up.
constexpr long long ring_patience_seconds = 2;

enum operation : std::uint64_t { open_operation = 1, read_operation = 2, close_operation = 3 };

// An operation's tag: its kind, its place in the submission and its member (or close) slot.
std::uint64_t tag(operation kind, std::size_t position, std::size_t slot) {
    return (static_cast<std::uint64_t>(kind) << 48) | (static_cast<std::uint64_t>(position) << 24) |
           slot;
}
operation kind_of(std::uint64_t tag) { return static_cast<operation>(tag >> 48); }
std::size_t position_of(std::uint64_t tag) {
    return static_cast<std::size_t>((tag >> 24) & 0xFFFFFF);
}
std::size_t slot_of(std::uint64_t tag) { return static_cast<std::size_t>(tag & 0xFFFFFF); }

}  // namespace

bool member_reader::state::set_up_ring() {
    if (io_uring_queue_init(256, &ring, 0) < 0) return false;
    // Opens, reads and closes came with Linux 5.6, and so did the probe.
    io_uring_probe* probe = io_uring_get_probe_ring(&ring);
    const bool usable = probe != nullptr && io_uring_opcode_supported(probe, IORING_OP_OPENAT2) &&
                        io_uring_opcode_supported(probe, IORING_OP_READ) &&
                        io_uring_opcode_supported(probe, IORING_OP_CLOSE);
    if (probe != nullptr) io_uring_free_probe(probe);
    if (!usable) io_uring_queue_exit(&ring);
    return usable;
}

// No more ring calls after one has failed: the members of the batch whose ring work is not
// known to be done are opened or read on their own, and the closes that never reached the
// kernel are made here. A descriptor a lost open made stays open until the run ends; a close
// that may have been made is not made again, since its number may be another file's by now.
void member_reader::state::give_up_ring() {
    for (int fd : to_close) close(fd);
    to_close.clear();
    io_uring_queue_exit(&ring);
    ring_ready = false;
}

void member_reader::state::run_batch() {
    // One submission: the closes of the members handed over, then the next batch's opens.
    // `sent` holds each operation's tag, in the order the kernel takes them.
    std::vector<std::uint64_t> sent;
    std::vector<int> closing;
    const auto submit_and_collect = [this, &sent, &closing]() -> bool {
        const std::size_t queued = sent.size();
        int submitted;
        do {
            submitted = io_uring_submit(&ring);
        } while (submitted == -EINTR);
        std::vector<bool> seen(queued, false);
        std::size_t done = 0;
        bool failed = submitted < 0 || static_cast<std::size_t>(submitted) < queued;
        const std::size_t taken = submitted < 0 ? 0 : static_cast<std::size_t>(submitted);
        const auto complete = [&](io_uring_cqe* cqe) {
            const std::uint64_t data = cqe->user_data;
            const std::size_t slot = slot_of(data), position = position_of(data);
            const operation kind = kind_of(data);
            if (position < queued && !seen[position]) {
                seen[position] = true;
                ++done;
            }
            if (kind == open_operation) {
                entry& member = ahead[slot];
                if (cqe->res >= 0) {
                    member.fd = cqe->res;
                } else {
                    member.error = -cqe->res;
                    // A descriptor missing, or a link on the way: opened again on its own.
                    member.open_again =
                        member.error == EMFILE || member.error == ENFILE || member.error == ELOOP;
                }
            } else if (kind == read_operation) {
                // Short or failed: read again on its own, which finishes it or tells the error.
                entry& member = ahead[slot];
                if (cqe->res == member.version.size) member.bytes = staging + member.staged_at;
            }
            io_uring_cqe_seen(&ring, cqe);
        };
        for (;;) {
            io_uring_cqe* cqe = nullptr;
            while (io_uring_peek_cqe(&ring, &cqe) == 0 && cqe != nullptr) complete(cqe);
            if (failed || done >= taken) break;
            // Something has to come from the disk: the console is brought up to date first.
            // A ring that shows nothing for a long while (a kernel that lost the work) is
            // given up, and the batch is finished one member at a time.
            flush_console();
            __kernel_timespec patience{ring_patience_seconds, 0};
            const int waited = io_uring_wait_cqe_timeout(&ring, &cqe, &patience);
            if (waited == -EINTR) continue;
            if (waited < 0) {
                failed = true;
                break;
            }
        }
        if (!failed) return true;
        // What was not seen done: opens and reads are done again on their own; closes that
        // never reached the kernel are made by `give_up_ring`.
        for (std::size_t i = 0; i < queued; ++i) {
            if (seen[i]) continue;
            const operation kind = kind_of(sent[i]);
            const std::size_t slot = slot_of(sent[i]);
            if (kind == open_operation) {
                ahead[slot].open_again = true;
            } else if (kind == read_operation) {
                ahead[slot].bytes = nullptr;
            } else if (i >= taken) {
                to_close.push_back(closing[slot]);
            }
        }
        give_up_ring();
        return false;
    };

    closing.swap(to_close);
    for (std::size_t slot = 0; slot < closing.size(); ++slot) {
        io_uring_sqe* sqe = io_uring_get_sqe(&ring);
        if (sqe == nullptr) {
            close(closing[slot]);
            continue;
        }
        io_uring_prep_close(sqe, closing[slot]);
        sent.push_back(tag(close_operation, sent.size(), slot));
        io_uring_sqe_set_data64(sqe, sent.back());
    }
    const std::size_t in_batch = std::min(batch_limit, count - next_to_open);
    for (std::size_t i = 0; i < in_batch; ++i) {
        // Added first, since the open is given the text of its name, which stays in place:
        // a deque's elements do not move as it grows.
        ahead.emplace_back();
        entry& member = ahead.back();
        member.index = next_to_open + i;
        member.name = name_of(member.index);
        io_uring_sqe* sqe = io_uring_get_sqe(&ring);
        if (sqe == nullptr) {
            member.open_again = true;
        } else {
            member.how.flags = member_flags;
            member.how.resolve = RESOLVE_NO_SYMLINKS;
            io_uring_prep_openat2(sqe, folder_fd, member.name.c_str(), &member.how);
            sent.push_back(tag(open_operation, sent.size(), i));
            io_uring_sqe_set_data64(sqe, sent.back());
        }
    }
    next_to_open += in_batch;
    if (!submit_and_collect()) return;

    // After a descriptor ran out, batches hold no more than the members that were opened.
    std::size_t opened = 0;
    for (const entry& member : ahead) opened += member.fd >= 0;
    if (opened < in_batch) batch_limit = std::max<std::size_t>(1, opened);

    // The status of each, then one submission that reads the small ones.
    sent.clear();
    closing.clear();
    std::size_t used = 0;
    for (std::size_t slot = 0; slot < ahead.size(); ++slot) {
        entry& member = ahead[slot];
        if (member.fd < 0) continue;
        member.version = regular_file_version(member.fd);
        member.versioned = true;
        if (!reading || !is_small(member.version)) continue;
        const auto size = static_cast<std::size_t>(member.version.size);
        if (size > staging_size - used) continue;  // read on its own
        io_uring_sqe* sqe = io_uring_get_sqe(&ring);
        if (sqe == nullptr) continue;
        io_uring_prep_read(sqe, member.fd, staging + used, static_cast<unsigned>(size), 0);
        sent.push_back(tag(read_operation, sent.size(), slot));
        io_uring_sqe_set_data64(sqe, sent.back());
        member.staged_at = used;
        used += (size + 63) & ~std::size_t{63};
    }
    if (!sent.empty()) submit_and_collect();
}
#endif

member_reader::member_reader(const folder& members, std::size_t count,
                             std::function<std::string(std::size_t)> name_of)
    : state_(new state(members, count, std::move(name_of))) {
#ifdef VEK_HAVE_LIBURING
    // Below a folder that could not be opened every member fails on its own.
    state_->ring_ready = members.fd >= 0 && state_->set_up_ring();
#endif
}

member_reader::~member_reader() {
    state& s = *state_;
    if (s.handed_fd >= 0) close(s.handed_fd);
    for (const state::entry& member : s.ahead) {
        if (member.fd >= 0) close(member.fd);
    }
#ifdef VEK_HAVE_LIBURING
    if (s.ring_ready) s.give_up_ring();
#endif
}

void member_reader::stop_reading() { state_->reading = false; }

bool member_reader::next(opened_member& member) {
    state& s = *state_;
    if (s.handed_fd >= 0) {
#ifdef VEK_HAVE_LIBURING
        if (s.ring_ready && !s.handed_own)
            s.to_close.push_back(s.handed_fd);
        else
            close(s.handed_fd);
#else
        close(s.handed_fd);
#endif
        s.handed_fd = -1;
    }
    s.handed_own = false;
#ifdef VEK_HAVE_LIBURING
    if (s.ring_ready && s.ahead.empty() && s.next_to_open < s.count) s.run_batch();
    if (!s.ring_ready) s.fill_window();
#else
    s.fill_window();
#endif
    if (s.ahead.empty()) return false;
    state::entry taken = std::move(s.ahead.front());
    s.ahead.pop_front();
    if (taken.open_again) {
        // Opened on its own now that the members before it are closed; where still no
        // descriptor is free, the members opened after it are closed to make room.
        taken.fd = s.open_one(taken.name, taken.error);
        if (taken.fd < 0 && (taken.error == EMFILE || taken.error == ENFILE)) {
#ifdef VEK_HAVE_LIBURING
            for (int fd : s.to_close) close(fd);  // not handed to the kernel yet
            s.to_close.clear();
#endif
            for (state::entry& later : s.ahead) {
                if (later.fd < 0) continue;
                close(later.fd);
                state::entry again;
                again.index = later.index;
                again.name = std::move(later.name);
                again.open_again = true;
                later = std::move(again);
            }
            taken.fd = s.open_one(taken.name, taken.error);
#ifdef VEK_HAVE_LIBURING
            if (taken.fd < 0 && (taken.error == EMFILE || taken.error == ENFILE) && s.ring_ready) {
                s.give_up_ring();  // its own descriptor is the one missing
                taken.fd = s.open_one(taken.name, taken.error);
            }
#endif
        }
    }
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
    if (s.reading && is_small(member.version)) {
        if (taken.bytes == nullptr) s.read_one(taken);  // not read in a batch, or not wholly
        member.bytes = taken.bytes;
        member.read_failed = taken.read_failed;
    }
    s.handed_fd = taken.fd;
    return true;
}

void member_reader::reopen_as(opened_member& member, const std::string& name) {
    state& s = *state_;
    int error = 0;
    const int fd = s.open_one(name, error);
    member = opened_member{};
    member.name = name;
    if (fd < 0) {
        member.why = reason_for(error);
        member.not_found = error == ENOENT;
        return;
    }
    state::entry taken;
    taken.fd = fd;
    taken.version = regular_file_version(fd);
    member.fd = fd;
    member.version = taken.version;
    if (s.reading && is_small(member.version)) {
        s.read_one(taken);
        member.bytes = taken.bytes;
        member.read_failed = taken.read_failed;
    }
    s.handed_fd = fd;
    s.handed_own = true;
}

}  // namespace vek
