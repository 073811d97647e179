/*
 * Turns the command line into one request and answers what needs no packing. split_command_line
 * cuts a raw line into words; read_command_line takes arguments whose patterns are already matched
 * to file names, sorts them into options and paths, and fills a command_request.
 * answer_the_command_line then prints the version, the help or the problem and gives the exit
 * status, or gives none when the run is to go on. What counts as an option is decided in
 * option_named_by alone.
 */
#include "command_line.h"

#include "console_output.h"
#include "file_access.h"
#include "messages.h"
#include "paths.h"
#include "version.h"

namespace vek {

// The whole word must match, in any ASCII case: "-Q" is quiet, "--quiet=1" is none. The slash
// forms count on every platform, so a path spelled "/v" is read as an option unless it follows
// "--".
option_word option_named_by(std::string_view word) {
    if (word == "--") return option_word::end_of_options;
    std::string folded(word);
    for (char& c : folded) c = ascii_lower(c);
    struct spelling {
        const char* word;
        option_word means;
    };
    // Spellings must be in lower case, since the word is folded before it is compared; one with a
    // capital would never match.
    static const spelling spellings[] = {
        {"/?", option_word::help},
        {"-?", option_word::help},
        {"-h", option_word::help},
        {"/h", option_word::help},
        {"--help", option_word::help},
        {"-help", option_word::help},
        {"/help", option_word::help},
        {"-v", option_word::version},
        {"/v", option_word::version},
        {"--version", option_word::version},
        {"-version", option_word::version},
        {"/version", option_word::version},
        {"-q", option_word::quiet},
        {"/q", option_word::quiet},
        {"--quiet", option_word::quiet},
        {"-quiet", option_word::quiet},
        {"/quiet", option_word::quiet},
        {"--new-listing", option_word::new_listing},
        {"-new-listing", option_word::new_listing},
        {"/new-listing", option_word::new_listing},
        {"--check", option_word::check},
        {"-check", option_word::check},
        {"/check", option_word::check},
        {"-n", option_word::check},
        {"/n", option_word::check},
    };
    for (const spelling& s : spellings) {
        if (folded == s.word) return s.means;
    }
    return option_word::none;
}

bool asks_for_help(std::string_view word) { return option_named_by(word) == option_word::help; }

// True for every known option and for "--" too, not just for help and version.
bool asks_about_the_tool(std::string_view word) {
    return option_named_by(word) != option_word::none;
}

// Follows the quoting rules of the Windows C runtime. The result holds at least the program's
// word, empty for an empty line, and a quote left open runs to the end of the line.
std::vector<command_word> split_command_line(std::string_view line) {
    std::vector<command_word> words;
    std::size_t i = 0;
    // False at the end of the line as well, so the loop that skips blanks stops there without a
    // test of its own.
    const auto blank = [&line](std::size_t at) {
        return at < line.size() && (line[at] == ' ' || line[at] == '\t');
    };
    // The program name: quotes only group, backslashes are path separators.
    command_word program;
    for (bool in_quotes = false; i < line.size() && (in_quotes || !blank(i)); ++i) {
        if (line[i] == '"') {
            in_quotes = !in_quotes;
            program.quoted = true;
        } else {
            program.text.push_back(line[i]);
        }
    }
    words.push_back(std::move(program));
    for (;;) {
        while (blank(i)) ++i;
        // Blanks at the end of the line make no word, whereas a pair of quotes with nothing
        // between them makes an empty one.
        if (i >= line.size()) break;
        command_word word;
        bool in_quotes = false;
        while (i < line.size() && (in_quotes || !blank(i))) {
            std::size_t backslashes = 0;
            while (i < line.size() && line[i] == '\\') {
                ++backslashes;
                ++i;
            }
            // Backslashes are special only before a quote, where each two make one and an odd one
            // left over makes the quote literal. Three and a quote give \" as text; two and a
            // quote give one backslash, and the quote opens or closes.
            if (i < line.size() && line[i] == '"') {
                word.text.append(backslashes / 2, '\\');
                if (backslashes % 2 == 1) {
                    word.text.push_back('"');
                } else if (in_quotes && i + 1 < line.size() && line[i + 1] == '"') {
                    // Quoting stays on after the pair: "a""b" is the single word a"b.
                    word.text.push_back('"');  // "" inside quotes
                    ++i;
                } else {
                    in_quotes = !in_quotes;
                    // Only a quote that opens or closes sets this, so a word with just a literal
                    // quote in it does not count as quoted.
                    word.quoted = true;
                }
                ++i;
            } else {
                word.text.append(backslashes, '\\');
                if (i < line.size() && (in_quotes || !blank(i))) word.text.push_back(line[i++]);
            }
        }
        words.push_back(std::move(word));
    }
    return words;
}

// Gives one outcome: help or version, a path with what to do with it, a refusal, or a problem.
// Where a problem is set, the request's kind keeps its default.
command_request read_command_line(const std::vector<command_argument>& arguments) {
    command_request asked;
    // The options, wherever they stand, and the words that name paths: every other word, and
    // all after "--". Help or the version, whichever comes first, is the answer whatever else
    // is given; a word that looks like an option but is none is told as unknown.
    std::vector<const command_argument*> paths;
    std::vector<std::string> unknown;
    option_word answer = option_word::none;
    bool options_ended = false;
    bool new_listing = false;
    bool check = false;
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        const command_argument& word = arguments[i];
        // A word marked as a pattern is a path whatever it looks like, and so is each word after
        // "--", even a second "--".
        const option_word option =
            options_ended || word.pattern ? option_word::none : option_named_by(word.word);
        if (option == option_word::end_of_options) {
            options_ended = true;
        } else if (option == option_word::quiet) {
            asked.quiet = true;
        } else if (option == option_word::new_listing) {
            new_listing = true;
        } else if (option == option_word::check) {
            check = true;
        } else if (option == option_word::help || option == option_word::version) {
            // Only the first is kept, so "--version --help" shows the version.
            if (answer == option_word::none) answer = option;
        } else if (!options_ended && !word.pattern && word.word.size() > 1 && word.word[0] == '-') {
            // A lone "-" is too short to land here and counts as a path. So does an unknown word
            // that starts with "/", as it may be an absolute path.
            unknown.push_back(word.word);
        } else {
            paths.push_back(&word);
        }
    }
    // Returns before any problem is looked for, so help is given even beside unknown options or
    // too many paths.
    if (answer != option_word::none) {
        asked.what = answer == option_word::help ? asked_for::help : asked_for::version;
        return asked;
    }
    const char* const wanted = new_listing ? "folder" : "listing";
    // From here the first problem that applies is the only one told, so the order of the tests is
    // the order of importance.
    if (new_listing && check) {
        asked.problem = "--new-listing and --check ask for two runs; give one of them.\n";
    } else if (!unknown.empty()) {
        asked.problem = text(unknown.size() == 1 ? "Unknown option %s; a %s that starts with "
                                                   "\"-\" goes after \"--\".\n"
                                                 : "Unknown options %s; a %s that starts with "
                                                   "\"-\" goes after \"--\".\n",
                             first_names(unknown).c_str(), wanted);
    } else if (paths.size() == 1 && !(paths[0]->word.empty() && !paths[0]->pattern)) {
        const command_argument& given = *paths[0];
        // The matched name is used, not the word as typed, so a pattern that matches just one file
        // works like that file's name.
        if (given.names.size() == 1) {
            asked.what = new_listing ? asked_for::new_listing
                         : check     ? asked_for::check
                                     : asked_for::pack;
            asked.path = given.names[0];
        } else if (given.names.empty()) {
            // Told as a refusal, not as a problem: the words were well formed, so
            // answer_the_command_line prints no usage text for it and lets the caller go on.
            asked.what = asked_for::nothing;
            asked.refused =
                run_error(text("Unable to open \"%s\": no file matches.\n", given.word.c_str()));
        } else {
            asked.problem = text("%s matches %zu %ss: %s; give one.\n", given.word.c_str(),
                                 given.names.size(), wanted, first_names(given.names).c_str());
        }
    } else if (paths.size() == 1) {
        asked.problem = text("No %s given: the argument is empty.\n", wanted);
    } else if (paths.size() > 1) {
        std::vector<std::string> words;
        for (const command_argument* path : paths) words.push_back(path->word);
        asked.problem = text("%zu arguments given: %s; give one %s.\n", words.size(),
                             first_names(words).c_str(), wanted);
    } else if (arguments.size() > 1) {
        // Reached when only options were given, such as "--quiet" alone. With nothing but the
        // program's name no problem is set.
        asked.problem = text("No %s given.\n", wanted);
    }
    return asked;
}

