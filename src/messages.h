// What a run says: console text from formats, the progress of a large member, and the lines
// that tell what stopped a run. Formats take "%s" for a name or path, shown console-safe, "%zu"
// for a count and "%%" for a percent sign; the compiler checks the arguments against them.
#ifndef VEK_MESSAGES_H
#define VEK_MESSAGES_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "run_error.h"

// printf's checks of a format and its arguments; MinGW's printf would take "%zu" for unknown.
#ifdef __MINGW32__
#define VEK_FORMAT(format_index, first_argument) \
    [[gnu::format(gnu_printf, format_index, first_argument)]]
#else
#define VEK_FORMAT(format_index, first_argument) \
    [[gnu::format(printf, format_index, first_argument)]]
#endif

namespace vek {

// Console text from a format. A conversion other than the three above ends the process: it is
// a fault of the program, which the tests meet.
VEK_FORMAT(1, 2) std::string text(const char* format, ...);

// What stops the run, as one line made from a format, for a step to return.
VEK_FORMAT(1, 2) run_error failed(const char* format, ...);

// Progress: console text the console writes at its pace, dropped in a quiet run. A console
// that can't be written ends the run (`messages_lost`).
VEK_FORMAT(1, 2) void say_unless_quiet(const char* format, ...);

// A note about a problem, or what the run found: console text shown in a quiet run too (as a
// line of its own there), at the console's pace.
VEK_FORMAT(1, 2) void say_always(const char* format, ...);

// A last line: console text shown in a quiet run too, and written out at once; false when the
// console can't be written (after the success line the run can only say so).
VEK_FORMAT(1, 2) bool said_at_once(const char* format, ...);

// A quiet run (--quiet) shows only the problems it meets and its last line: from now on
// `say_unless_quiet` drops what it is given, while `say_always`, `said_at_once` and the error
// lines show their text, each as a line of its own (without the blank lines before it that
// part it from progress lines).
void be_quiet();
bool is_quiet();

// How many problems a run lists after the one of its "ERROR: " line.
constexpr std::size_t further_problems_shown = 20;

// Shows what stopped the run: its first problem as the "ERROR: " line, `left_behind` (a
// sentence that says what could not be removed, or empty) at that line's end, and each
// further problem on a line of its own, up to `further_problems_shown` and a count of the
// rest, so that one run tells them all; on standard error too where that goes elsewhere.
void show_error(const run_error& error, const std::string& left_behind);

// Removes the run's temporary file, where it has one; where a named one could not be removed,
// the sentence that says so, for the end of the error line.
std::string discard_telling_what_is_left();

// A console that can't be written ends the run as a closed pipe does: what the run made is
// removed, one line on standard error says why (and that `archive_made` is complete, where
// given), and the status is 1.
[[noreturn]] void messages_lost(const std::string& why, const std::string& archive_made = "");

// Where standard output went away during the run (a pipe whose reader closed it), tells on
// standard error, where that goes elsewhere, where the messages stopped and how the run ended:
// `ending`, one or more lines ("pack.VEK is complete.\n", or the error lines). False where
// standard output is still there.
bool told_output_closed(const std::string& ending);

// The first `shown` of `names` joined for a line, "a, b, c", and how many more there are
// (" and 2 more").
std::string first_names(const std::vector<std::string>& names, std::size_t shown = 10);

// ": " and the system's reason, for an error line; empty where no reason is known.
std::string because(const std::string& why);

// A number as a line shows a size or a count: 25,165,824.
std::string with_thousands(std::int64_t number);

// What a run that packed did, for the line before its last: "21,953 members, 1,304,233,472
// bytes, in 1.6 s", the members' own bytes and the run's time (hundredths under a second,
// tenths above).
std::string run_summary(std::size_t members, std::int64_t bytes, std::int64_t milliseconds);

// Whether the console's line now ends in "OK!", after which an error line starts a line of
// its own; after "Working on ..." it follows on the same line.
void line_ends_with_ok(bool ends_with_ok);

// A large member's progress at a terminal: the percentage copied, after its "Working on", is
// rewritten in place at most every 100 ms and erased before what follows, so that the line
// ends as it does in a file or a pipe.
void show_progress(std::int64_t copied, std::int64_t size);
void erase_progress();

// From here on, memory that runs out ends the run with its error line about `listing` and
// leaves nothing behind: memory set aside now is given back to say so. On any other thread
// than the one that calls this, memory that runs out throws std::bad_alloc instead, for that
// thread's work to be given back to the run's thread.
void fail_when_memory_runs_out(const char* listing);

// Once the archive `archive_path` is at its name, memory that runs out on the run's thread
// (as it tells its last lines) is told with the archive complete: the line is made by
// `when_complete_memory_tells`, before the rename, and `archive_is_complete` only marks it, so
// that marking it needs no memory.
void when_complete_memory_tells(const std::string& archive_path);
void archive_is_complete();

}  // namespace vek

#endif
