// The members as a pass goes through them, in listing order: the member folder, opened once,
// the reader that opens the members below it, each member's path as shown (on Windows tried
// under every form of its listed name until one is found), and what keeps a member from being
// packed. A failed run goes on through the members only to tell every problem of them.
#ifndef VEK_MEMBER_PASS_H
#define VEK_MEMBER_PASS_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "file_access.h"
#include "left_out.h"
#include "listing_file.h"
#include "member_reader.h"
#include "plan.h"
#include "problems.h"
#include "run_error.h"

namespace vek {

// The name below the member folder that the member listed as `name` is opened under first,
// in the first path form of its listed name: the member's path as shown without the folder;
// empty where the listed name does not convert.
std::string name_in_folder(const listing_file& listing, std::string_view name);

// The members of the listing whose names can be looked for, the member folder and the reader
// that opens them, and the member handed over last.
struct member_pass {
    const listing_file& listing;
    const member_index& index;
    folder members;
    // The listing entry of each member looked at; the listing holds fewer than 2^31 lines.
    std::vector<std::uint32_t> entries;
    std::unique_ptr<member_reader> reader;
    const std::string shown_folder;  // the member folder as paths below it are shown
    std::size_t next = 0;            // in `entries`
    std::size_t entry = 0;           // the listing entry of the member handed over last
    opened_member member;            // that member
    std::string path;                // and its path as shown

    member_pass(const listing_file& listed, const member_index& indexed);
};

// Hands over the next member, shown as `pass.path`: where it is not found, tried under the
// further path forms of its listed name (Windows), and shown under the one it opened as.
// False after the last member.
bool next_member(member_pass& pass);

// What keeps the member handed over from being packed at `data_offset`, as `problem`. A member
// not found is told with the file whose name differs only in letter case, where there is one,
// or else with the folder on its way that is missing.
member_check check_member(const member_pass& pass, std::int64_t data_offset, run_problem& problem);

// Where the member folder can't be opened: what stops the run, in one line after `problems`
// (those of the listing's lines before its first member); none where it is open.
step_error without_member_folder(const member_pass& pass, problem_list problems);

// Looks at the members not handed over yet without reading them, and adds them to `tally`:
// their problems, each as if the members with problems were left out, and the others' sizes.
member_tally check_every_member(member_pass& pass, member_tally tally);

// The same, and then every problem of `tally`, in listing order, told with what the walk
// `left_out` found (see `name_slips`); then `archive_line` where there is one, and the line of
// files left out last.
run_error every_problem_from(member_pass& pass, member_tally tally, files_left_out& left_out,
                             step_error archive_line = std::nullopt);

// A listing with problems in its lines, or an archive that can't take its place: the members
// are looked at too (opened and checked, not read), and all the problems are given, those of
// lines and members in listing order, then the archive's.
run_error every_problem(const listing_file& listing, const member_index& index);

}  // namespace vek

#endif
