// What the console's sides (console_output_posix.cpp, console_output_win32.cpp) give the
// console that both systems share (console_output.cpp): the final writes of its text, the
// writer thread and its semaphores, and what keeps the ending handler and the run's thread
// off the console's text at once. Not part of the seam.
#ifndef VEK_CONSOLE_OUTPUT_SHARED_H
#define VEK_CONSOLE_OUTPUT_SHARED_H

#include <cstddef>
#include <cstdint>

namespace vek {

// Each side's primitives.

enum class write_outcome {
    written,  // every byte
    gone,     // standard output went away (its pipe's reader closed it)
    failed,   // with the system's error, for `last_error_text`
};

// Writes console text to standard output and waits until it is taken: on POSIX as it is; on
// Windows in UTF-16 to a console, in the redirected code page elsewhere. `written` is how many
// of its bytes were taken before a failure.
write_outcome write_output(const char* text, std::size_t size, std::size_t& written);

// Whether the ending handler runs on the run's own thread, interrupting it wherever it is
// (POSIX: a signal), or on a thread of its own while the run's thread goes on (Windows).
extern const bool ending_interrupts_the_run;

// Readies the writes the ending handler makes, once, before it can run: learns whether
// standard error goes elsewhere than standard output.
void prepare_writes_without_waiting();

// Standard error goes to another place than standard output (as `prepare_writes_without_waiting`
// found).
bool error_was_elsewhere();

// Writes to standard output or error from the ending handler (POSIX: async-signal-safe),
// waiting for them at most until `deadline` (see `steady_milliseconds`): what they have not
// taken by then is given up. True when all of it was written. POSIX opens a pipe or a terminal
// anew for it, without waiting, so that no other process sees the descriptor it shares
// change, and waits with poll; Windows writes on a thread of its own that it gives up at the
// deadline.
bool write_output_by(std::int64_t deadline, const char* text, std::size_t size);
bool write_error_by(std::int64_t deadline, const char* text, std::size_t size);

// A moment's sleep and a steady clock in milliseconds, for the ending handler's bounded wait.
void nap_a_millisecond();
std::int64_t steady_milliseconds();

// Starts `loop` on a thread of its own that writes the console, where standard output may wait
// (a terminal, a pipe, a socket) and a thread can be had, with the signals that end a run
// blocked there; false where the run's thread writes the console itself (always on Windows,
// where a wait between two threads costs about a millisecond under Wine).
bool start_console_writer(void (*loop)());

// Waits until the writer's `loop` has returned.
void join_console_writer();

// The two semaphores between the run's thread and the writer: text handed over, text written.
void post_handed();
void wait_handed();
void post_written();
void wait_written();

// Keeps the ending handler off the console's text while the run's thread (the only one that
// enters) changes it, from `enter_console_section` to `leave_console_section`. Windows takes
// the console's lock, which the handler takes too. POSIX blocks the ending signals where text
// is `moving` (handed over, or the interrupted line set); an append alone needs nothing there,
// since its length is set only once its bytes are in place, and the handler, which interrupts
// the run's thread, sees it before or after.
void enter_console_section(bool moving);
void leave_console_section(bool moving);

// The ending handler takes the console for good: Windows waits for the run's thread to leave
// its section; nothing on POSIX, whose handler has interrupted that thread.
void hold_console_for_ending();

// The status a console event ends the run with once the archive is `complete` (Windows: 0,
// else that of an interrupted console program); POSIX ends with the signal's.
void end_with_status_when_complete(bool complete);

}  // namespace vek

#endif
