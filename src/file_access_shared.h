// What the platform sides of the file layer share: the logic written once in file_access.cpp,
// and the primitives each side (file_access_posix.cpp, file_access_win32.cpp) defines for it
// with the system's own calls, which the units above the file layer use too. Not part of the
// seam.
#ifndef VEK_FILE_ACCESS_SHARED_H
#define VEK_FILE_ACCESS_SHARED_H

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "file_access.h"

namespace vek {

// Written once (file_access.cpp).

// Copies `size` bytes of `member` from its offset `from` in pieces through memory, handing each
// piece to `put`, and telling `progress` (where given) after each piece how much of `total` is
// copied.
copy_result copy_in_pieces(int member, std::int64_t from, std::int64_t size,
                           const std::function<bool(const char* bytes, std::size_t count)>& put,
                           copy_progress progress, std::int64_t total);

// Each side's primitives.

// Starts `work` on the new thread `thread`, at the run's own priority (a thread of low priority
// may get next to no time where other work keeps the cores busy, and a process does not end
// before each of its threads has had the time to), and with the signals that end a run blocked
// there (POSIX), so that their handler runs on the run's own thread. Throws std::system_error
// where no thread can be started.
void start_on_own_thread(std::thread& thread, std::function<void()> work);

// Whether the process has descriptors to spare, far more than the member reader holds at
// once, so that a thread of its own that holds one now and then never takes one the run
// needs: POSIX, at least 256 free below the limit; Windows, whose folder walks take handles,
// always.
bool descriptors_to_spare();

// Whether the process has address space to spare for threads of its own: each takes a stack
// and, for its allocations, a reservation of the C library's, tens of MiB in all. Where a limit
// (ulimit -v) leaves less than 2 GiB above what the process has mapped, the run works on its
// own thread, so that what a limit lets it do does not depend on which thread asked for
// memory first: below some limit a run says it has not enough memory, above it every run
// packs. Windows: always.
bool address_space_to_spare();

// A name as this system compares names: itself on POSIX; in upper case on Windows, kept in
// `storage`.
std::string_view folded_name(std::string_view name, std::string& storage);

// Reads up to `count` bytes at the file's position; the count read, 0 at its end, -1 when the
// read fails.
std::int64_t read_some(int fd, char* buffer, std::int64_t count);

// Reads up to `count` bytes at `offset`, leaving the file's position alone where the system
// can; the count read, 0 at its end, -1 when the read fails.
std::int64_t read_at(int fd, char* buffer, std::int64_t count, std::int64_t offset);

// Copies a member of `copied_alone_from` bytes or more, as `copy_to_archive` describes.
copy_result copy_large_member(int member, std::int64_t size, std::FILE* archive, std::int64_t at,
                              bool for_disk, copy_progress progress);

}  // namespace vek

#endif
