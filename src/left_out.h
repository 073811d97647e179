// The files of the member folder that the listing leaves out (a file added and forgotten in
// the listing), and the links that no listed name names or goes through: found by a walk of
// the folder on a thread of its own while the data pass copies, so that the walk costs the run
// next to no time, and told in one line before the success line.
#ifndef VEK_LEFT_OUT_H
#define VEK_LEFT_OUT_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "file_access.h"
#include "listing_file.h"
#include "plan.h"

namespace vek {

// Lists the files below a folder (see `for_each_file_below`) on a thread of its own, while the
// run goes on with its own work; `each` is called on that thread, and the walk is over once
// `wait` returns. The signals that end a run reach the run's own thread only. Where no thread
// can be started, or the process has few descriptors to spare, the walk is made by `wait`
// itself. `wait` tells how far it got: `whole`; `cut_short` where it did not reach every
// folder; `given_up` where memory ran out on the way (that gives the walk up, not the run),
// and `each` may have been called for some of the files only. The walk never holds the run:
// `wait` waits for it at most a tenth of the time it has had already, or 30 ms where that is
// more (cores that other work keeps busy may have given it little time), and then stops it,
// `left`: the walk ends at its next entry, and `wait` returns once it has.
enum class walk_result { whole, cut_short, given_up, left };
class folder_walk {
public:
    folder_walk(const folder& in, entry_found each);
    ~folder_walk();
    folder_walk(const folder_walk&) = delete;
    folder_walk& operator=(const folder_walk&) = delete;
    walk_result wait();
    // Stops a walk not over at its next entry, and joins its thread (as the run ends).
    void stop();

private:
    walk_result walk();

    const folder& in_;  // the caller's, which outlives the walk
    entry_found each_;
    std::thread thread_;
    std::mutex lock_;
    std::condition_variable ended_;
    bool walked_ = false;  // the walk on the thread is over
    walk_result result_ = walk_result::whole;
    std::atomic<bool> stop_{false};
    std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
    bool waited_ = false;
};

// What the walk found the listing leaves out, in name order, with the listing's own separator,
// so that the names can be pasted into it; and how far it got. Where it did not get to its end
// in time, or memory ran out on its way, it names nothing rather than a part.
struct left_out_files {
    std::vector<std::string> files, links;
    walk_result walked = walk_result::whole;
    // The first folder the walk could not walk (its path below the member folder, with the
    // listing's separator) and why, and how many more there were.
    std::string unwalked, unwalked_why;
    std::size_t more_unwalked = 0;
};

// The walk of the member folder `members` for what the listing leaves out. The listed names
// are compared by digest, so that a listing of many names takes little memory for them.
class files_left_out {
public:
    files_left_out(const listing_file& listing, const member_index& index, const folder& members);
    files_left_out(const files_left_out&) = delete;
    files_left_out& operator=(const files_left_out&) = delete;
    left_out_files wait();

private:
    void note_the_ways();

    const listing_file& listing_;
    const member_index& index_;
    std::vector<std::uint64_t> listed_;   // the listed names' digests, each form's, sorted
    std::vector<std::uint64_t> on_ways_;  // those of the folders on their ways, once a link shows
    left_out_files found_;
    std::unique_ptr<folder_walk> walk_;
};

// The one line that names the files and links of the member folder that the listing leaves
// out, where there are any, and whether the folder was walked to its end.
void tell_left_out(const listing_file& listing, const left_out_files& left_out);

// A failed run's problems, told with what the walk found. A member no file has the name of,
// where a file the listing leaves out is named a typing slip from it (`one_slip_apart`), is
// told with that file, the first such in name order: `; perhaps it is "pack/sub/two.dat",
// which is there but not in the listing`. Returns the line that names the files and links the
// listing leaves out, to go after the error lines (empty where there are none): as a run that
// packs names them, but for the archive, which was not made, and for the files that a line
// points to already (such a slip, or a listed name in other letter case), which make it name
// the "other" files.
std::string name_slips(problem_list& problems, const listing_file& listing,
                       const member_index& index, left_out_files found);

}  // namespace vek

#endif
