// Opening and reading the members in batches through io_uring (Linux, with liburing): one
// submission closes the members handed over and opens the next batch, each opened member's
// status is read with fstat, and one submission reads the batch's small members into a
// staging buffer. Where any ring call fails, the ring is given up and the run goes on one
// member at a time from where it was: nothing read twice, nothing lost, no descriptor closed
// twice.
#include "member_reader_posix.h"

#include "console_output.h"

#include <algorithm>
#include <cerrno>
#include <deque>
#include <vector>

#include <fcntl.h>
#include <liburing.h>
#include <linux/openat2.h>
#include <unistd.h>

namespace vek {

namespace {

// Members opened in one submission: enough to spread a submission over many members, few
// enough to hold their descriptors at once.
constexpr std::size_t batch_size = 64;
// Where a batch's small members are read to; a member that does not fit is read on its own.
constexpr std::size_t staging_size = 2 << 20;
// ThreadSanitizer can't see the kernel close a descriptor in the ring: it takes the number's
// next use on another thread (the walk opens folders meanwhile) for a race with this thread's
// last call on it. Under it, members are closed by close().
#ifdef __SANITIZE_THREAD__
constexpr bool closed_in_the_ring = false;
#else
constexpr bool closed_in_the_ring = true;
#endif

// How long a batch may show no progress before the ring is given up.
constexpr long long ring_patience_seconds = 2;

class batched : public one_at_a_time_reader {
public:
    batched(const folder& members, std::size_t count, const member_names& name_of)
        : one_at_a_time_reader(members, count, name_of), staging_(new char[staging_size]) {}
    ~batched() override {
        if (ring_ready_) give_up_ring();
    }

    // Sets the ring up; false where the kernel refuses it or lacks an operation it needs.
    bool set_up_ring();

private:
    // One operation given to the ring, with what it is for; the completion carries its address.
    struct operation {
        enum class step { open, read, close } what;
        pending* member = nullptr;  // the member opened or read
        int fd = -1;                // the descriptor closed
        char* buffer = nullptr;     // where the member is read to
        open_how how{};             // the open's, which the kernel reads in place
        bool done = false;          // its completion came
    };

    void open_ahead() override;
    void let_go(int fd) override;
    bool give_up_own_descriptors() override;

    void run_batch();
    void queue_closes();
    std::size_t queue_opens();
    void queue_reads();
    operation* queued(io_uring_sqe* sqe, operation op);
    bool submit_and_collect();
    void take_completion(operation& op, int result);
    void give_up_ring();

