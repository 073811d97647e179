// The command line on Windows: the UTF-16 line the process was started with, split as the C
// runtime splits it, with patterns matched against the long names of the files in their folder.
#include "command_line.h"

#include <algorithm>
#include <string>
#include <vector>

#include <windows.h>

#include "paths.h"
#include "windows_calls.h"

namespace vek {

extern const char* const program_name = "vek_packer.exe";

namespace {

// The paths that `pattern`'s last component matches in its folder, by long name only: the
// system also matches the 8.3 short names, where "p*.QOR" finds "PACKAG~1.QOR", the short name
// of "package.QORX".
std::vector<std::string> expand_wildcards(const std::string& pattern) {
    const std::string folder(folder_of(pattern));
    const std::string wanted = folded(pattern.substr(folder.size()));
    std::vector<std::string> matches;
    WIN32_FIND_DATAW found;
    const HANDLE search = FindFirstFileExW(system_path(pattern).c_str(), FindExInfoBasic, &found,
                                           FindExSearchNameMatch, nullptr, 0);
    if (search == INVALID_HANDLE_VALUE) return matches;
    do {
        const std::string name = from_wide(found.cFileName, CP_UTF8);
        if (name == "." || name == ".." || !wildcard_match(wanted, folded(name))) continue;
        matches.push_back(folder + name);
    } while (FindNextFileW(search, &found));
    FindClose(search);
    std::sort(matches.begin(), matches.end());
    return matches;
}

}  // namespace

std::vector<command_argument> command_line(int, char**) {
    // The runtime's own arguments have lost every letter outside the ANSI code page, and it
    // expands wildcards in every argument, "/?" and quoted ones too; the line is split here.
    const std::vector<command_word> words =
        split_command_line(from_wide(GetCommandLineW(), CP_UTF8));
    std::vector<command_argument> arguments;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const command_word& word = words[i];
        if (i > 0 && !word.quoted && !asks_about_the_tool(word.text) && has_wildcards(word.text)) {
            arguments.push_back({word.text, true, expand_wildcards(word.text)});
        } else {
            arguments.push_back({word.text, false, {word.text}});
        }
    }
    return arguments;
}

}  // namespace vek
