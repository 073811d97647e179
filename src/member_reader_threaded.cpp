// Opening and reading the members on worker threads: each worker takes the next member not
// taken yet, opens it, learns its status and reads it whole where it is small, into a buffer
// of its own; the run's thread takes the members in listing order as they are ready, so that
// the bytes, the order of every line and the first failing member are those of one thread.
// The members taken ahead are bounded in count (and so in descriptors) and in bytes. A worker
// that ends early (memory ran out on it) gives its member back; once none is left, the run's
// thread opens and reads the rest itself. While the member it waits for is not ready, the run's
// thread takes members no worker has taken yet itself, so that its waiting goes into the work
// the workers are behind on.
#include "member_reader_threaded.h"

#include "console_output.h"
#include "file_access_shared.h"
#include "memory_shortage.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

namespace vek {

namespace {

// Enough to keep the run's thread busy while the members are in the page cache; more only
// contend for the process's table of descriptors, which every open and close takes.
constexpr std::size_t most_workers = 6;
// Where members come from the disk, which takes more reads at once: workers are added up to
// this many once a read had to wait for it (more did no better; the README has the figures).
constexpr std::size_t most_workers_from_disk = 12;
// Members taken ahead of the one handed over, each in a slot of its own: each holds a
// descriptor.
constexpr std::size_t slot_count = 64;
// A slot keeps a buffer of up to this size from member to member; a larger member's buffer
// is made for it, counted against `byte_budget`, and goes once it is handed over.
constexpr std::int64_t kept_buffer = 16 << 10;
// Bytes of larger members held ahead of the one handed over; past it, a member is read as it
// is handed over, so that memory stays flat whatever the members' sizes.
constexpr std::int64_t byte_budget = 4 << 20;
// Tries at looking again before the run's thread sleeps while it waits for a member: the
// member is often ready a moment later, and sleeping and waking cost more than that.
constexpr int looks_before_sleep = 200;
// Tries at looking again before a worker sleeps while it waits for a free slot, where the
// workers and the run's thread all have cores of their own with one to spare: waking sleeping
// workers costs the run's thread more than their looking costs anyone; with fewer cores the
// looking takes the run's own.
constexpr int looks_for_room = 2000;

// Where a thread waits for a condition that another thread makes true: it looks `looks` times,
// then calls `before_sleep` and sleeps until woken. The other thread makes the condition true
// (an atomic store) and then calls `wake`, which costs nothing while nobody sleeps.
class waiting_room {
public:
    template <typename Condition, typename Step = void (*)()>
    void wait_until(
        Condition condition, int looks = 0, Step before_sleep = [] {}) {
        for (int look = 0; look < looks; ++look) {
            if (condition()) return;
            std::this_thread::yield();
        }
        if (condition()) return;
        before_sleep();
        std::unique_lock<std::mutex> held(lock_);
        ++sleepers_;
        while (!condition()) woken_.wait(held);
        --sleepers_;
    }

    void wake() {
        if (sleepers_.load() == 0) return;
        { const std::lock_guard<std::mutex> held(lock_); }
        woken_.notify_all();
    }

private:
    std::mutex lock_;
    std::condition_variable woken_;
    std::atomic<int> sleepers_{0};
};

class threaded final : public member_reader {
public:
    threaded(const folder& members, std::size_t count, member_names name_of)
        : members_(members), count_(count), name_of_(std::move(name_of)) {}
    ~threaded() override;
    threaded(const threaded&) = delete;
    threaded& operator=(const threaded&) = delete;

    // Starts up to `workers` threads; false where none starts.
    bool start(std::size_t workers);
    // Ends the workers and joins them (as the reader goes, or the run ends).
    void stop();

