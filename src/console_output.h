// The console: the text a run shows and its pace, the line that tells what
// became of the archive when a run is interrupted, and the wait for a key before a window
// closes. What both systems share is console_output.cpp (the pace, the writer's hand-over, a
// standard output that goes away, what an ending tells); each side makes the final writes:
// console_output_posix.cpp, and console_output_win32.cpp, where lines go to a console in
// UTF-16.
#ifndef VEK_CONSOLE_OUTPUT_H
#define VEK_CONSOLE_OUTPUT_H

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vek {

// Opens the null device on standard input, output and error where they are closed, so that
// no file the run opens takes their place (and gets the console's lines written into it).
void open_standard_descriptors();

// How often collected console text is written at most: each write costs a system call (and
// at a terminal the terminal's work), once per member it would cost more than the member.
constexpr std::chrono::milliseconds console_pace{50};

// Console text on standard output, collected and written at most every `console_pace`, or by
// `flush_console`: as it is on POSIX; on Windows to a console in UTF-16, so that any letter
// shows whatever the console's code page, and converted from UTF-8 to the ANSI code page when
// the output is redirected. What is collected when a signal or console event ends the run is
// written before its line where the console takes it at once. False when writing failed (this
// text or text collected before, on the writer's thread too). Where standard output has gone
// away (a pipe whose reader closed it) text is dropped, and the run goes on without it.
bool write_console(std::string_view text);

// Why the console could not be written, in the system's words, once `write_console`,
// `send_console` or `flush_console` has said so.
std::string console_failure();

// Where standard output went away during the run: the last line it took, as it was shown
// (empty where it took none), for the line that tells the user where the messages stopped;
// nothing while it is there.
std::optional<std::string> output_closed_after();

// Starts writing the collected console text without waiting for it to be written, where a
// thread of its own writes the console (POSIX, where standard output may wait: a terminal, a
// pipe); elsewhere writes it now. Before the run's thread waits for a member. False when
// writing failed before.
bool send_console();

// Writes the collected console text now and waits until it is written: before a large
// member's copy, before an error line, before the wait for the disk and at the end. False when
// it could not be written.
bool flush_console();

// Tells the console that the names the run shows are UTF-8 text (a listing saved as UTF-8):
// on Windows, text that goes to a file or a pipe is then written in UTF-8 instead of the ANSI
// code page, which has no letter for most of them. POSIX writes the bytes as they are.
void names_are_utf8(bool utf8);

// Writes text to standard error in the same way, unbuffered.
void write_error_console(std::string_view text);

// True when standard error goes to another place than standard output (another file, pipe or
// terminal, the null device), so that a line meant for both shows in each; false where both
// go to one place, where it is written once.
bool error_goes_elsewhere();

// True when standard output is a terminal (a console on Windows), where a line may be
// rewritten in place.
bool output_is_terminal();

// At the end of a run started from Explorer (see `waits_for_a_key`), shows "Press any key to
// close this window." and waits for a key, so that the run's last lines can be read before
// the window closes. Windows only; elsewhere it does nothing.
void keep_window_open();

// From now on an interrupt, a termination or a hang-up (POSIX), or Ctrl-C, Ctrl-Break and
// closing the window (Windows), ends the run with `line` (which ends in a newline) on standard
// error, after a newline that ends the console's line, so that the user learns what became of
// the archive. Each call replaces the line of the one before. The ending never waits for the
// console: where it does not take the text at once (nobody reads it), the text collected and
// then the line are given up, the line only where standard error is standard output too. Once
// the archive is `complete`, Windows ends such a run with status 0 (POSIX with the signal's,
// as any program).
void say_when_interrupted(const std::string& line, bool complete = false);

}  // namespace vek

#endif
