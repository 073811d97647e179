// The command line: the words a run is started with, what they ask for (a listing to pack, a
// folder to write a listing for, the usage text, the version, a quiet run) and the usage text
// itself. Reading the words only computes, so that every rule of it is tested by tables; where
// the words come from is each system's (command_line_posix.cpp, command_line_win32.cpp).
#ifndef VEK_COMMAND_LINE_H
#define VEK_COMMAND_LINE_H

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "run_error.h"

namespace vek {

// The name the program is run by, for the usage text: "vek_packer", "vek_packer.exe" on
// Windows.
extern const char* const program_name;

// One word of the command line as it was typed, and the paths it names: the word itself, or,
// for a pattern (Windows), the files whose long names match it, which may be none or several.
struct command_argument {
    std::string word;
    bool pattern = false;
    std::vector<std::string> names;
};

// The command line, program name first: `argv` itself on POSIX. On Windows the UTF-16 line
// the process was started with, split as the runtime splits it, in UTF-8; an unquoted word
// with '*' or '?' in its last component (but none that asks about the tool, as "/?" does) is
// a pattern, matched against the long names of the files in its folder.
std::vector<command_argument> command_line(int argc, char** argv);

// The words of a command line that name no path, in any letter case, each with the spellings
// Windows and Linux users reach for: help ("/?", "-?", "-h", "/h", "--help", "-help",
// "/help"), the version ("-v", "/v", "--version", "-version", "/version"), a quiet run ("-q",
// "/q", "--quiet", "-quiet", "/quiet"), a new listing ("--new-listing", "-new-listing",
// "/new-listing"), a check ("--check", "-check", "/check", "-n", "/n"), and "--", after
// which every word names a path.
enum class option_word { none, help, version, quiet, new_listing, check, end_of_options };
option_word option_named_by(std::string_view word);

// Whether the word asks for the usage text.
bool asks_for_help(std::string_view word);

// Whether the word is one of the words above, which the runtime must never expand as a
// pattern (Windows).
bool asks_about_the_tool(std::string_view word);

// One argument of a Windows command line, and whether any of it was in quotes.
struct command_word {
    std::string text;
    bool quoted = false;
};

// Splits a Windows command line (UTF-8) the way the C runtime forms its argument list: the
// program name up to the first space or tab outside quotes, taken as it stands; then words
// between spaces and tabs outside quotes, where 2n backslashes before '"' give n and a quote
// that opens or closes, 2n+1 give n and a '"', '""' inside quotes gives '"', and other
// backslashes stand as they are.
std::vector<command_word> split_command_line(std::string_view line);

// What a command line asks for.
enum class asked_for {
    pack,         // the listing `path`
    new_listing,  // a listing for the folder `path`
    check,        // every problem a run of the listing `path` would meet, nothing written
    help,         // the usage text, status 0
    version,      // the version alone, status 0
    wrong_words,  // `problem` and then the usage text, status 1
    nothing,      // a pattern that matches no file: the run stops with `refused`
};

struct command_request {
    asked_for what = asked_for::wrong_words;
    std::string path;
    bool quiet = false;
    std::string problem;               // for `wrong_words`: the line before the usage text
    std::optional<run_error> refused;  // for `nothing`
};

// What the words after the program name ask for, the options wherever they stand. The words
// that ask about the tool have no extension, so none of them could name a listing the tool
// would pack; help or the version, whichever comes first, is the answer whatever else is
// given. A word that starts with '-' and is no option is an unknown option, told before the
// usage text; "--" ends the options, so that a path after it may start with '-'.
command_request read_command_line(const std::vector<command_argument>& arguments);

// The usage text, under `program_name`.
std::string usage_text();

// Answers what the run itself can: the version, or the banner (where the run is not quiet) and
// then the usage text (help, or the words' problem before it, which shows on standard error
// too where that goes elsewhere, as every error line does). The run's status where that ends
// it; none where the run goes on, its banner shown.
std::optional<int> answer_the_command_line(const command_request& asked);

}  // namespace vek

#endif
