// Opening the members on Windows: a few ahead of the one handed over; the caller copies each
// (see member_reader.h).
#include "member_reader.h"

#include "console_output.h"

#include <deque>

#include <windows.h>

namespace vek {

namespace {

// Members opened ahead of the one handed over.
constexpr std::size_t window_size = 16;

}  // namespace

struct member_reader::state {
    struct entry {
        std::string name;
        int fd = -1;
        std::string why;
        bool not_found = false;
    };
    folder members;
    std::size_t count;
    std::function<std::string(std::size_t)> name_of;
    std::size_t next_to_open = 0;
    std::size_t window = window_size;
    std::deque<entry> ahead;
    int handed_fd = -1;

    state(const folder& in, std::size_t members_count,
          std::function<std::string(std::size_t)> names)
        : members(in), count(members_count), name_of(std::move(names)) {}

    entry open_one(const std::string& name) {
        entry member;
        member.name = name;
        member.fd = open_for_reading(members, name);
        if (member.fd < 0) {
            const DWORD error = GetLastError();
            member.not_found = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
            member.why = last_error_text();
        }
        return member;
    }

    // Makes `taken` the member handed over.
    void hand_over(entry taken, opened_member& member) {
        member = opened_member{};
        member.name = std::move(taken.name);
        member.fd = taken.fd < 0 ? -1 : taken.fd;
        member.why = std::move(taken.why);
        member.not_found = taken.not_found;
        if (member.fd >= 0) member.version = regular_file_version(member.fd);
        handed_fd = member.fd;
    }

    // Opens the members after the one handed over up to the window; where no descriptor is
    // free the window shrinks to the members already open.
    void fill_window() {
        while (next_to_open < count && ahead.size() <= window) {
            entry member = open_one(name_of(next_to_open));
            if (member.fd == no_descriptor_free && !ahead.empty()) {
                window = ahead.size() - 1;
                return;
            }
            ahead.push_back(std::move(member));
            ++next_to_open;
        }
    }
};

member_reader::member_reader(const folder& members, std::size_t count,
                             std::function<std::string(std::size_t)> name_of)
    : state_(new state(members, count, std::move(name_of))) {}

member_reader::~member_reader() {
    if (state_->handed_fd >= 0) close_file(state_->handed_fd);
    for (const state::entry& member : state_->ahead) {
        if (member.fd >= 0) close_file(member.fd);
    }
}

void member_reader::stop_reading() {}

bool member_reader::next(opened_member& member) {
    state& s = *state_;
    if (s.handed_fd >= 0) close_file(s.handed_fd);
    s.handed_fd = -1;
    s.fill_window();
    if (s.ahead.empty()) return false;
    s.hand_over(std::move(s.ahead.front()), member);
    s.ahead.pop_front();
    return true;
}

void member_reader::reopen_as(opened_member& member, const std::string& name) {
    state_->hand_over(state_->open_one(name), member);
}

}  // namespace vek
