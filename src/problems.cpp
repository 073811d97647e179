#include "problems.h"

#include <algorithm>
#include <map>

#include "messages.h"

namespace vek {

std::vector<std::string> problem_lines(problem_list problems) {
    std::stable_sort(problems.begin(), problems.end(),
                     [](const run_problem& a, const run_problem& b) { return a.at < b.at; });
    std::map<std::string, std::size_t> below;
    for (const run_problem& problem : problems) {
        if (!problem.missing_folder.empty()) ++below[problem.missing_folder];
    }
    std::vector<std::string> lines;
    std::map<std::string, bool> told;
    for (const run_problem& problem : problems) {
        const std::string& folder = problem.missing_folder;
        if (folder.empty() || below[folder] < 2) {
            lines.push_back(problem.text);
        } else if (!told[folder]) {
            told[folder] = true;
            lines.push_back(
                text("Unable to open the folder \"%s\"%s; %zu listed members are in it.\n",
                     folder.c_str(), because(problem.folder_why).c_str(), below[folder]));
        }
    }
    return lines;
}

}  // namespace vek
