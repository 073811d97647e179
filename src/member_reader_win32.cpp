// Opening the members on Windows: a few ahead of the one handed over, and the caller copies
// each (see member_reader.h). The worker threads' reader builds here too, over this side's
// open and read of a member, but is not chosen: under Wine it was three times slower than one
// at a time (each wait between threads costs about a millisecond there; the README has the
// figures), and it has not been measured on Windows itself.
#include "member_reader.h"

#include "console_output.h"
#include "member_reader_threaded.h"
#include "windows_calls.h"

#include <deque>

#include <windows.h>

namespace vek {

namespace {

// Members opened ahead of the one handed over.
constexpr std::size_t window_size = 16;

// The reader that opens members a few ahead of the one handed over, on the run's thread.
class one_at_a_time final : public member_reader {
public:
    one_at_a_time(const folder& in, std::size_t count, member_names name_of)
        : members_(in), count_(count), name_of_(std::move(name_of)) {}
    ~one_at_a_time() override {
        if (handed_fd_ >= 0) close_file(handed_fd_);
        for (const member_file& member : ahead_) {
            if (member.fd >= 0) close_file(member.fd);
        }
    }
    one_at_a_time(const one_at_a_time&) = delete;
    one_at_a_time& operator=(const one_at_a_time&) = delete;

    bool next(opened_member& member) override {
        if (handed_fd_ >= 0) close_file(handed_fd_);
        handed_fd_ = -1;
        fill_window();
        if (ahead_.empty()) return false;
        hand_over(std::move(ahead_.front()), std::move(names_.front()), member);
        ahead_.pop_front();
        names_.pop_front();
        return true;
    }

    void reopen_as(opened_member& member, const std::string& name) override {
        hand_over(open_member_file(members_, name), name, member);
    }

    void stop_reading() override {}

private:
    // Makes `taken` the member handed over.
    void hand_over(member_file taken, std::string name, opened_member& member) {
        member = opened_member{};
        member.name = std::move(name);
        member.fd = taken.fd;
        member.why = std::move(taken.why);
        member.not_found = taken.not_found;
        if (member.fd >= 0) member.version = regular_file_version(member.fd);
        handed_fd_ = member.fd;
    }

    // Opens the members after the one handed over up to the window; where no descriptor is
    // free the window shrinks to the members already open.
    void fill_window() {
        while (next_to_open_ < count_ && ahead_.size() <= window_) {
            std::string name = name_of_(next_to_open_);
            member_file member = open_member_file(members_, name);
            if (member.no_descriptor && !ahead_.empty()) {
                window_ = ahead_.size() - 1;
                return;
            }
            ahead_.push_back(std::move(member));
            names_.push_back(std::move(name));
            ++next_to_open_;
        }
    }

    const folder& members_;  // the caller's, which outlives the reader
    std::size_t count_;
    member_names name_of_;
    std::size_t next_to_open_ = 0;
    std::size_t window_ = window_size;
    std::deque<member_file> ahead_;
    std::deque<std::string> names_;  // of the members in `ahead_`
    int handed_fd_ = -1;
};

}  // namespace

member_file open_member_file(const folder& members, const std::string& name) {
    member_file opened;
    const int fd = open_for_reading(members, name);
    if (fd >= 0) {
        opened.fd = fd;
        return opened;
    }
    opened.no_descriptor = fd == no_descriptor_free;
    const DWORD error = GetLastError();
    opened.not_found = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
    opened.why = last_error_text();
    return opened;
}

void make_room_for_descriptors(const folder&, std::size_t) {}  // the table grows as it needs

bool read_member(int fd, char* buffer, std::int64_t size, bool&) {
    return read_up_to(fd, buffer, size) == size;
}

std::size_t usable_cores() {
    DWORD_PTR process = 0, system = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process != 0) {
        std::size_t cores = 0;
        for (; process != 0; process &= process - 1) ++cores;
        return cores;
    }
    return 1;
}

std::unique_ptr<member_reader> open_member_reader(const folder& members, std::size_t count,
                                                  member_names name_of) {
    return std::make_unique<one_at_a_time>(members, count, std::move(name_of));
}

}  // namespace vek
