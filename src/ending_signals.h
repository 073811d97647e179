// What happens when a signal (POSIX) or a console event (Windows) ends the run. One handler,
// installed here and nowhere else, first removes what the run made, then tells the user what
// became of the archive, each through the step its own unit registered (the temporary
// archive, the console), and the run then ends as the signal would have it (POSIX: with the
// signal's status) or with the status the console gave (Windows). A step runs inside the
// handler: on POSIX it makes only async-signal-safe calls, and on Windows it runs on a thread
// the system starts for the event.
#ifndef VEK_ENDING_SIGNALS_H
#define VEK_ENDING_SIGNALS_H

namespace vek {

using ending_step = void (*)();

// Sets the handler up from the run's start, before its first console write: a signal or a
// console event then ends the run through it. On POSIX a SIGPIPE that the run's own write to a
// pipe nobody reads any more raises ends nothing: the write fails (EPIPE), and the run goes
// on without that console. Another process's SIGPIPE ends the run as any ending signal does.
void handle_ending_signals();

// Has an ending remove what the run made with `remove`, before anything is said. Sets the
// handler up.
void remove_when_ending(ending_step remove);

// Has an ending then tell the user with `tell`: on POSIX after an interrupt, a termination or
// a hang-up (the other signals end the run without a word), on Windows after any console
// event. Sets the handler up.
void tell_when_ending(ending_step tell);

// Ends the run here as an interrupt would, through the same handler and steps: on POSIX an
// interrupt sent to the process (which the run's thread takes, wherever it is), on Windows the
// console event's handler called on this thread while the run's thread goes on. For the test
// of an ending that comes while the run's thread writes the console.
[[noreturn]] void end_as_if_interrupted();

}  // namespace vek

#endif
