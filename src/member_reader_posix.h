// What the POSIX readers share: the open of a member, and the reader that takes members one
// at a time, which the ring's reader builds on (it goes on as that reader once the ring
// fails). Not part of the seam.
#ifndef VEK_MEMBER_READER_POSIX_H
#define VEK_MEMBER_READER_POSIX_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "member_reader.h"

#include <fcntl.h>

#include "posix_calls.h"

namespace vek {

// A FIFO is refused, not waited for, and a terminal never becomes the run's own.
constexpr int member_flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;

// Opens the member `name` below the folder `folder_fd` (-1: `folder_error` is the error).
// Where no link is on its way, in one call (openat2, RESOLVE_NO_SYMLINKS); with `cache_first`
// first only where the system can find it without waiting (the whole path in its cache), and
// the console written before the open that waits. Where a link is on the way, or the system
// has no openat2, one name at a time, following only the links that this user or root made.
// -1 with the error in `error` on failure. Safe on several threads at once.
int open_member(int folder_fd, int folder_error, const std::string& name, bool cache_first,
                int& error);

// The reader that opens members a few ahead of the one handed over and reads each small one
// as it is handed over: first only what the cache holds; once a read misses, the console is
// written, read-ahead hints are given from then on, and the read waits.
class one_at_a_time_reader : public member_reader {
public:
    one_at_a_time_reader(const folder& members, std::size_t count, member_names name_of);
    ~one_at_a_time_reader() override;
    one_at_a_time_reader(const one_at_a_time_reader&) = delete;
    one_at_a_time_reader& operator=(const one_at_a_time_reader&) = delete;

    bool next(opened_member& member) override;
    void reopen_as(opened_member& member, const std::string& name) override;
    void stop_reading() override { reading_ = false; }

protected:
    // A member opened (or tried) ahead of the one handed over.
    struct pending {
        std::size_t index = 0;
        std::string name;  // below the folder
        int fd = -1;
        int error = 0;
        bool open_again = false;  // no descriptor was free, or its open was never made
        file_version version;
        bool versioned = false;
        const char* bytes = nullptr;  // its bytes, where they were read
        bool read_failed = false;
    };

    // Opens members ahead of the one to be handed over, where fewer are open than the window.
    virtual void open_ahead() { fill_window(); }
    // Gives up the descriptor of the member handed over before.
    virtual void let_go(int fd);
    // Where no descriptor is free for the member to hand over: gives up what the way of
    // reading holds beyond the members (the ring's reader: its ring). False where it held
    // nothing.
    virtual bool give_up_own_descriptors() { return false; }

    void fill_window();
    int open_one(const std::string& name, int& error);
    void read_one(pending& member);

    int folder_fd_;
    int folder_error_;
    std::size_t count_;
    member_names name_of_;
    std::size_t next_to_open_ = 0;
    bool reading_ = true;
    std::deque<pending> ahead_;  // opened (or tried), not handed over yet, in order

private:
    void open_again(pending& taken);

    int handed_fd_ = -1;       // the member handed over last
    bool handed_own_ = false;  // opened by `reopen_as`, so closed at once
    std::size_t window_;
    bool hints_ = false;                    // a read found a member not in the cache
    std::unique_ptr<char[]> small_member_;  // where a small member is read to
};

// The reader of batches through io_uring, where the build has liburing and the kernel lets a
// ring be set up with what it needs; null otherwise.
std::unique_ptr<member_reader> batched_reader(const folder& members, std::size_t count,
                                              const member_names& name_of);

}  // namespace vek

#endif
