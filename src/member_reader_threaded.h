// The reader whose worker threads open the members and read the small ones ahead
// (member_reader_threaded.cpp), and what each system gives it. Not part of the seam.
#ifndef VEK_MEMBER_READER_THREADED_H
#define VEK_MEMBER_READER_THREADED_H

#include <cstddef>
#include <memory>
#include <string>

#include "member_reader.h"

namespace vek {

// A member's open, as a worker made it.
struct member_file {
    int fd = -1;
    std::string why;             // where the open failed: the system's reason
    bool not_found = false;      // no file has the name
    bool no_descriptor = false;  // the process had no descriptor free: opened again later
};

// Each system's side.

// Opens the member `name` below `members` for reading, as that system's one-at-a-time reader
// does; safe on several threads at once, and never waits for the console.
member_file open_member_file(const folder& members, const std::string& name);

// Reads the first `size` bytes of the member open as `fd` into `buffer`; false where it ends
// before or a read fails. `from_disk` is set where the read had to wait for the disk (POSIX:
// the page cache did not hold them), left alone where the system does not tell.
bool read_member(int fd, char* buffer, std::int64_t size, bool& from_disk);

// The cores this run may use (the process's affinity where the system keeps one).
std::size_t usable_cores();

// Readies the process for `descriptors` more open at once, before any worker starts: POSIX
// grows its table of descriptors now, since growing it while threads share it makes the
// system wait for every thread to pass a quiet point, a wait of milliseconds each time.
void make_room_for_descriptors(const folder& members, std::size_t descriptors);

// Written once.

// The reader with `workers` threads (at least one), or null where no thread can be started.
std::unique_ptr<member_reader> threaded_reader(const folder& members, std::size_t count,
                                               member_names name_of, std::size_t workers);

// The number of worker threads for `count` members on `cores` cores; 0 where the run's own
// thread does better alone (one core, or a single member).
std::size_t workers_for(std::size_t count, std::size_t cores);

}  // namespace vek

#endif
