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

}  // namespace vek
