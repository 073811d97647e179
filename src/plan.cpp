/*
 * Checks a listing and the sizes of its members against what an archive can hold, before one is
 * built. index_names turns the lines into names, problems and the sizes of the tables that precede
 * the members. For the members themselves, a tally starts with tally_from, takes each result of
 * check_size through tally_member, and is turned into error lines by tally_lines. Most problems
 * are collected instead of ending the work, so that one run can tell many; only too many members
 * makes index_names fail outright.
 */
#include "plan.h"

#include <algorithm>
#include <utility>

#include "file_access.h"
#include "listing.h"
#include "messages.h"

namespace vek {

namespace {

run_error too_many_members(const std::string& path) {
    return failed("\"%s\" names too many members for a VEK archive.\n", path.c_str());
}

}  // namespace

step_result<member_index> index_names(const listing_text& listing) {
    const char* const path = listing.path.c_str();
    // Every line gives a name, so every line takes a record of at least 16 bytes and an
    // offset: a listing of too many lines is refused before its names are taken.
    const std::string_view lines = listing.lines;
    // Counts the LFs, plus one for a last line without LF: "a\nb" and "a\nb\n" both give 2, and an
    // empty text gives 0.
    const auto line_count = static_cast<std::int64_t>(std::count(lines.begin(), lines.end(), '\n') +
                                                      (!lines.empty() && lines.back() != '\n'));
    if (member_start_after(header_size + (record_size(0) + offset_entry_size) * line_count) >
        largest_field_value) {
        return too_many_members(listing.path);
    }
    member_index index;
    // Enough for the whole loop, as a line gives at most one name. It comes after the limit check,
    // so a refused listing reserves nothing.
    index.names.reserve(static_cast<std::size_t>(line_count));
    std::size_t line_number = 0;
    std::size_t position = 0;
    // The problem is tied to the entry that the current line is about to fill, so it has to be
    // added before the name is. A line that is too long fills none, and its problem shares its
    // number with the next name.
    const auto add_problem = [&index](std::string problem) {
        index.problems.push_back({index.names.size(), std::move(problem), "", "", 0, ""});
    };
    for (std::string_view name;;) {
        const listing_read read = next_listing_name(lines, position, name);
        ++line_number;
        if (read == listing_read::end) break;
        if (read == listing_read::line_too_long) {
            add_problem(text("Line %zu of \"%s\" is longer than %zu bytes.\n", line_number, path,
                             longest_listing_line));
            // Goes on after the next LF, or ends the loop at the end of the text where there is
            // none, so that problems on later lines are still told. The line keeps its number but
            // leaves no name.
            const std::size_t lf = lines.find('\n', position);
            position = lf == std::string_view::npos ? lines.size() : lf + 1;
            continue;
        }
        // The name is checked in every form it may be opened under (on Windows, converted
        // from the ANSI code page, where a letter's second byte may be the byte of '\\', or
        // from UTF-8).
        const std::vector<std::string> forms = listed_name_paths(name, listing.utf8);
        // The first form (the name itself where none converts) that fails `test`, or null.
        const std::string as_listed(forms.empty() ? name : std::string_view());
        // One bad form is enough to refuse the name. The pointer leads into `forms` or to
        // `as_listed`, so it holds only for this turn of the loop; the callers below use it just
        // as a yes or no.
        const auto failing = [&forms, &as_listed](auto test) -> const std::string* {
            for (const std::string& form : forms) {
                if (test(form)) return &form;
            }
            return forms.empty() && test(as_listed) ? &as_listed : nullptr;
        };
        // The name as a line shows it: in the letters it was typed in, the UTF-8 form where
        // the listing's text is UTF-8, else the code page's.
        const std::string shown(listing.shown_in_utf8 || forms.empty() ? name : forms.front());
        std::string device;
        const std::size_t problems_before = index.problems.size();
        // The chain gives a name at most one problem, the first that fits, so the order of the
        // tests decides which message is shown.
        if (name.empty()) {
            add_problem(
                text("Line %zu of \"%s\" is blank; a member needs a name.\n", line_number, path));
        } else if (name == "\x1A" && position == lines.size()) {
            add_problem(
                text("Line %zu of \"%s\" is a Ctrl-Z, the end mark of old DOS text, not a "
                     "member's name; remove it.\n",
                     line_number, path));
        } else if (name_holds_a_cr(name)) {
            add_problem(
                text("Line %zu of \"%s\" holds a CR inside it, as where some lines end in "
                     "CR alone; save the listing with CR LF or LF line ends.\n",
                     line_number, path));
        } else if (name_starts_with_utf8_mark(name)) {
            add_problem(
                text("Line %zu of \"%s\" starts with the UTF-8 mark, as where two texts "
                     "were joined; remove it.\n",
                     line_number, path));
        } else if (failing([](const std::string& form) { return !name_stays_inside(form); })) {
            add_problem(text("\"%s\" (line %zu of \"%s\") points outside \"%s\"; refused.\n",
                             shown.c_str(), line_number, path, listing.member_folder.c_str()));
        } else if (failing(name_ends_a_part_in_space_or_dot)) {
            add_problem(
                text("\"%s\" (line %zu of \"%s\") has a part that ends in a space or a "
                     "dot, which Windows drops when it opens a file; refused.\n",
                     shown.c_str(), line_number, path));
        } else if (failing([&device](const std::string& form) {
                       // The test also leaves its finding in `device` for the message. `failing`
                       // stops at the first form that fails, so the device is the one that form
                       // names.
                       device = device_named_by(form);
                       return !device.empty();
                   })) {
            add_problem(
                text("\"%s\" (line %zu of \"%s\") names the system's device %s, not "
                     "a file; refused.\n",
                     shown.c_str(), line_number, path, device.c_str()));
        }
        // A refused name is still added below, so sound[i] always speaks of names[i]. Adding to
        // one without the other would shift the entries that follow.
        index.sound.push_back(index.problems.size() == problems_before);
        // A bare "./" is too short to count. The increment stands last, so it runs only for a name
        // that has the prefix, and the block is entered for the first such name alone.
        if (name.size() > 2 && name[0] == '.' && (name[1] == '/' || name[1] == '\\') &&
            index.from_here++ == 0) {
            index.first_from_here_line = line_number;
            index.from_here_mark = std::string(name.substr(0, 2));
        }
        index.name_table_end += record_size(static_cast<std::int64_t>(name.size()));
        index.names.push_back(name);
        const auto entry_count = static_cast<std::int64_t>(index.names.size());
        // The check before the loop used the smallest record for each line. This one uses the real
        // name lengths so far, and stops at the first name that takes the tables past the limit.
        if (member_start_after(index.name_table_end + offset_entry_size * entry_count) >
            largest_field_value) {
            return too_many_members(listing.path);
        }
    }
    index.offset_table_end =
        index.name_table_end + offset_entry_size * static_cast<std::int64_t>(index.names.size());
    return index;
}

// An empty text means there is nothing to tell. One name and several get different sentences, and
// the count is shown only for several.
std::string from_here_line(const member_index& index, const std::string& listing_path) {
    if (index.from_here == 0) return std::string();
    if (index.from_here == 1) {
        return text(
            "The name on line %zu of \"%s\" starts with \"%s\"; the archive keeps it so, "
            "as listed.",
            index.first_from_here_line, listing_path.c_str(), index.from_here_mark.c_str());
    }
    return text(
        "%s names in \"%s\" start with \"%s\" (the first on line %zu); the archive keeps "
        "them so, as listed.",
        with_thousands(static_cast<std::int64_t>(index.from_here)).c_str(), listing_path.c_str(),
        index.from_here_mark.c_str(), index.first_from_here_line);
}

// Tells two failures apart, because tally_member treats them differently: `problem` is a member
// too large by itself, `past_the_limit` one that is too much only after those before it. `told` is
// set only when the result is not `fits`.
member_check check_size(std::int64_t data_offset, std::int64_t size, const std::string& path,
                        std::string& told) {
    if (size > largest_field_value) {
        told = text("\"%s\" is 2 GiB or more, too large for a VEK archive.\n", path.c_str());
        return member_check::problem;
    }
    // The limit is held against what member_start_after gives for the member's end, not against
    // the end itself. The size was bounded above, before it is added here.
    if (member_start_after(data_offset + size) > largest_field_value) {
        told = text("\"%s\" would make the archive 2 GiB or more, more than a VEK archive holds.\n",
                    path.c_str());
        return member_check::past_the_limit;
    }
    return member_check::fits;
}

member_tally tally_from(std::int64_t start) {
    member_tally tally;
    tally.position = tally.end = start;
    return tally;
}

// Keeps two running ends. `position` moves only for members that fit, and stands still once the
// limit is passed; `end` goes on over every member with a size, so that the full total can be
// told. A negative size adds nothing to it.
void tally_member(member_tally& tally, member_check check, std::int64_t size, run_problem problem) {
    if (size >= 0) tally.end = member_start_after(tally.end) + size;
    // Only the first member past the limit is told by name. Later ones return here, while a member
    // too large by itself is still added each time.
    if (check == member_check::fits || (check == member_check::past_the_limit && tally.passed)) {
        if (!tally.passed) tally.position = member_start_after(tally.position) + size;
        return;
    }
    const std::size_t entry = problem.at;
    tally.problems.push_back(std::move(problem));
    if (check != member_check::past_the_limit) return;
    tally.passed = true;
    // An empty entry that keeps the place right after the first member past the limit. Its text
    // needs the total, which tally_lines knows only when the last member is counted.
    tally.problems.push_back(run_problem{entry, "", "", "", 0, ""});
    // Kept as an index, since a pointer would not outlast the growth of the vector.
    tally.told = tally.problems.size() - 1;
}

// Takes the tally by value, so the filled-in text and the move below touch its own copy. Without
// `passed` there is no kept place, and `told` is not used.
std::vector<std::string> tally_lines(member_tally tally) {
    if (tally.passed) {
        const std::int64_t end = member_start_after(tally.end);
        tally.problems[tally.told].text = text(
            "All the members listed would make an archive of %zu bytes, %zu more than the %zu a "
            "VEK archive holds; split the listing into parts that each stay below that.\n",
            static_cast<std::size_t>(end), static_cast<std::size_t>(end - largest_field_value),
            static_cast<std::size_t>(largest_field_value));
    }
    return problem_lines(std::move(tally.problems));
}

}  // namespace vek
