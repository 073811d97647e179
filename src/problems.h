// The problems a failed run tells, in listing order: those of the listing's lines, found in
// the index pass, and those of the members, found as they are looked at, whichever comes
// first in the listing. Members that can't be opened because a folder on their way is
// missing are told as that folder, once, where several of them are below it.
#ifndef VEK_PROBLEMS_H
#define VEK_PROBLEMS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vek {

// One problem: its text (a line that ends in a newline), the listing entry it belongs to
// (`at`: the entries before it, so a line that gives no entry comes before the next one's),
// and, for a member below a missing folder, that folder as shown, why it can't be opened, the
// digest by which any spelling of it is one folder ("d", "./d", "d//" alike; see `name_key`),
// and the folder of that name in other letter case, where there is one (as shown); for a member
// no file has the name of, that name below the member folder, so that a file named a typing
// slip from it can be pointed out.
struct run_problem {
    std::size_t at = 0;
    std::string text;
    std::string missing_folder;
    std::string folder_why;
    std::uint64_t folder_key = 0;
    std::string folder_in_other_case;
    std::string not_found = "";
};

using problem_list = std::vector<run_problem>;

// The line for a file (a member, or the listing) whose second name another user could have
// made, in a folder they may write, to bring in a file they may not read; it is refused.
std::string second_name_refused(const std::string& path);

// The lines to tell, in listing order (problems of one entry in the order they were added):
// each problem's text, except that the members below one missing folder, however it is spelled,
// where there are two or more, become one line that names the folder (as first spelled), why,
// the folder in other letter case where there is one, and how many of them it holds.
std::vector<std::string> problem_lines(problem_list problems);

// Whether `found` is a typing slip from `typed`: one letter (byte) changed, added or dropped,
// or two letters side by side the other way round. The same name is none. Folder separators
// count as letters, `/` and `\\` alike.
bool one_slip_apart(std::string_view typed, std::string_view found);

}  // namespace vek

#endif