    io_uring ring_{};
    bool ring_ready_ = false;
    std::size_t batch_limit_ = batch_size;
    std::vector<int> to_close_;      // handed over since the last submission
    std::deque<operation> in_ring_;  // of the submission being made; a deque keeps them in place
    std::unique_ptr<char[]> staging_;
};

bool batched::set_up_ring() {
    if (io_uring_queue_init(256, &ring_, 0) < 0) return false;
    // Opens, reads and closes came with Linux 5.6, and so did the probe.
    io_uring_probe* probe = io_uring_get_probe_ring(&ring_);
    const bool usable = probe != nullptr && io_uring_opcode_supported(probe, IORING_OP_OPENAT2) &&
                        io_uring_opcode_supported(probe, IORING_OP_READ) &&
                        io_uring_opcode_supported(probe, IORING_OP_CLOSE);
    if (probe != nullptr) io_uring_free_probe(probe);
    if (!usable) io_uring_queue_exit(&ring_);
    ring_ready_ = usable;
    return usable;
}

void batched::open_ahead() {
    if (ring_ready_ && ahead_.empty() && next_to_open_ < count_) run_batch();
    if (!ring_ready_) fill_window();
}

void batched::let_go(int fd) {
    if (ring_ready_ && closed_in_the_ring)
        to_close_.push_back(fd);
    else
        close(fd);
}

// First the closes not handed to the kernel yet, then the ring's own descriptor.
bool batched::give_up_own_descriptors() {
    if (!to_close_.empty()) {
        for (int fd : to_close_) close(fd);
        to_close_.clear();
        return true;
    }
    if (!ring_ready_) return false;
    give_up_ring();
    return true;
}

// No more ring calls after one has failed: the closes that never reached the kernel are made
// here. A descriptor a lost open made stays open until the run ends; a close that may have
// been made is not made again, since its number may be another file's by now.
void batched::give_up_ring() {
    for (int fd : to_close_) close(fd);
    to_close_.clear();
    io_uring_queue_exit(&ring_);
    ring_ready_ = false;
}

// One submission closes the members handed over and opens the next batch; then the status of
// each opened member is read, and one more submission reads the small ones.
void batched::run_batch() {
    queue_closes();
    const std::size_t in_batch = queue_opens();
    if (!submit_and_collect()) return;
    // After a descriptor ran out, batches hold no more than the members that were opened.
    std::size_t opened = 0;
    for (const pending& member : ahead_) opened += member.fd >= 0;
    if (opened < in_batch) batch_limit_ = std::max<std::size_t>(1, opened);
    queue_reads();
    if (!in_ring_.empty()) submit_and_collect();
}

batched::operation* batched::queued(io_uring_sqe* sqe, operation op) {
    in_ring_.push_back(op);
    io_uring_sqe_set_data(sqe, &in_ring_.back());
    return &in_ring_.back();
}

void batched::queue_closes() {
    for (const int fd : to_close_) {
        io_uring_sqe* sqe = io_uring_get_sqe(&ring_);
        if (sqe == nullptr) {
            close(fd);
            continue;
        }
        io_uring_prep_close(sqe, fd);
        queued(sqe, {operation::step::close, nullptr, fd});
    }
    to_close_.clear();
}

// The batch's members, added to `ahead_` (whose members stay in place as it grows, so that
// the kernel can be given the text of each name), and their opens; the count added.
std::size_t batched::queue_opens() {
    const std::size_t in_batch = std::min(batch_limit_, count_ - next_to_open_);
    for (std::size_t i = 0; i < in_batch; ++i) {
        ahead_.emplace_back();
        pending& member = ahead_.back();
        member.index = next_to_open_ + i;
        member.name = name_of_(member.index);
        io_uring_sqe* sqe = io_uring_get_sqe(&ring_);
        if (sqe == nullptr) {
            member.open_again = true;
            continue;
        }
        operation* op = queued(sqe, {operation::step::open, &member});
        op->how.flags = member_flags;
        op->how.resolve = RESOLVE_NO_SYMLINKS;
        io_uring_prep_openat2(sqe, folder_fd_, member.name.c_str(), &op->how);
    }
    next_to_open_ += in_batch;
    return in_batch;
}

// The status of each opened member, and the reads of the small ones that fit in the staging
// buffer; the others are read on their own as they are handed over.
void batched::queue_reads() {
    std::size_t used = 0;
    for (pending& member : ahead_) {
        if (member.fd < 0) continue;
        member.version = regular_file_version(member.fd);
        member.versioned = true;
        if (!reading_ || !is_small(member.version)) continue;
        const auto size = static_cast<std::size_t>(member.version.size);
        if (size > staging_size - used) continue;
        io_uring_sqe* sqe = io_uring_get_sqe(&ring_);
        if (sqe == nullptr) continue;
        char* const buffer = staging_.get() + used;
        io_uring_prep_read(sqe, member.fd, buffer, static_cast<unsigned>(size), 0);
        queued(sqe, {operation::step::read, &member, -1, buffer});
        used += (size + 63) & ~std::size_t{63};
    }
}

void batched::take_completion(operation& op, int result) {
    op.done = true;
    switch (op.what) {
    case operation::step::open: {
        pending& member = *op.member;
        if (result >= 0) {
            member.fd = result;
        } else {
            member.error = -result;
            // A descriptor missing, or a link on the way: opened again on its own.
            member.open_again =
                member.error == EMFILE || member.error == ENFILE || member.error == ELOOP;
        }
        break;
    }
    case operation::step::read:
        // Short or failed: read again on its own as it is handed over, which reads it whole
        // or tells the error.
        if (result == op.member->version.size) op.member->bytes = op.buffer;
        break;
    case operation::step::close:
        break;
    }
}

// Submits what is queued and takes the completions. Where a ring call fails, cuts the
// submission short or shows no progress for a long while (a kernel that lost the work), what
// was not seen done is left to the one-at-a-time way: opens and reads are made again as the
// members are handed over, closes that never reached the kernel are made by `give_up_ring`;
// false then.
bool batched::submit_and_collect() {
    const std::size_t queued_count = in_ring_.size();
    int submitted;
    do {
        submitted = io_uring_submit(&ring_);
    } while (submitted == -EINTR);
    bool failed = submitted < 0 || static_cast<std::size_t>(submitted) < queued_count;
    const std::size_t taken = submitted < 0 ? 0 : static_cast<std::size_t>(submitted);
    std::size_t done = 0;
    for (;;) {
        io_uring_cqe* cqe = nullptr;
        while (io_uring_peek_cqe(&ring_, &cqe) == 0 && cqe != nullptr) {
            auto* op = static_cast<operation*>(io_uring_cqe_get_data(cqe));
            if (!op->done) {
                take_completion(*op, cqe->res);
                ++done;
            }
            io_uring_cqe_seen(&ring_, cqe);
        }
        if (failed || done >= taken) break;
        // Something has to come from the disk: the console is brought up to date first.
        send_console();
        __kernel_timespec patience{ring_patience_seconds, 0};
        const int waited = io_uring_wait_cqe_timeout(&ring_, &cqe, &patience);
        if (waited == -EINTR) continue;
        if (waited < 0) failed = true;
    }
    if (failed) {
        for (std::size_t i = 0; i < queued_count; ++i) {
            operation& op = in_ring_[i];
            if (op.done) continue;
            if (op.what == operation::step::open)
                op.member->open_again = true;
            else if (op.what == operation::step::read)
                op.member->bytes = nullptr;
            else if (i >= taken)
                to_close_.push_back(op.fd);
        }
        give_up_ring();
    }
    in_ring_.clear();
    return !failed;
}

}  // namespace

std::unique_ptr<member_reader> batched_reader(const folder& members, std::size_t count,
                                              const member_names& name_of) {
    auto reader = std::make_unique<batched>(members, count, name_of);
    if (!reader->set_up_ring()) return nullptr;
    return reader;
}

}  // namespace vek
