/*
 * Walks the listed members in order, opens each one and turns whatever keeps it from being packed
 * into a problem tied to its listing entry. `next_member` hands a member over and `check_member`
 * judges the one handed over last, so the two are called in turn on one `member_pass`.
 * `check_every_member` repeats that pair over the members that remain, carrying the data position
 * in a tally. The results are then joined with the problems of the listing's lines, the archive's
 * refusal and the files left out.
 */
#include "member_pass.h"

#include <utility>

#include "archive_file.h"
#include "messages.h"
#include "paths.h"

namespace vek {

std::string name_in_folder(const listing_file& listing, std::string_view name) {
    const std::vector<std::string> forms = listed_name_paths(name, listing.utf8);
    if (forms.empty()) return std::string();
    // Cuts off the folder and one separator: with the member folder "pack", "pack/a/b.txt" gives
    // "a/b.txt".
    return member_path(listing.member_folder, forms[0]).substr(listing.member_folder.size() + 1);
}

member_pass::member_pass(const listing_file& listed, const member_index& indexed)
    : listing(listed),
      index(indexed),
      members(open_folder_in(listed.in, listed.stem_name)),
      shown_folder(member_path(listed.member_folder, "")) {
    entries.reserve(index.names.size());
    // Only sound names get a place: where `sound` is true, false, true, `entries` is 0, 2, and the
    // reader's member 1 is listing entry 2.
    for (std::size_t i = 0; i < index.names.size(); ++i) {
        if (index.sound[i]) entries.push_back(static_cast<std::uint32_t>(i));
    }
    // `entries` must be complete here and unchanged after: its size is the reader's count, and the
    // callback may run later, on another thread. The callback keeps `this`, so the pass has to
    // stay where it was built.
    reader = open_member_reader(members, entries.size(), [this](std::size_t k) {
        return name_in_folder(listing, index.names[entries[k]]);
    });
}

bool next_member(member_pass& pass) {
    opened_member& member = pass.member;
    if (pass.next >= pass.entries.size() || !pass.reader->next(member)) return false;
    // Moves on once for each member the reader hands over; out of step, later members would be
    // told under the wrong listing entry.
    pass.entry = pass.entries[pass.next++];
    const std::string_view name = pass.index.names[pass.entry];
    const std::string& member_folder = pass.listing.member_folder;
    std::string& path = pass.path;
    path.assign(pass.shown_folder).append(member.name);  // in place: no allocation a member
    if (member.fd >= 0) return true;
    const std::vector<std::string> forms = listed_name_paths(name, pass.listing.utf8);
    // The reader was given an empty name here, so the system's reason for the failed open would
    // mislead and is replaced.
    if (forms.empty()) {
        path = member_path(member_folder, name);
        member.why = "the name does not convert";
        return true;
    }
    // The reason for the first form.
    const std::string why = why_not_opened(pass.members, member.name, member.why);
    // The reader has tried form 0. The tries end at the first form that opens or that fails for
    // another reason than a missing file.
    for (std::size_t form = 1; member.fd < 0 && member.not_found && form < forms.size(); ++form) {
        const std::string tried = member_path(member_folder, forms[form]);
        pass.reader->reopen_as(member, tried.substr(member_folder.size() + 1));
        if (member.fd >= 0) path = tried;
    }
    if (member.fd < 0) {
        // Found under no form: shown under the last, the UTF-8 one where the name is UTF-8,
        // in the letters the user typed.
        if (member.not_found) path = member_path(member_folder, forms.back());
        // `reopen_as` overwrites the reason at each try, so the first form's is put back.
        member.why = why;
    }
    return true;
}

member_check check_member(const member_pass& pass, std::int64_t data_offset, run_problem& problem) {
    const opened_member& member = pass.member;
    const char* const path = pass.path.c_str();
    const file_version& version = member.version;
    problem = run_problem{pass.entry, "", "", "", 0, ""};
    if (member.fd < 0) {
        const std::string& shown_folder = pass.shown_folder;
        // Below a folder that is missing, which several members may be below: told as that
        // folder where they are (see `problem_lines`).
        const std::string missing =
            member.not_found ? first_missing_folder(pass.members, member.name) : "";
        // Filled in beside the member's own text, not instead of it: the code goes on below, so
        // `problem_lines` has both.
        if (!missing.empty()) {
            problem.missing_folder = shown_folder + missing;
            problem.folder_why = member.why;
            problem.folder_key = name_key(missing);
            const std::string other_case = name_in_other_case(pass.members, missing);
            if (!other_case.empty()) problem.folder_in_other_case = shown_folder + other_case;
        }
        const std::string other_case =
            member.not_found ? name_in_other_case(pass.members, member.name) : "";
        if (!other_case.empty()) {
            problem.text =
                text("Unable to open \"%s\"%s; \"%s\" is there, in other letter case.\n", path,
                     because(member.why).c_str(), (shown_folder + other_case).c_str());
            return member_check::problem;
        }
        problem.text = text("Unable to open \"%s\"%s.\n", path, because(member.why).c_str());
        if (member.not_found) problem.not_found = member.name;
        return member_check::problem;
    }
    // A folder or a device can open too; its negative size must not reach `check_size`.
    if (version.size < 0) {
        problem.text = text("Unable to open \"%s\": %s.\n", path,
                            version.is_folder ? "it is a folder" : "it is not a regular file");
        return member_check::problem;
    }
    if (version.names > 1 && brought_in_by_another_name(pass.members, member.name, member.fd)) {
        problem.text = second_name_refused(pass.path);
        return member_check::problem;
    }
    return check_size(data_offset, version.size, pass.path, problem.text);
}

step_error without_member_folder(const member_pass& pass, problem_list problems) {
    const std::string why = folder_problem(pass.members);
    if (why.empty()) return std::nullopt;
    // The folder's problem takes the first member's place in the listing; `front()` on an empty
    // list would be undefined, hence the 0.
    const std::size_t first = pass.entries.empty() ? 0 : pass.entries.front();
    problems.push_back({first,
                        text("Unable to open the member folder \"%s\"%s.\n",
                             pass.listing.member_folder.c_str(), because(why).c_str()),
                        "", "", 0, ""});
    return run_error(problem_lines(std::move(problems)));
}

member_tally check_every_member(member_pass& pass, member_tally tally) {
    pass.reader->stop_reading();
    while (next_member(pass)) {
        run_problem problem;
        const member_check check = check_member(pass, member_start_after(tally.position), problem);
        const std::int64_t size = pass.member.fd >= 0 ? pass.member.version.size : -1;
        tally_member(tally, check, size, std::move(problem));
    }
    return tally;
}

run_error every_problem_from(member_pass& pass, member_tally tally, files_left_out& left_out,
                             step_error archive_line) {
    // The members are checked before the wait, so the walk of the folder can go on meanwhile.
    member_tally checked = check_every_member(pass, std::move(tally));
    const std::string left_out_line =
        name_slips(checked.problems, pass.listing, pass.index, left_out.wait());
    run_error all(tally_lines(std::move(checked)));
    if (archive_line) all.problems.push_back(std::move(archive_line->problems.front()));
    // Files left out are no problem by themselves: where nothing else was found, `all` stays
    // empty.
    if (!all.problems.empty() && !left_out_line.empty()) all.problems.push_back(left_out_line);
    return all;
}

run_error every_problem(const listing_file& listing, const member_index& index) {
    member_pass pass(listing, index);
    step_error no_folder;
    // With no sound name there is no member to open, so a missing folder is not told.
    if (!pass.entries.empty()) no_folder = without_member_folder(pass, index.problems);
    if (no_folder) {
        if (step_error refused = archive_refused(listing))
            no_folder->problems.push_back(std::move(refused->problems.front()));
        return std::move(*no_folder);
    }
    // Declared after `pass`, so it is destroyed first, while the folder it was given is still
    // open.
    files_left_out left_out(listing, index, pass.members);
    member_tally tally = tally_from(index.offset_table_end);
    tally.problems = index.problems;
    return every_problem_from(pass, std::move(tally), left_out, archive_refused(listing));
}

}  // namespace vek
