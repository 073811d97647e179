// The console on POSIX systems: the command line as it is, the final writes of console text,
// the writer thread where a write may wait (a terminal, a pipe), and the writes a signal's
// handler makes without waiting.
#include "console_output.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <semaphore.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "console_output_shared.h"
#include "posix_calls.h"

namespace vek {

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

// Writes all of `text` to `fd`, counting what was taken in `done`; false, with errno, when a
// write fails.
bool write_all(int fd, const char* text, std::size_t size, std::size_t& done) {
    done = 0;
    while (done < size) {
        const ssize_t written = write(fd, text + done, size - done);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) {
            if (written == 0) errno = EIO;
            return false;
        }
        done += static_cast<std::size_t>(written);
    }
    return true;
}

bool is_null_device(const struct stat& status) {
    struct stat null_device;
    return S_ISCHR(status.st_mode) && stat("/dev/null", &null_device) == 0 &&
           status.st_rdev == null_device.st_rdev;
}

bool error_elsewhere = false;

// Writes `text` to standard output or error (`fd`) from the ending handler
// (async-signal-safe), waiting at most until `deadline`; true when all of it went. A regular
// file or the null device takes it at once; a socket is sent to without waiting; a pipe or a
// terminal is opened anew, without waiting, through the descriptor, so that its file
// description, which other processes share (the shell's terminal), never changes. Where it
// can't be opened anew (no descriptor free, no /proc), it is written in pieces of PIPE_BUF
// bytes, which a pipe that poll says takes text takes at once.
bool write_nowait(int fd, std::int64_t deadline, const char* text, std::size_t size) {
    struct stat status;
    if (fstat(fd, &status) != 0) return false;
    int own = -1;
    const bool waits = !S_ISREG(status.st_mode) && !is_null_device(status);
    const bool socket = S_ISSOCK(status.st_mode);
    if (waits && !socket) {
        // The name the system shows the descriptor under, made without allocating.
        const char* const shown = fd == STDOUT_FILENO ? "/proc/self/fd/1" : "/proc/self/fd/2";
        own = open(shown, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        struct stat opened;
        if (own >= 0 && (fstat(own, &opened) != 0 || !same_inode(opened, status))) {
            close(own);
            own = -1;
        }
    }
    const int to = own >= 0 ? own : fd;
    bool all = true;
    while (size > 0) {
        if (waits) {
            // Until it takes text, or the deadline.
            const std::int64_t left = deadline - steady_milliseconds();
            pollfd ready{to, POLLOUT, 0};
            const int polled = left > 0 ? poll(&ready, 1, static_cast<int>(left)) : 0;
            if (polled < 0 && errno == EINTR) continue;
            if (polled != 1 || (ready.revents & POLLOUT) == 0) {
                all = false;
                break;
            }
        }
        ssize_t written;
        if (socket)
            written = send(fd, text, size, MSG_DONTWAIT | MSG_NOSIGNAL);
        else if (waits && own < 0)
            written = write(fd, text, std::min<std::size_t>(size, PIPE_BUF));
        else
            written = write(to, text, size);
        if (written < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (written <= 0) {
            all = false;
            break;
        }
        text += written;
        size -= static_cast<std::size_t>(written);
    }
    if (own >= 0) close(own);
    return all;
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

// The semaphores between the run's thread and the writer, which nothing destroys: the writer
// ends only as the process does.
sem_t handed{};
sem_t written{};
void (*writer_loop)() = nullptr;
pthread_t writer_thread{};

extern "C" void* run_writer(void*) {
    writer_loop();
    return nullptr;
}

void wait_on(sem_t& semaphore) {
    while (sem_wait(&semaphore) != 0 && errno == EINTR) {}
}

sigset_t section_mask;  // what `enter_console_section` blocked the signals from

}  // namespace

write_outcome write_output(const char* text, std::size_t size, std::size_t& done) {
    if (write_all(STDOUT_FILENO, text, size, done)) return write_outcome::written;
    // A pipe whose reader has gone: its SIGPIPE ends nothing (see ending_signals.h).
    return errno == EPIPE ? write_outcome::gone : write_outcome::failed;
}

extern const bool ending_interrupts_the_run = true;

void prepare_writes_without_waiting() { error_elsewhere = error_goes_elsewhere(); }

bool error_was_elsewhere() { return error_elsewhere; }

bool write_output_by(std::int64_t deadline, const char* text, std::size_t size) {
    return write_nowait(STDOUT_FILENO, deadline, text, size);
}

bool write_error_by(std::int64_t deadline, const char* text, std::size_t size) {
    return write_nowait(STDERR_FILENO, deadline, text, size);
}

void nap_a_millisecond() {
    const timespec moment{0, 1000000};
    nanosleep(&moment, nullptr);
}

std::int64_t steady_milliseconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

bool start_console_writer(void (*loop)()) {
    struct stat output;
    if (fstat(STDOUT_FILENO, &output) != 0 || S_ISREG(output.st_mode) || is_null_device(output))
        return false;
    if (sem_init(&handed, 0, 0) != 0 || sem_init(&written, 0, 0) != 0) return false;
    writer_loop = loop;
    pthread_attr_t settings;
    if (pthread_attr_init(&settings) != 0) return false;
    // It takes the run's signal mask, the ending signals blocked: they are the run's thread's.
    const sigset_t unblocked = block_ending_signals();
    const bool started = pthread_attr_setstack(&settings, writer_stack, sizeof writer_stack) == 0 &&
                         pthread_create(&writer_thread, &settings, run_writer, nullptr) == 0;
    // Where no thread can be had, the run's thread writes the console itself.
    sigprocmask(SIG_SETMASK, &unblocked, nullptr);
    pthread_attr_destroy(&settings);
    return started;
}

void join_console_writer() { pthread_join(writer_thread, nullptr); }

void post_handed() { sem_post(&handed); }
void wait_handed() { wait_on(handed); }
void post_written() { sem_post(&written); }
void wait_written() { wait_on(written); }

void enter_console_section(bool moving) {
    if (moving) section_mask = block_ending_signals();
}

void leave_console_section(bool moving) {
    if (!moving) return;
    const int error = errno;
    sigprocmask(SIG_SETMASK, &section_mask, nullptr);
    errno = error;
}

void hold_console_for_ending() {}

void end_with_status_when_complete(bool) {}

}  // namespace vek
