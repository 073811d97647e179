// The console events that end a run on Windows: Ctrl-C, Ctrl-Break, closing the window,
// logging off or shutting down. One handler removes the temporary file, tells what became
// of it and ends the process.
#include "ending_signals.h"

#include <atomic>

#include <windows.h>

#include "windows_calls.h"

namespace vek {

namespace {

std::atomic<ending_step> remove_step{nullptr};
std::atomic<ending_step> tell_step{nullptr};
// The status of an interrupted console program, or 0 once the archive is complete.
std::atomic<UINT> ending_status{STATUS_CONTROL_C_EXIT};

// The system gives the handler about 5 seconds after a close, logoff or shutdown; this takes
// milliseconds. It is only sent logoff and shutdown because the program loads no user32.dll.
// The status is read after `tell`, which holds the console's line from then on, so that the
// status is the one given with the line it wrote.
BOOL WINAPI end_on_console_event(DWORD) {
    if (const ending_step remove = remove_step.load()) remove();
    if (const ending_step tell = tell_step.load()) tell();
    ExitProcess(ending_status.load());
}

// Sets the handler up; until the system takes it, each call tries again. Without it a console
// event ends the run as it ends any program, and the next run removes what this one left.
void handle_console_events() {
    static bool handled = false;
    if (!handled) handled = SetConsoleCtrlHandler(end_on_console_event, TRUE) != 0;
}

}  // namespace

void handle_ending_signals() { handle_console_events(); }

void end_as_if_interrupted() {
    end_on_console_event(CTRL_C_EVENT);
    ExitProcess(ending_status.load());
}

void end_with_status_when_ending(UINT status) { ending_status.store(status); }

void remove_when_ending(ending_step remove) {
    remove_step.store(remove);
    handle_console_events();
}

void tell_when_ending(ending_step tell) {
    tell_step.store(tell);
    handle_console_events();
}

}  // namespace vek