    bool next(opened_member& member) override;
    void reopen_as(opened_member& member, const std::string& name) override;
    void stop_reading() override { reading_ = false; }

private:
    // A member taken, and what was found of it. Member i goes to slot i % slot_count; its
    // worker fills it while `ready` is false, the run's thread reads it once it is true.
    struct slot {
        std::string name;  // below the member folder
        member_file file;
        file_version version;
        std::unique_ptr<char[]> buffer;  // a small member's bytes go here, where read
        std::int64_t buffer_size = 0;
        bool read = false;  // its bytes are in `buffer`
        bool read_failed = false;
        bool counted = false;  // its buffer counts against the budget
        // The worker that took it ran out of memory on the way (perhaps before it had its
        // name): the run's thread opens it.
        bool given_back = false;
        std::atomic<bool> ready{false};
        // The descriptor of the member handed over from the slot before, closed by the worker
        // that takes the slot next, so that the run's thread spends no time on closes (or by
        // the run's thread where descriptors run short).
        std::atomic<int> stale_fd{-1};
    };

    void work();
    bool make_ready(slot& member, std::size_t index);
    bool help();
    void open_into(slot& member, const std::string& name);
    void prepare(slot& member, std::size_t index);
    bool read_into(slot& member, bool within_budget);
    void hand_over(slot& taken, opened_member& member);
    void let_go(slot& member);
    static void close_stale(slot& member);
    void give_back_descriptors();
    void free_slot(slot& member);

    const folder& members_;  // the caller's, which outlives the reader
    const std::size_t count_;
    const member_names name_of_;

    slot slots_[slot_count];
    std::atomic<std::size_t> next_to_take_{0};
    std::atomic<std::size_t> handed_{0};  // members handed over (or being handed over)
    std::atomic<std::size_t> window_{slot_count};
    std::atomic<std::size_t> working_{0};  // workers that have not ended
    std::atomic<std::int64_t> held_bytes_{0};
    std::atomic<bool> stopping_{false};
    std::atomic<bool> reading_{true};
    std::atomic<bool> from_disk_{false};  // a read had to wait for the disk
    std::atomic<int> room_looks_{0};      // how often a worker looks for a slot before it sleeps
    bool grown_ = false;                  // workers were added for the disk
    waiting_room room_;                   // workers wait for the slot of the member they took
    waiting_room ready_;                  // the run's thread waits for the member to hand over

