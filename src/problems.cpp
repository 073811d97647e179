/*
 * Turns the problems gathered in a run into the lines it tells, and compares two names for a
 * single typing slip. Members below one missing folder are folded in two passes over the sorted
 * list, since the line written at the first of them already needs the count of them all.
 */
#include "problems.h"

#include <algorithm>
#include <map>

#include "messages.h"

namespace vek {

std::string second_name_refused(const std::string& path) {
    return text(
        "\"%s\" has a second name, in a folder other users may write, and they may not read "
        "it; it is not read.\n",
        path.c_str());
}

std::vector<std::string> problem_lines(problem_list problems) {
    // Has to be stable: problems with equal `at` keep the order they were added in.
    std::stable_sort(problems.begin(), problems.end(),
                     [](const run_problem& a, const run_problem& b) { return a.at < b.at; });
    std::map<std::uint64_t, std::size_t> below;
    for (const run_problem& problem : problems) {
        if (!problem.missing_folder.empty()) ++below[problem.folder_key];
    }
    std::vector<std::string> lines;
    std::map<std::uint64_t, bool> told;
    for (const run_problem& problem : problems) {
        const std::uint64_t folder = problem.folder_key;
        // With members at entries 3, 5 and 9 below one folder, the line stands at 3, with that
        // entry's spelling and reason, and 5 and 9 add nothing.
        if (problem.missing_folder.empty() || below[folder] < 2) {
            lines.push_back(problem.text);
        } else if (!told[folder]) {
            told[folder] = true;
            const std::string other_case = problem.folder_in_other_case.empty()
                                               ? ""
                                               : text("; \"%s\" is there, in other letter case",
                                                      problem.folder_in_other_case.c_str());
            lines.push_back(
                text("Unable to open the folder \"%s\"%s%s; %zu listed members are in "
                     "it.\n",
                     problem.missing_folder.c_str(), because(problem.folder_why).c_str(),
                     other_case.c_str(), below[folder]));
        }
    }
    return lines;
}

bool one_slip_apart(std::string_view typed, std::string_view found) {
    const auto same = [](char a, char b) {
        return a == b || ((a == '/' || a == '\\') && (b == '/' || b == '\\'));
    };
    const std::string_view& shorter = typed.size() <= found.size() ? typed : found;
    const std::string_view& longer = typed.size() <= found.size() ? found : typed;
    if (longer.size() - shorter.size() > 1) return false;
    std::size_t front = 0;
    while (front < shorter.size() && same(shorter[front], longer[front])) ++front;
    // The bound keeps the common end from overlapping the common start: for "aa" and "aaa",
    // `front` is 2 and `back` stays 0, where an overlap would make `differing` wrap below zero.
    std::size_t back = 0;
    while (back < shorter.size() - front &&
           same(shorter[shorter.size() - 1 - back], longer[longer.size() - 1 - back]))
        ++back;
    const std::size_t differing = longer.size() - front - back;  // in the longer name
    if (shorter.size() < longer.size()) return differing == 1;   // one added or dropped
    if (differing == 1) return true;                             // one changed
    // "form" and "from" leave the middle two bytes, compared crosswise; equal names leave 0 and
    // give false.
    return differing == 2 && same(shorter[front], longer[front + 1]) &&
           same(shorter[front + 1], longer[front]);  // two side by side, swapped
}

}  // namespace vek
