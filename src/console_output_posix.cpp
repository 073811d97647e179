// The console on POSIX systems: text collected and written at a pace (by a thread of its own
// where a write may wait), and what a signal that ends the run tells: what the console had not
// shown yet and the line that says what became of the archive.
#include "console_output.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fcntl.h>
#include <pthread.h>
#include <semaphore.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "ending_signals.h"
#include "posix_calls.h"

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

// The signal handler may only touch these fixed buffers, flags and lock-free atomics.
char interrupted_line[1024];
volatile std::sig_atomic_t interrupted_length = 0;
// Console text not written yet (see write_console); its length is set only once its bytes
// are in place, and the run's thread blocks the signals while it writes or hands it over.
char console_pending[64 << 10];
volatile std::sig_atomic_t console_pending_length = 0;
std::chrono::steady_clock::time_point console_written;  // when it was last written or sent

// Where a write to standard output may wait (a terminal, a pipe, a socket, a device), a
// thread of its own writes the console, so that the run's thread goes on while a terminal
// shows its text or a pipe's reader takes it. The run's thread hands it what it collected:
// `console_sent` holds it, `sent_length` bytes of which `sent_done` are written or given up.
// The signal handler waits until they are all done before it writes what came after them.
char console_sent[sizeof console_pending];
std::atomic<std::size_t> sent_length{0};
std::atomic<std::size_t> sent_done{0};
static_assert(std::atomic<std::size_t>::is_always_lock_free);

// The hand-over between the run's thread and the writer, which nothing destroys (the writer
// never ends, and exit must leave what it waits on as it is). It takes no lock: a signal
// may end the run while its thread is anywhere, and its handler waits for the writer, which
// so never waits for anything the run's thread holds. A semaphore tells the writer that
// `console_sent` holds text, another tells the run's thread that the writer is done with it.
struct console_writer {
    sem_t handed{};
    sem_t written{};
    bool waiting = false;       // (the run's thread's) handed over and `written` not taken yet
    std::atomic<int> error{0};  // errno of a write that failed, told at the next console call
    pthread_t run_thread{};
    bool pipe_signal_reaches_run = false;  // the run's thread does not block SIGPIPE
};
static_assert(std::is_trivially_destructible_v<console_writer>);

enum class writer_state { not_started, running, none };
writer_state writer_is = writer_state::not_started;
console_writer writer;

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

[[noreturn]] void wait_for_the_end() {
    for (;;) pause();
}

// A write to a pipe whose reader has gone raises SIGPIPE on the thread that made it, where
// the writer blocks it. Where the run's thread would have met it, it is raised there, and the
// writer never says it is done: the run ends as it would have at its own write.
void output_pipe_closed() {
    struct sigaction current {};
    sigaction(SIGPIPE, nullptr, &current);
    if (current.sa_handler == SIG_IGN || !writer.pipe_signal_reaches_run) return;
    pthread_kill(writer.run_thread, SIGPIPE);
    wait_for_the_end();
}

// Writes what was handed over; 0, or the errno of the write that failed.
int write_sent() {
    const std::size_t length = sent_length.load();
    for (std::size_t done = 0; done < length;) {
        const ssize_t written = write(STDOUT_FILENO, console_sent + done, length - done);
        const int error = written < 0 ? errno : EIO;
        if (written > 0) {
            done += static_cast<std::size_t>(written);
            continue;
        }
        if (error == EINTR) continue;
        sent_done.store(length);  // lost, as text whose write failed on the run's thread
        if (error == EPIPE) output_pipe_closed();
        return error;
    }
    sent_done.store(length);
    return 0;
}

void wait_on(sem_t& semaphore) {
    while (sem_wait(&semaphore) != 0 && errno == EINTR) {}
}

extern "C" void* write_handed_over(void*) {
    for (;;) {
        wait_on(writer.handed);
        const int error = write_sent();
        if (error != 0 && writer.error.load() == 0) writer.error.store(error);
        sem_post(&writer.written);
    }
}

// The writer's stack, its own: a stack the system makes could be that of a thread that has
// ended, or not, as the threads were quick, and a run's calls would differ from run to run.
// The C library keeps a thread's own variables at the top of its stack: ThreadSanitizer's
// take about 900 KiB of it.
#ifdef __SANITIZE_THREAD__
alignas(4096) char writer_stack[4 << 20];
#else
alignas(4096) char writer_stack[256 << 10];
#endif

