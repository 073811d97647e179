// The rules that turn the command line and the listing into paths and member names.
// They only compute; nothing here touches the disk, so they run on any byte buffer.
#ifndef VEK_PACKING_RULES_H
#define VEK_PACKING_RULES_H

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vek {

// The path rules that differ between the systems: which characters separate folders, whether
// a drive prefix ("C:") leads a path, the separator of member paths, and whether letter case
// tells two file names apart.
enum class path_style { posix, windows };

// The style of the system this build runs on; its file layer defines it.
extern const path_style native_path_style;

// True for the characters that end a path component: '/' everywhere, and '\' on Windows.
bool is_path_separator(char c, path_style style = native_path_style);

// The listing path without its extension: the last '.' of the final component and all after
// it. Empty when that component has no extension (no '.', or only a leading one, also after a
// Windows drive as in "C:.QOR") or when what is left would be "." or ".." (from "..." or
// "..QOR"), since the archive and the member folder are both named after the listing.
std::optional<std::string> listing_stem(std::string_view listing_path,
                                        path_style style = native_path_style);

// Where the listing's lines start: after a UTF-8 byte-order mark, which some editors put at
// the start of a text, otherwise at 0. Empty for a listing that starts with a UTF-16
// byte-order mark (FF FE or FE FF): its names are not 8-bit text.
std::optional<std::size_t> listing_text_start(std::string_view listing);

// A listing line holds at most this many bytes, its CR LF or LF terminator included.
constexpr std::size_t longest_listing_line = 255;

enum class listing_read { name, end, line_too_long };

// Reads the line of `listing` that starts at `position` and gives the member name it holds:
// the line without its LF and a CR right before it, cut at its first zero byte. A last line
// without LF counts as it stands; nothing after the final LF gives no name. `position` moves
// past the line. A line longer than `longest_listing_line` bytes gives `line_too_long`.
listing_read next_listing_name(std::string_view listing, std::size_t& position,
                               std::string& name);

// True when the name stays below the member folder: it does not start with '/' or '\' or
// with a drive such as "C:", and no component between '/' and '\' is "..".
bool name_stays_inside(std::string_view name);

// The path a member is read from: the folder, the system's separator and the name. Outside
// Windows each '\' of the name (sub-folders in listings made on Windows) becomes '/'.
std::string member_path(const std::string& member_folder, std::string_view name,
                        path_style style = native_path_style);

// The folder part of a path, up to and including its last separator (or a Windows drive
// prefix); empty for a bare name.
std::string_view folder_of(std::string_view path, path_style style = native_path_style);

// The start of the names of the temporary files an archive is written into, in its own
// folder: ".vek_packer-", 16 hex digits made from the archive's file name (letter case
// folded on Windows) and "-". Its length does not depend on the archive's name, and
// leftovers of one archive are told from another's by it.
std::string temporary_name_prefix(std::string_view archive_path,
                                  path_style style = native_path_style);

// A name or path as a console line may show it: each byte below 0x20 and 0x7F, and on POSIX
// systems also the UTF-8 forms of U+0080 to U+009F (C2 80 to C2 9F), which terminals there
// take for controls, become "\xHH" escapes of their bytes. A name from a listing then can't
// move the cursor, clear the screen or rewrite a line ("a\x1B[2Jb" shows as a\x1B[2Jb).
std::string console_safe(std::string_view text, path_style style = native_path_style);

// What a Windows run knows about how it was started, for `waits_for_a_key`.
struct console_start {
    std::size_t processes_on_console = 0;  // GetConsoleProcessList: 1 when the console is its own
    bool has_console_window = false;  // a window or, under Windows Terminal, a pseudo-window
    bool started_hidden = false;      // its starter asked for no window (SW_HIDE)
    bool in_service_session = false;  // session 0: services and tasks that run logged off
    bool input_is_console = false;
    bool output_is_console = false;
};

// Whether a run waits for a key before it ends, so that its console window stays open to be
// read: only where the console was made for this run (no other process shares it, as when
// Explorer starts the tool for a drop or a double-click, in the classic console or in
// Windows Terminal), a window shows it, and the run reads and writes it directly. A run from
// a console or a script, a service, a hidden start, or with its input or output redirected,
// never waits.
bool waits_for_a_key(const console_start& start);

// The words that ask about the tool instead of naming a listing: "/?", "-h", "--help",
// "--version".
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

// True when `word` has '*' or '?' in its last path component, so that the runtime would
// expand it.
bool has_wildcards(std::string_view word, path_style style = native_path_style);

// Whether `name` matches `pattern`, where '*' stands for any run of characters and '?' for
// one character (a whole UTF-8 sequence); everything else must be equal byte for byte, so a
// caller that ignores letter case folds both first.
bool wildcard_match(std::string_view pattern, std::string_view name);

// True for a file name made from `prefix` (see above): the prefix, something, and ".tmp".
bool is_temporary_name(std::string_view file_name, std::string_view prefix);

}  // namespace vek

#endif
