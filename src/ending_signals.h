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

// Has an ending remove what the run made with `remove`, before anything is said. Sets the
// handler up.
void remove_when_ending(ending_step remove);

// Has an ending then tell the user with `tell`: on POSIX after an interrupt, a termination or
// a hang-up (the other signals end the run without a word), on Windows after any console
// event. Sets the handler up.
void tell_when_ending(ending_step tell);

}  // namespace vek

#endif