// Each %s takes the program's name, six in all; a line added with another one needs another
// argument.
std::string usage_text() {
    const char* const program = program_name;
    return text(
        "Usage: %s <Input QOR file>\n"
        " Note: QOR file is created by vek_extractor.\n"
        " %s --new-listing <folder> writes a listing of every file below the folder.\n"
        " %s --quiet <Input QOR file> shows only problems and the last line.\n"
        " %s --check <Input QOR file> tells every problem a run would meet, and writes nothing.\n"
        " %s --help shows this text, %s --version the version.\n",
        program, program, program, program, program, program);
}

// An empty result means that the run goes on; otherwise the number is the exit status, 0 for help
// and version, 1 for wrong words.
std::optional<int> answer_the_command_line(const command_request& asked) {
    if (asked.what == asked_for::version) {
        // Comes before the banner, so that asking for the version prints this one line and nothing
        // else.
        if (!said_at_once("VEK Packer %s\n", VEK_PACKER_VERSION)) messages_lost(console_failure());
        keep_window_open();
        return 0;
    }
    // Has to precede the banner, which would otherwise be shown in a quiet run.
    if (asked.quiet) be_quiet();
    say_unless_quiet(
        "\nVEK Packer\n----------\n"
        "Packs the files a QOR listing names into one VEK archive.\n\n");
    if (asked.what != asked_for::help && asked.what != asked_for::wrong_words) return std::nullopt;
    // For help the problem is empty, since read_command_line returns before setting one, and the
    // usage text stands alone.
    const std::string shown = asked.problem + usage_text();
    if (!write_console(shown) || !flush_console()) messages_lost(console_failure());
    // Only wrong words are repeated on the error console; help that was asked for is ordinary
    // output.
    if (asked.what == asked_for::wrong_words && error_goes_elsewhere()) write_error_console(shown);
    keep_window_open();
    return asked.what == asked_for::help ? 0 : 1;
}

}  // namespace vek