// Starts the writer where standard output may wait and a thread can be started.
void start_writer() {
    writer_is = writer_state::none;
    struct stat output;
    if (fstat(STDOUT_FILENO, &output) != 0 || S_ISREG(output.st_mode)) return;
    struct stat null_device;
    if (S_ISCHR(output.st_mode) && stat("/dev/null", &null_device) == 0 &&
        output.st_rdev == null_device.st_rdev) {
        return;
    }
    sigset_t mask;
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    if (sem_init(&writer.handed, 0, 0) != 0 || sem_init(&writer.written, 0, 0) != 0) return;
    writer.run_thread = pthread_self();
    writer.pipe_signal_reaches_run = sigismember(&mask, SIGPIPE) == 0;
    pthread_attr_t settings;
    if (pthread_attr_init(&settings) != 0) return;
    pthread_t thread;
    // It takes the run's signal mask, the ending signals blocked: they are the run's thread's.
    const sigset_t unblocked = block_ending_signals();
    if (pthread_attr_setstack(&settings, writer_stack, sizeof writer_stack) == 0 &&
        pthread_attr_setdetachstate(&settings, PTHREAD_CREATE_DETACHED) == 0 &&
        pthread_create(&thread, &settings, write_handed_over, nullptr) == 0) {
        writer_is = writer_state::running;
    }
    // Where no thread can be had, the run's thread writes the console itself.
    sigprocmask(SIG_SETMASK, &unblocked, nullptr);
    pthread_attr_destroy(&settings);
}

// False, with errno, where a write the writer made has failed.
bool writer_failed() {
    if (writer_is != writer_state::running) return false;
    const int error = writer.error.load();
    if (error == 0) return false;
    errno = error;
    return true;
}

// Waits until the writer has written what it was handed; false, with errno, where a write
// failed. The ending signals are never blocked here: the run's thread may have to take one.
bool writer_done() {
    if (writer.waiting) wait_on(writer.written);
    writer.waiting = false;
    return !writer_failed();
}

// What an ending signal tells, once the temporary archive is gone (async-signal-safe). What
// the console has not shown yet goes first, so its lines end where the run did: once the
// writer has written what it was handed, what the run's thread collected since. (The run's
// thread is here: nothing more is handed over.)
void tell_interrupted() {
    if (interrupted_length == 0) return;
    while (sent_done.load() != sent_length.load()) {
        const timespec moment{0, 1000000};
        nanosleep(&moment, nullptr);
    }
    write_all(STDOUT_FILENO, console_pending, static_cast<std::size_t>(console_pending_length));
    write_all(STDERR_FILENO, interrupted_line, static_cast<std::size_t>(interrupted_length));
}

// Writes the collected text on the run's thread.
bool write_pending() {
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

// Hands the collected text to the writer once it is done with what it had, and returns
// without waiting for it to be written. The writer is told before the signals are unblocked:
// a handler that finds text handed over can count on it being written.
bool hand_over() {
    if (!writer_done()) return false;
    if (console_pending_length == 0) return true;
    const sigset_t unblocked = block_ending_signals();
    const auto length = static_cast<std::size_t>(console_pending_length);
    std::memcpy(console_sent, console_pending, length);
    sent_done.store(0);
    sent_length.store(length);
    console_pending_length = 0;
    writer.waiting = true;
    sem_post(&writer.handed);
    sigprocmask(SIG_SETMASK, &unblocked, nullptr);
    console_written = std::chrono::steady_clock::now();
    return true;
}

}  // namespace

bool send_console() {
    // The first write (the banner) is made at once; a run that writes again has the writer
    // write from then on. (Started before the run's other threads, it made a run at a
    // terminal about a third slower.)
    if (writer_is == writer_state::not_started &&
        console_written != std::chrono::steady_clock::time_point{}) {
        start_writer();
    }
    if (writer_is != writer_state::running) return console_pending_length == 0 || write_pending();
    return hand_over();
}

bool flush_console() {
    if (!send_console()) return false;
    if (writer_is != writer_state::running) return true;
    return writer_done();
}

bool write_console(std::string_view text) {
    if (writer_failed()) return false;
    const auto held = static_cast<std::size_t>(console_pending_length);
    if (text.size() > sizeof console_pending - held) {
        if (text.size() > sizeof console_pending) {
            return flush_console() && write_all(STDOUT_FILENO, text.data(), text.size());
        }
        return send_console() && write_console(text);
    }
    const auto now = static_cast<std::size_t>(console_pending_length);
    std::memcpy(console_pending + now, text.data(), text.size());
    console_pending_length = static_cast<std::sig_atomic_t>(now + text.size());
    return std::chrono::steady_clock::now() - console_written < console_pace || send_console();
}

void say_when_interrupted(const std::string& line, bool) {
    const sigset_t unblocked = block_ending_signals();
    const std::string shown = "\n" + line;
    interrupted_length = 0;
    if (shown.size() <= sizeof interrupted_line) {
        std::memcpy(interrupted_line, shown.data(), shown.size());
        interrupted_length = static_cast<std::sig_atomic_t>(shown.size());
    }
    tell_when_ending(tell_interrupted);
    sigprocmask(SIG_SETMASK, &unblocked, nullptr);
}

}  // namespace vek
