// The console on POSIX systems: text collected and written at a pace, and the handler of the
// signals that end a run, which removes the temporary archive and writes what the console had
// not shown yet and the line that tells what became of the archive before the signal takes
// its course.
#include "console_output.h"

#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "posix_calls.h"
#include "temporary_archive.h"

namespace vek {

extern const char* const program_name = "vek_packer";

std::vector<command_argument> command_line(int argc, char** argv) {
    std::vector<command_argument> arguments;
    for (int i = 0; i < argc; ++i) arguments.push_back({argv[i], false, {argv[i]}});
    return arguments;
}

void open_standard_descriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
        // The lowest free descriptor is taken, which is this one.
        const int null_device = open("/dev/null", (fd == 0 ? O_RDONLY : O_WRONLY) | O_NOCTTY);
        if (null_device >= 0 && null_device != fd) close(null_device);
    }
}

void keep_window_open() {}

void names_are_utf8(bool) {}

bool output_is_terminal() { return isatty(STDOUT_FILENO) == 1; }

bool error_goes_elsewhere() {
    struct stat output, error;
    return fstat(STDOUT_FILENO, &output) == 0 && fstat(STDERR_FILENO, &error) == 0 &&
           !same_inode(output, error);
}

void write_error_console(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
}

namespace {

// The signal handler may only touch these fixed buffers and flags.
char interrupted_line[1024];
volatile std::sig_atomic_t interrupted_length = 0;
// Console text not written yet (see write_console); its length is set only once its bytes
// are in place, and the writer blocks the signals while it writes and empties it.
char console_pending[64 << 10];
volatile std::sig_atomic_t console_pending_length = 0;
std::chrono::steady_clock::time_point console_written;  // when it was last written

// Writes all of `text` to `fd`; false, with errno, when a write fails.
bool write_all(int fd, const char* text, std::size_t size) {
    while (size > 0) {
        const ssize_t written = write(fd, text, size);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        text += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

extern "C" void remove_and_reraise(int signal_number) {
    remove_temporary_archive_when_ending();
    if ((signal_number == SIGINT || signal_number == SIGTERM || signal_number == SIGHUP) &&
        interrupted_length > 0) {
        // What the console has not shown yet goes first, so its lines end where the run did.
        const int saved = errno;
        write_all(STDOUT_FILENO, console_pending, static_cast<std::size_t>(console_pending_length));
        write_all(STDERR_FILENO, interrupted_line, static_cast<std::size_t>(interrupted_length));
        errno = saved;  // nothing more can be said
    }
    std::signal(signal_number, SIG_DFL);
    std::raise(signal_number);
}

// The signals whose default action ends a run, SIGKILL and SIGSTOP aside: interrupt, hang-up,
// quit, termination, a closed output pipe, the alarms, the user signals and the processor time
// limit.
constexpr int ending_signals[] = {SIGINT,  SIGTERM, SIGHUP,  SIGQUIT,   SIGPIPE, SIGALRM,
                                  SIGUSR1, SIGUSR2, SIGXCPU, SIGVTALRM, SIGPROF};

}  // namespace

sigset_t block_ending_signals() {
    sigset_t ending, previous;
    sigemptyset(&ending);
    for (int signal_number : ending_signals) sigaddset(&ending, signal_number);
    sigprocmask(SIG_BLOCK, &ending, &previous);
    return previous;
}

void handle_ending_signals() {
    std::signal(SIGXFSZ, SIG_IGN);
    for (int signal_number : ending_signals) {
        struct sigaction previous {};
        sigaction(signal_number, nullptr, &previous);
        if (previous.sa_handler == SIG_IGN || previous.sa_handler == remove_and_reraise) continue;
        struct sigaction action {};
        action.sa_handler = remove_and_reraise;
        sigemptyset(&action.sa_mask);
        sigaction(signal_number, &action, nullptr);
    }
}

bool flush_console() {
    if (console_pending_length == 0) return true;
    const sigset_t unblocked = block_ending_signals();
    const bool written =
        write_all(STDOUT_FILENO, console_pending, static_cast<std::size_t>(console_pending_length));
    const int error = errno;
    console_pending_length = 0;
    console_written = std::chrono::steady_clock::now();
    sigprocmask(SIG_SETMASK, &unblocked, nullptr);
    errno = error;
    return written;
}

bool write_console(std::string_view text) {
    const auto held = static_cast<std::size_t>(console_pending_length);
    if (text.size() > sizeof console_pending - held) {
        if (!flush_console()) return false;
        if (text.size() > sizeof console_pending)
            return write_all(STDOUT_FILENO, text.data(), text.size());
    }
    const auto now = static_cast<std::size_t>(console_pending_length);
    std::memcpy(console_pending + now, text.data(), text.size());
    console_pending_length = static_cast<std::sig_atomic_t>(now + text.size());
    return std::chrono::steady_clock::now() - console_written < console_pace || flush_console();
}

void say_when_interrupted(const std::string& line, bool) {
    const sigset_t unblocked = block_ending_signals();
    const std::string shown = "\n" + line;
    interrupted_length = 0;
    if (shown.size() <= sizeof interrupted_line) {
        std::memcpy(interrupted_line, shown.data(), shown.size());
        interrupted_length = static_cast<std::sig_atomic_t>(shown.size());
    }
    handle_ending_signals();
    sigprocmask(SIG_SETMASK, &unblocked, nullptr);
}

}  // namespace vek
