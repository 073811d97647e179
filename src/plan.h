// The plan of an archive: names and sizes in, where everything goes and what can't be packed
// out. The index takes the listing's lines to member names and the tables' size, with every
// line that can't name a member as a problem; the tally places the members' sizes after the
// tables and tells the members that are too large or pass the format's 2 GiB limit, once,
// with what all of them would make. No file system is touched here.
#ifndef VEK_PLAN_H
#define VEK_PLAN_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "archive_layout.h"
#include "problems.h"
#include "run_error.h"

namespace vek {

// The listing's text as the index reads it, and the names its lines are told with.
struct listing_text {
    std::string_view lines;      // after the UTF-8 mark, where it has one
    bool utf8 = false;           // it had the mark: its names are UTF-8 (Windows)
    bool shown_in_utf8 = false;  // names are shown in their UTF-8 form, as typed
    std::string path;            // the listing as shown
    std::string member_folder;   // the member folder as shown
};

// The member names, in listing order (views of the listing's bytes, which stay in memory for
// the run), where the tables end, and the problems of the lines.
struct member_index {
    std::vector<std::string_view> names;
    std::vector<bool> sound;  // the name can be looked for below the member folder
    problem_list problems;
    std::int64_t name_table_end = header_size;
    std::int64_t offset_table_end = header_size;
    // Names that start with "./" or ".\\" (a listing made by `find .`), which the archive
    // keeps as listed: how many, and the line and the first two bytes of the first.
    std::size_t from_here = 0;
    std::size_t first_from_here_line = 0;
    std::string from_here_mark;
};

// The sentence that tells, once, that names start with "./" and are kept so; empty where none
// do.
std::string from_here_line(const member_index& index, const std::string& listing_path);

// Index pass: each listing line becomes a member name. The tables (the name table, then one
// offset a member) must end within the 32-bit limit as they grow, and a listing of more lines
// than could ever fit is refused before its names are taken. Every line that can't name a
// member (too long, blank, a Ctrl-Z at the end, a CR inside it, a name that leads outside the
// member folder, ends a part in a space or a dot, or names a device) is kept as a problem.
step_result<member_index> index_names(const listing_text& listing);

// How a member of a known size fits where it would start.
enum class member_check { fits, problem, past_the_limit };

// Whether a regular file of `size` bytes fits the archive at `data_offset`: `problem` where it
// is 2 GiB or more, `past_the_limit` where it would end the archive past the format's limit;
// `told` then holds the line that says so of `path`.
member_check check_size(std::int64_t data_offset, std::int64_t size, const std::string& path,
                        std::string& told);

// The members of a failed run as they are looked at, in listing order: where those that fit
// end, the problems told, where every member of a known size would end the archive (those too
// large for it too), and whether the members have passed the format's limit.
struct member_tally {
    std::int64_t position = 0;
    problem_list problems;
    std::int64_t end = 0;
    bool passed = false;
    std::size_t told = 0;  // in `problems`: the line of what all the members would make
};

// The tally of members from `start` on (the end of the tables, or where the members copied so
// far end).
member_tally tally_from(std::int64_t start);

// Adds a member checked as `check` (the first of its listing entry `problem.at`), of `size`
// bytes where that is known (-1 where it can't be opened), with the problem it has. A member
// that fits moves `position` on; once the members pass the format's limit, one line tells what
// all of them would make, and later members are not told for that again.
void tally_member(member_tally& tally, member_check check, std::int64_t size, run_problem problem);

// The lines a failed run tells of its members, in listing order (see `problem_lines`).
std::vector<std::string> tally_lines(member_tally tally);

}  // namespace vek

#endif