    std::vector<std::thread> workers_;
    slot* shown_ = nullptr;  // the slot of the member handed over last
    slot own_;               // a member the run's thread opened on its own
};

bool threaded::start(std::size_t workers) {
    if (workers_.empty()) {
        make_room_for_descriptors(members_, slot_count + most_workers_from_disk);
        workers_.reserve(most_workers_from_disk);
    }
    for (std::size_t i = 0; i < workers; ++i) {
        std::thread worker;
        ++working_;
        try {
            // A thread, its stack or its own memory that can't be had leaves its work to the
            // threads started, or to the run's thread.
            const shortage_throws throwing;
            start_on_own_thread(worker, [this] { work(); });
        } catch (const std::system_error&) {
            --working_;
            break;
        } catch (const std::bad_alloc&) {
            --working_;
            break;
        }
        workers_.push_back(std::move(worker));
    }
    room_looks_ = usable_cores() > workers_.size() + 1 ? looks_for_room : 0;
    return !workers_.empty();
}

// The reader whose workers a run that ends through `std::exit` (a console that can't be
// written) ends and joins first, so that every thread the run starts is joined. Set and
// cleared on the run's thread, which also makes that exit.
threaded* reader_under_way = nullptr;

void join_the_workers_under_way() {
    if (reader_under_way != nullptr) reader_under_way->stop();
}

void threaded::stop() {
    stopping_ = true;
    room_.wake();
    for (std::thread& worker : workers_) {
        if (worker.joinable()) worker.join();
    }
}

threaded::~threaded() {
    if (reader_under_way == this) reader_under_way = nullptr;
    stop();
    for (slot& member : slots_) {
        let_go(member);
        close_stale(member);
    }
    let_go(own_);
}

void threaded::close_stale(slot& member) {
    const int fd = member.stale_fd.exchange(-1);
    if (fd >= 0) close_file(fd);
}

void threaded::let_go(slot& member) {
    if (member.file.fd >= 0) close_file(member.file.fd);
    member.file.fd = -1;
    if (member.counted) {
        held_bytes_ -= member.buffer_size;
        member.buffer.reset();
        member.buffer_size = 0;
        member.counted = false;
    }
}

// Reads the member whole into its slot's buffer; a buffer larger than a slot keeps is made
// only `within_budget` (false: left to be read as it is handed over).
bool threaded::read_into(slot& member, bool within_budget) {
    const std::int64_t size = member.version.size;
    if (size > member.buffer_size) {
        if (size > kept_buffer) {
            if (!within_budget) return false;
            held_bytes_ += size;
            member.counted = true;
        }
        member.buffer.reset(new char[static_cast<std::size_t>(size)]);
        member.buffer_size = size;
    }
    bool from_disk = false;
    member.read_failed = !read_member(member.file.fd, member.buffer.get(), size, from_disk);
    member.read = true;
    if (from_disk && !from_disk_.load()) from_disk_ = true;
    return true;
}

// Opens the member `name` into `member` and learns its status; its bytes are not read yet.
void threaded::open_into(slot& member, const std::string& name) {
    member.name = name;
    member.file = open_member_file(members_, name);
    member.read = member.read_failed = false;
    if (member.file.fd >= 0) member.version = regular_file_version(member.file.fd);
}

// Opens the member, learns its status and, where it is small and members are read, reads it
// whole.
void threaded::prepare(slot& member, std::size_t index) {
    close_stale(member);
    open_into(member, name_of_(index));
    if (member.file.fd < 0 || !reading_ || !is_small(member.version)) return;
    read_into(member, member.version.size <= kept_buffer ||
                          held_bytes_.load() + member.version.size <= byte_budget);
}

void threaded::work() {
    for (;;) {
        // The next member not taken, once its slot is free: once the member before in it is
        // handed over and let go. A worker that finds no slot free waits until half of them
        // are (see `next`), so that the workers are woken once every few members, not for
        // each.
        std::size_t index = next_to_take_.load();
        if (index < count_ && index >= handed_.load() + window_.load()) {
            room_.wait_until(
                [&] {
                    index = next_to_take_.load();
                    const std::size_t window = window_.load();
                    return stopping_ || index >= count_ ||
                           index + window / 2 < handed_.load() + window;
                },
                room_looks_.load());
        }
        if (stopping_ || index >= count_) break;
        if (!next_to_take_.compare_exchange_weak(index, index + 1)) continue;
        // Where memory ran out on this thread, the worker ends.
        const bool made = make_ready(slots_[index % slot_count], index);
        if (index == handed_.load()) ready_.wake();
        if (!made) break;
    }
    --working_;
    ready_.wake();
}

// Prepares member `index`, taken into `member`, and makes it ready. Where memory runs out on
// the way, the member goes back, to be opened again (and then to fail, or not) on the run's
// thread as it is handed over, and false is returned.
bool threaded::make_ready(slot& member, std::size_t index) {
    bool made = true;
    try {
        prepare(member, index);
    } catch (const std::bad_alloc&) {
        let_go(member);
        member.given_back = true;
        made = false;
    }
    member.ready = true;
    return made;
}

// Takes the next member no worker has taken, where its slot is free, and makes it ready as a
// worker would. False where there is none to take.
bool threaded::help() {
    std::size_t index = next_to_take_.load();
    if (index >= count_ || index >= handed_.load() + window_.load()) return false;
    if (!next_to_take_.compare_exchange_strong(index, index + 1)) return true;  // taken: look again
    const shortage_throws throwing;
    make_ready(slots_[index % slot_count], index);
    return true;
}

// Where no descriptor is free for the member handed over: from now on one member is taken
// ahead at a time, and those opened ahead are closed, to be opened again as they come.
void threaded::give_back_descriptors() {
    window_ = 1;
    for (slot& member : slots_) close_stale(member);
    const std::size_t handed = handed_.load();
    for (std::size_t i = handed + 1; i < handed + slot_count && i < count_; ++i) {
        slot& member = slots_[i % slot_count];
        if (!member.ready || member.file.fd < 0) continue;
        let_go(member);
        member.file = member_file{};
        member.file.no_descriptor = true;
        member.read = false;
    }
}

bool threaded::next(opened_member& member) {
    if (!grown_ && from_disk_.load()) {
        grown_ = true;
        start(most_workers_from_disk - std::min(most_workers_from_disk, workers_.size()));
    }
    if (shown_ != nullptr) {
        // The member handed over before is let go, and its slot freed for a later member.
        if (shown_ == &own_)
            let_go(own_);
        else
            free_slot(*shown_);
        shown_ = nullptr;
    }
    const std::size_t index = handed_.load();
    if (index >= count_) return false;
    slot& taken = slots_[index % slot_count];
    const auto done = [&] { return taken.ready.load() || working_.load() == 0; };
    if (!done()) {
        // Every worker waiting for a slot goes on; where the member takes longer than a moment
        // (it comes from the disk), the console is brought up to date before the wait.
        room_.wake();
        while (!done() && help()) {}
        if (!done()) ready_.wait_until(done, looks_before_sleep, [] { send_console(); });
    }
    if (!taken.ready || taken.given_back) {
        // No worker is left (each one is done with the member it took before it ends), or the
        // one that took it gave it back: the run's thread takes the member itself.
        if (!taken.ready) next_to_take_ = index + 1;
        close_stale(taken);
        taken.name = name_of_(index);
        taken.file = member_file{};
        taken.file.no_descriptor = true;
        taken.given_back = false;
    }
    if (taken.file.no_descriptor) {
        // Opened here, now that the member before it is closed; where still no descriptor is
        // free, the members opened ahead are closed to make room.
        open_into(taken, taken.name);
        if (taken.file.no_descriptor) {
            give_back_descriptors();
            open_into(taken, taken.name);
        }
    }
    hand_over(taken, member);
    return true;
}

// Makes `taken` the member handed over, reading it where it is small and was not read ahead.
void threaded::hand_over(slot& taken, opened_member& member) {
    member = opened_member{};
    member.name = std::move(taken.name);  // the slot takes a new name with its next member
    member.fd = taken.file.fd;
    member.why = taken.file.why;
    member.not_found = taken.file.not_found;
    shown_ = &taken;
    if (member.fd < 0) return;
    member.version = taken.version;
    if (!reading_ || !is_small(member.version)) return;
    if (!taken.read) read_into(taken, true);
    member.bytes = taken.read_failed ? nullptr : taken.buffer.get();
    member.read_failed = taken.read_failed;
}

void threaded::reopen_as(opened_member& member, const std::string& name) {
    if (shown_ == &own_) let_go(own_);
    open_into(own_, name);
    slot* const listed = shown_;
    hand_over(own_, member);
    if (listed != nullptr && listed != &own_) free_slot(*listed);
}

// Lets the member handed over from `member` go and frees its slot for a later member; the
// workers waiting for a slot are woken once half of the slots are free.
void threaded::free_slot(slot& member) {
    const int fd = member.file.fd;
    member.file.fd = -1;
    let_go(member);
    member.stale_fd = fd;
    if (window_.load() < slot_count) close_stale(member);  // descriptors are short
    member.ready = false;
    const std::size_t handed = ++handed_;
    const std::size_t half = window_.load() / 2;
    if (half == 0 || handed % half == 0) room_.wake();
}

}  // namespace

std::size_t workers_for(std::size_t count, std::size_t cores) {
    // The run's own thread takes a core (it writes the archive, and takes members itself
    // while the workers are behind); on one core, batches do better.
    if (cores < 2 || count < 2) return 0;
    return std::min({cores - 1, most_workers, count});
}

std::unique_ptr<member_reader> threaded_reader(const folder& members, std::size_t count,
                                               member_names name_of, std::size_t workers) {
    auto reader = std::make_unique<threaded>(members, count, std::move(name_of));
    if (!reader->start(workers)) return nullptr;
    static const bool joined_at_exit = std::atexit(join_the_workers_under_way) == 0;
    (void)joined_at_exit;
    reader_under_way = reader.get();
    return reader;
}

}  // namespace vek
