// Opening the members of a run in listing order and reading the small ones ahead, in one of
// three ways chosen once, as the run starts:
//
// - on worker threads (Linux, where the run may use three cores or more and has descriptors
//   to spare): a few threads open members, learn their status and read the small ones into
//   buffers of their own, ahead of the member handed over, and the run takes them in listing
//   order (member_reader_threaded.cpp, written for both systems; Windows does not choose it
//   yet, see member_reader_win32.cpp);
// - in batches through io_uring (Linux, where the kernel offers it and the build has
//   liburing): one submission opens a batch, one reads its small members, and the closes go
//   with the next batch's opens, so that a member costs about one system call
//   (member_reader_ring.cpp);
// - one at a time, a few opened ahead (member_reader_posix.cpp, member_reader_win32.cpp);
//   also where a ring call fails part way through a run, from that member on.
//
// Whatever the way, the members come in listing order and each one as the system had it when
// it was opened. Before anything that has to wait for the disk, the collected console text is
// written. On Windows the caller copies each member.
#ifndef VEK_MEMBER_READER_H
#define VEK_MEMBER_READER_H

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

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

// Small members, which every way of reading reads whole into memory ahead of their copy; not a
// file of more than one name, which is read only once it is seen that it may be packed (see
// `brought_in_by_another_name`).
inline bool is_small(const file_version& version) {
    return version.size > 0 && version.size < copied_alone_from && version.names == 1;
}

// The path below the member folder that member i is opened under; asked for shortly before
// it is opened, on any thread.
using member_names = std::function<std::string(std::size_t)>;

class member_reader {
public:
    virtual ~member_reader() = default;

    // The next member, or false after the last one. The previous member's descriptor and
    // bytes are given up.
    virtual bool next(opened_member& member) = 0;

    // Opens the member just handed over under another name (a second form of its listed
    // name) after it was not found under the first.
    virtual void reopen_as(opened_member& member, const std::string& name) = 0;

    // From now on members are only opened and looked at, not read (a run that has failed
    // goes on only to tell every problem).
    virtual void stop_reading() = 0;
};

// The reader of `count` members below `members`, in the way that suits this run.
std::unique_ptr<member_reader> open_member_reader(const folder& members, std::size_t count,
                                                  member_names name_of);

}  // namespace vek

#endif
