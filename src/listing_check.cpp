#include "listing_check.h"

#include <utility>

#include "archive_file.h"
#include "console_output.h"
#include "left_out.h"
#include "member_pass.h"
#include "messages.h"
#include "room.h"

namespace vek {

step_error check_listing(const listing_file& listing, const member_index& index) {
    const std::size_t members = index.names.size();
    if (const std::string told = from_here_line(index, listing.path); !told.empty())
        say_unless_quiet("\n- %s\n", told.c_str());
    // One line for the whole check, as a run has one a member: "OK!" at its end, or the error
    // line after it.
    say_unless_quiet("\nChecking %zu member%s... ", members, members == 1 ? "" : "s");
    line_ends_with_ok(false);
    member_pass pass(listing, index);
    if (!pass.entries.empty()) {
        if (step_error error = without_member_folder(pass, index.problems)) return error;
    }
    files_left_out left_out(listing, index, pass.members);
    member_tally tally = tally_from(index.offset_table_end);
    tally.problems = index.problems;
    tally = check_every_member(pass, std::move(tally));
    const std::int64_t size = member_start_after(tally.position);
    const left_out_files found = left_out.wait();
    // The problems of the listing's lines and its members, in listing order; then what keeps
    // the archive from taking its place, or else, where nothing else stops a run, room for it;
    // the line of files left out after them, as a run gives it.
    const bool members_pack = tally.problems.empty();
    const std::string left_out_line = name_slips(tally.problems, listing, index, found);
    std::vector<std::string> problems = tally_lines(std::move(tally));
    if (step_error refused = archive_refused(listing)) {
        problems.push_back(std::move(refused->problems.front()));
    } else if (members_pack) {
        if (step_error no_room = room_for(listing, size)) problems = std::move(no_room->problems);
    }
    if (!problems.empty()) {
        if (!left_out_line.empty()) problems.push_back(left_out_line);
        return run_error(std::move(problems));
    }
    say_unless_quiet("OK!");
    line_ends_with_ok(true);
    tell_left_out(listing, found);
    if (!said_at_once("\n\n- Everything checked out: %s would be %s bytes, of %zu member%s. "
                      "Nothing was written.\n",
                      listing.archive_path.c_str(), with_thousands(size).c_str(), members,
                      members == 1 ? "" : "s")) {
        messages_lost(console_failure());
    }
    keep_window_open();
    return std::nullopt;
}

}  // namespace vek
