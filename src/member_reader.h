// Opening the members of a run in listing order and reading the small ones ahead.
//
// On Linux, where the kernel offers io_uring (and the build has liburing), members go in
// batches: one submission opens a batch, each opened member's status is read with fstat, one
// submission reads the batch's small members into a staging buffer, and the closes of a
// batch go with the next batch's opens, so that a member costs about one system call.
// Elsewhere (io_uring not set up: an old kernel, kernel.io_uring_disabled, a container's
// filter; or after any ring call failed) members are opened a few ahead and read one at a
// time, with read-ahead hints only once a read finds a member not in the cache. Before
// anything that has to wait for the disk, the collected console text is written.
//
// On Windows members are opened a few ahead and the caller copies them.
#ifndef VEK_MEMBER_READER_H
#define VEK_MEMBER_READER_H

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "file_access.h"

namespace vek {

// A member as the reader hands it over.
struct opened_member {
    std::string name;        // the path below the folder it was opened (or tried) under
    int fd = -1;             // open until the next member is asked for; -1 where the open failed
    std::string why;         // where it failed: the system's reason
    bool not_found = false;  // where it failed because no file has the name
    file_version version;    // of the open member
    const char* bytes = nullptr;  // a small member's first `version.size` bytes, where read ahead
    bool read_failed = false;     // the member ended before `version.size` bytes, or a read failed
};

class member_reader {
public:
    // Reads `count` members below `members` in order; `name_of(i)` gives the path below the
    // folder that member i is opened under (asked for shortly before it is opened).
    member_reader(const folder& members, std::size_t count,
                  std::function<std::string(std::size_t)> name_of);
    ~member_reader();
    member_reader(const member_reader&) = delete;
    member_reader& operator=(const member_reader&) = delete;

    // The next member, or false after the last one. The previous member's descriptor and
    // bytes are given up.
    bool next(opened_member& member);

    // Opens the member just handed over under another name (a second form of its listed
    // name) after it was not found under the first.
    void reopen_as(opened_member& member, const std::string& name);

    // From now on members are only opened and looked at, not read (a run that has failed
    // goes on only to tell every problem).
    void stop_reading();

    struct state;

private:
    std::unique_ptr<state> state_;
};

}  // namespace vek

#endif
