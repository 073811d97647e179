// Runs the built vek_packer in a chosen folder and collects what it printed, the way a user
// would start it from a console: POSIX fork and exec, or CreateProcess on Windows.
#ifndef VEK_TESTS_RUN_TOOL_H
#define VEK_TESTS_RUN_TOOL_H

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

struct tool_run {
    int status = -1;     // the exit status; 128 + the signal's number when a signal ended it;
                         // -1 when it could not be learnt
    std::string output;  // standard output, with CR LF read as LF
    std::int64_t peak_memory_kib = -1;  // its largest resident size, where it was measured
};

// Ways to corner the tool. The limits and the user are POSIX only.
struct run_options {
    std::int64_t file_size_limit = 0;  // > 0: RLIMIT_FSIZE in bytes, SIGXFSZ at its default
    std::int64_t memory_limit = 0;     // > 0: RLIMIT_AS in bytes
    bool unprivileged = false;         // when the tests run as root: run as the user nobody
    int file_mode_mask = -1;           // >= 0: the umask the run starts with
    bool own_console = false;          // Windows: a console of its own, as Explorer gives one
    bool console_handles = false;      // Windows, with `own_console`: standard handles are that
                                       // console's, as for a drop on the .exe; nothing is read
    bool quote_arguments = false;      // Windows: every argument in quotes, as Explorer and
                                       // shells quote a path with a space
    // Measure the run's largest resident size with /usr/bin/time, where it is installed. A
    // process forked from the test would count the test's own memory as its own.
    bool measure_peak_memory = false;
    int descriptor_limit = 0;  // > 0: RLIMIT_NOFILE, the most descriptors open at once
    int cores = 0;             // > 0: the run may use only this many cores, as on a small machine
    // Non-empty: standard output goes to this file ("/dev/null", "NUL"), as with a shell's
    // "> file", and only standard error is read.
    std::string output_to = "";
    // Non-empty: standard error goes to this file, as with a shell's "2> file", and only
    // standard output is read.
    std::string error_to = "";
    // POSIX: standard input, output and error are a terminal of their own (a pty), whose
    // other side the test reads and writes (`started_tool::output`), as a user's terminal.
    bool terminal = false;
    // POSIX: standard output is a pipe whose reader closed it before the run started, as
    // `vek_packer pack.QOR | true` may give; only standard error is read, where it goes to
    // `error_to`.
    bool output_closed_first = false;
    // POSIX: standard output is a pipe whose writing end is non-blocking, as some launchers
    // leave it: a write the pipe has no room for fails at once.
    bool output_nonblocking = false;
};

// A run that has been started and whose output has not been read yet: while nobody reads
// it, the tool stops in its first console write past the pipe's capacity.
struct started_tool {
    std::intptr_t process = -1;    // pid, or the process handle on Windows
    std::intptr_t output = -1;     // the read end of its output pipe
    std::string output_read;       // what `read_until` has read of it so far
    std::string peak_memory_file;  // where /usr/bin/time writes the peak, when measured
    int ended_status = -1;         // once `ends_within` has seen it end: its status
};

started_tool start_program(const std::string& program, const std::vector<std::string>& arguments,
                           const std::filesystem::path& folder, const run_options& options = {});
tool_run finish(started_tool& started);  // reads all it prints and waits for its end

// Reads what the started run prints until `text` has appeared (or the output ends); returns
// all it has printed so far. `finish` gives that output too.
const std::string& read_until(started_tool& started, const std::string& text);

// Closes the test's end of the run's output pipe, as a reader that has read enough does: the
// run's later writes find no reader. `finish` then only waits for the run's end.
void close_output(started_tool& started);

// Waits up to `milliseconds` for the started run to end without reading its output, as a
// console that takes nothing more would; true where it ended (`finish` then gives its status).
bool ends_within(started_tool& started, int milliseconds);

// Ends a started run at once, the way SIGKILL or End task does: no handler of its own runs.
void stop_now(started_tool& started);

// Runs the tool with these arguments in `folder` and waits for it to end. A run that packed
// gives its walk of the member folder only a moment once the members are copied (30 ms on a
// small run), and a machine busy with other work, or a sanitizer, may give the walk less than
// it needs: the run then says the folder was not walked to its end, which is sound but tells
// nothing of what a test looks at. Such a run is made again, up to 20 times, as a user would on
// a machine with time to spare; a walk that is never whole still shows as left.
tool_run run_tool(const std::vector<std::string>& arguments, const std::filesystem::path& folder,
                  const run_options& options = {});
started_tool start_tool(const std::vector<std::string>& arguments,
                        const std::filesystem::path& folder, const run_options& options = {});

// Paths and arguments are 8-bit text: bytes on POSIX, UTF-8 on Windows.

// The path of a program that the build put beside the test binary (".exe" added on Windows).
std::string program_beside_tests(const std::string& name);

// The path of the vek_packer binary that the build put beside the test binary.
std::string tool_path();

// strace, for tests that trace the tool or make its system calls fail (POSIX): its path, or
// empty where it is missing or may not trace here.
std::string strace_path();

// Starts the tool under strace with these options (`-e inject=...`, say), following forks
// and printing nothing of its own; the run's exit status is the tool's.
started_tool start_traced(const std::vector<std::string>& strace_options,
                          const std::vector<std::string>& arguments,
                          const std::filesystem::path& folder, const run_options& options = {});

// The system calls an strace output file shows, in order: each one's name and its line.
std::vector<std::pair<std::string, std::string>> traced_calls(const std::string& trace_file);

// How many calls of each kind the loader and the C library's start-up make before the tool's
// `main` runs: strace's "when=" counts those too, so the tool's k-th call of a kind is number
// k plus this count. Empty when the tool's first call (its check of descriptor 0) was not
// seen in the trace.
std::map<std::string, int> calls_before_main();

// The numeric user and group `unprivileged` runs as (the user nobody).
constexpr int unprivileged_id = 65534;

#endif
