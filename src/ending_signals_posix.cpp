// The signals that end a run on POSIX systems: one handler for all of them, which removes the
// temporary file, tells what became of it and then lets the signal take its course.
#include "ending_signals.h"

#include <atomic>
#include <cerrno>
#include <csignal>

#include <signal.h>
#include <unistd.h>

#include "posix_calls.h"

namespace vek {

namespace {

// The signals whose default action ends a run, SIGKILL and SIGSTOP aside: interrupt, hang-up,
// quit, termination, a closed output pipe, the alarms, the user signals and the processor time
// limit.
constexpr int ending_signals[] = {SIGINT,  SIGTERM, SIGHUP,  SIGQUIT,   SIGPIPE, SIGALRM,
                                  SIGUSR1, SIGUSR2, SIGXCPU, SIGVTALRM, SIGPROF};

std::atomic<ending_step> remove_step{nullptr};
std::atomic<ending_step> tell_step{nullptr};
static_assert(std::atomic<ending_step>::is_always_lock_free);

extern "C" void end_the_run(int signal_number, siginfo_t* info, void*) {
    const int saved = errno;
    // The system's SIGPIPE at the run's own write to a pipe whose reader has gone: the write
    // fails with EPIPE, and the console goes on without that output.
    if (signal_number == SIGPIPE && info != nullptr && info->si_code == SI_USER &&
        info->si_pid == getpid()) {
        errno = saved;
        return;
    }
    if (const ending_step remove = remove_step.load()) remove();
    if (signal_number == SIGINT || signal_number == SIGTERM || signal_number == SIGHUP) {
        if (const ending_step tell = tell_step.load()) tell();
    }
    errno = saved;  // nothing more can be said
    std::signal(signal_number, SIG_DFL);
    std::raise(signal_number);
}

}  // namespace

// A signal ignored when the run started (nohup) stays ignored. Past the file size limit a
// write then fails with EFBIG, which the run reports, instead of SIGXFSZ ending the process.
void handle_ending_signals() {
    static bool handled = false;
    if (handled) return;
    handled = true;
    std::signal(SIGXFSZ, SIG_IGN);
    for (int signal_number : ending_signals) {
        struct sigaction previous {};
        sigaction(signal_number, nullptr, &previous);
        if ((previous.sa_flags & SA_SIGINFO) == 0 && previous.sa_handler == SIG_IGN) continue;
        struct sigaction action {};
        action.sa_sigaction = end_the_run;
        action.sa_flags = SA_SIGINFO;
        sigemptyset(&action.sa_mask);
        sigaction(signal_number, &action, nullptr);
    }
}

void end_as_if_interrupted() {
    kill(getpid(), SIGINT);
    for (;;) pause();
}

sigset_t block_ending_signals() {
    sigset_t ending, previous;
    sigemptyset(&ending);
    for (int signal_number : ending_signals) sigaddset(&ending, signal_number);
    sigprocmask(SIG_BLOCK, &ending, &previous);
    return previous;
}

void remove_when_ending(ending_step remove) {
    remove_step.store(remove);
    handle_ending_signals();
}

void tell_when_ending(ending_step tell) {
    tell_step.store(tell);
    handle_ending_signals();
}

}  // namespace vek
