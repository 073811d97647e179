/*
 * Starts a program as a child process, gathers what it prints and turns its end into a status,
 * with one implementation for Windows and one for Linux. Each start goes through start_program, to
 * which start_tool adds a memory measurement and start_traced a run under strace. The started_tool
 * it returns carries the state between calls: the process, the test's end of the output channel
 * (-1 once closed) and the text read so far. read_until, ends_within, close_output and stop_now
 * work on a started run. finish comes last and once, as it reads the remaining output, waits for
 * the process and gives up what the run held.
 */
#include "run_tool.h"

#include "scratch.h"

#include <stdexcept>
#include <utility>

#ifdef _WIN32
#include <windows.h>
#else
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <grp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>
#include <linux/close_range.h>
#endif

started_tool start_tool(const std::vector<std::string>& arguments,
                        const std::filesystem::path& folder, const run_options& options) {
#ifndef _WIN32
    // Where this program is missing the tool is started directly, and the result then carries no
    // measured peak.
    if (options.measure_peak_memory && access("/usr/bin/time", X_OK) == 0) {
        std::string peak_file =
            (std::filesystem::temp_directory_path() / "vek_packer_peak_XXXXXX").string();
        // mkstemp replaces the X characters in place and creates the file, so the name is this
        // run's own even when tests run in parallel. Only the name is needed, hence the close;
        // finish reads the file and removes it.
        const int fd = mkstemp(peak_file.data());
        if (fd < 0) throw std::runtime_error("mkstemp");
        close(fd);
        // The measuring program writes its figure to the file and not to standard error, so the
        // tool's captured output stays as it was. It also ends with the tool's own exit status,
        // which finish then reports.
        std::vector<std::string> timed = {"-f", "%M", "-o", peak_file, tool_path()};
        timed.insert(timed.end(), arguments.begin(), arguments.end());
        started_tool started = start_program("/usr/bin/time", timed, folder, options);
        started.peak_memory_file = peak_file;
        return started;
    }
#endif
    return start_program(tool_path(), arguments, folder, options);
}

// Runs the tool to its end, and again while its output holds the phrase searched for below. Each
// repeat works in the same folder, so it meets whatever the run before left there. The search sees
// only text that came through the pipe, not text sent to a file by the options.
tool_run run_tool(const std::vector<std::string>& arguments, const std::filesystem::path& folder,
                  const run_options& options) {
    for (int made = 1;; ++made) {
        started_tool started = start_tool(arguments, folder, options);
        tool_run run = finish(started);
        // The 20th run is returned whatever it printed, so the loop always ends.
        if (made == 20 || run.output.find("not walked to its end") == std::string::npos) return run;
    }
}

#ifdef _WIN32

namespace {

// The first call only measures and the second fills the string. The length is passed explicitly,
// so no terminating zero is counted in the result; for empty text both calls return 0 and the
// result is empty.
std::wstring from_utf8(const std::string& text) {
    const int length =
        MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(),
                        length);
    return wide;
}

}  // namespace

// Found from the running test binary's own path, so it does not depend on the current folder.
std::string tool_path() {
    wchar_t self[32768];
    const DWORD length = GetModuleFileNameW(nullptr, self, 32768);
    const std::filesystem::path program(std::wstring(self, length));
    return (program.parent_path() / "vek_packer.exe").u8string();
}

namespace {

// Quotes one argument so that the C runtime's start-up splits the command line back into it.
// Plain words stay unquoted unless `always`, so that the wildcards in them are expanded.
std::string quoted(const std::string& argument, bool always = false) {
    // An empty argument must be quoted even when plain, or it would vanish from the command line.
    if (!always && !argument.empty() && argument.find_first_of(" \t\"") == std::string::npos) {
        return argument;
    }
    std::string out = "\"";
    std::size_t backslashes = 0;
    for (char c : argument) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        // Backslashes are special only before a quote: there each is doubled and one more escapes
        // the quote itself. One backslash and a quote give 1 * 2 + 1 = 3 backslashes before the
        // quote; before any other character the count stays as it was.
        if (c == '"') backslashes = backslashes * 2 + 1;
        out.append(backslashes, '\\');
        backslashes = 0;
        out.push_back(c);
    }
    // Backslashes at the end stand before the closing quote, so they are doubled too; otherwise
    // the last one would escape that quote and the next argument would run into this one.
    out.append(backslashes * 2, '\\');
    return out + "\"";
}

// Standard output is in text mode on Windows, so every "\n" the tool prints arrives as CR LF.
std::string with_lf_line_ends(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Only a CR directly before an LF is dropped: "a\r\r\nb" becomes "a\r\nb", and a CR at the
        // very end stays. The callers therefore convert the whole text and not single chunks, as a
        // chunk may end between the two.
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        out.push_back(text[i]);
    }
    return out;
}

}  // namespace

std::string program_beside_tests(const std::string& name) {
    return (std::filesystem::u8path(tool_path()).parent_path() / (name + ".exe")).u8string();
}

started_tool start_program(const std::string& program, const std::vector<std::string>& arguments,
                           const std::filesystem::path& folder, const run_options& options) {
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE read_end, write_end;
    if (!CreatePipe(&read_end, &write_end, &inherit, 0)) throw std::runtime_error("CreatePipe");
    // The child must not inherit the reading end: while it held a copy, closing the test's end
    // would not break the pipe for it.
    SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    // The new console's own handles are used only when both options are set; nothing is then
    // inherited and the pipe stays empty.
    const bool console_handles = options.own_console && options.console_handles;
    HANDLE output_file = INVALID_HANDLE_VALUE;
    if (!options.output_to.empty()) {
        output_file = CreateFileW(from_utf8(options.output_to).c_str(), GENERIC_WRITE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
        if (output_file == INVALID_HANDLE_VALUE) throw std::runtime_error("CreateFile output");
    }
    HANDLE error_file = INVALID_HANDLE_VALUE;
    if (!options.error_to.empty()) {
        error_file = CreateFileW(from_utf8(options.error_to).c_str(), GENERIC_WRITE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, CREATE_ALWAYS,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
        if (error_file == INVALID_HANDLE_VALUE) throw std::runtime_error("CreateFile error");
    }
    if (!console_handles) {
        // With this flag all three handles are taken from here, so standard input has to be passed
        // on explicitly. Output and errors share the pipe unless one of them has a file.
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdOutput = output_file != INVALID_HANDLE_VALUE ? output_file : write_end;
        startup.hStdError = error_file != INVALID_HANDLE_VALUE ? error_file : write_end;
        startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    }
    std::string command_line = quoted(program);
    for (const std::string& argument : arguments) {
        command_line += " " + quoted(argument, options.quote_arguments);
    }
    // Arguments are UTF-8 here and reach the tool as the UTF-16 command line a user's shell
    // or Explorer gives it.
    PROCESS_INFORMATION process{};
    std::wstring wide_command_line = from_utf8(command_line);
    // A run limited to some cores starts suspended, so that the limit holds before its first
    // instruction.
    const DWORD flags =
        (options.own_console ? CREATE_NEW_CONSOLE : 0) | (options.cores > 0 ? CREATE_SUSPENDED : 0);
    // Wine's process start fails now and then with an internal error when many start at once
    // (seen under ctest -j 8): that start is tried again, as it is no fault of the tool.
    BOOL started = FALSE;
    for (int tries = 0; !started && tries < 5; ++tries) {
        if (tries > 0) Sleep(100);
        // CreateProcessW may write into the command line it is given, so each try gets a fresh
        // copy.
        std::wstring line = wide_command_line;
        started = CreateProcessW(from_utf8(program).c_str(), line.data(), nullptr, nullptr,
                                 !console_handles, flags, nullptr, folder.wstring().c_str(),
                                 &startup, &process);
        // Any other error ends the tries at once, as waiting would not help.
        if (!started && GetLastError() != ERROR_INTERNAL_ERROR) break;
    }
    // The child has its own copy by now. If this one stayed open, reading would never come to an
    // end after the child's exit.
    CloseHandle(write_end);
    if (output_file != INVALID_HANDLE_VALUE) CloseHandle(output_file);
    if (error_file != INVALID_HANDLE_VALUE) CloseHandle(error_file);
    if (!started) {
        CloseHandle(read_end);
        throw std::runtime_error("CreateProcess " + program + ": error " +
                                 std::to_string(GetLastError()));
    }
    if (options.cores > 0) {
        DWORD_PTR own = 0, system = 0, kept = 0;
        GetProcessAffinityMask(GetCurrentProcess(), &own, &system);
        // Takes the lowest cores this process may use, one per round. With a mask of binary 1100
        // and one core wanted, the first step keeps 0100 and the next leaves 1000. If fewer cores
        // are allowed than asked for, all of them are kept.
        for (int left = options.cores; own != 0 && left > 0; --left) {
            kept |= own & (~own + 1);  // the lowest core still in the mask
            own &= own - 1;
        }
        SetProcessAffinityMask(process.hProcess, kept);
        ResumeThread(process.hThread);
    }
    CloseHandle(process.hThread);
    started_tool run;
    run.process = reinterpret_cast<std::intptr_t>(process.hProcess);
    run.output = reinterpret_cast<std::intptr_t>(read_end);
    return run;
}

// Lets a test see how the program behaves when its reader goes away. The -1 tells finish neither
// to read nor to close the handle again.
void close_output(started_tool& started) {
    CloseHandle(reinterpret_cast<HANDLE>(started.output));
    started.output = -1;
}

tool_run finish(started_tool& started) {
    const auto process = reinterpret_cast<HANDLE>(started.process);
    const auto read_end = reinterpret_cast<HANDLE>(started.output);
    tool_run run;
    run.output = std::move(started.output_read);
    char chunk[4096];
    DWORD got = 0;
    // The output is read to its end before the wait: a program that has filled the pipe blocks
    // until someone reads, so waiting first could hang both sides.
    while (started.output != -1 && ReadFile(read_end, chunk, sizeof chunk, &got, nullptr) &&
           got > 0) {
        run.output.append(chunk, got);
    }
    if (started.output != -1) CloseHandle(read_end);
    WaitForSingleObject(process, INFINITE);
    DWORD exit_code = 0;
    const bool known = GetExitCodeProcess(process, &exit_code) != 0;
    CloseHandle(process);
    run.status = known ? static_cast<int>(exit_code) : -1;
    run.output = with_lf_line_ends(run.output);
    return run;
}

// Blocks until the text has come or the output ends, so the caller must still check that it is
// there. The returned text keeps its CR LF line ends, since only the copy searched is converted,
// and finish later moves it out.
const std::string& read_until(started_tool& started, const std::string& text) {
    const auto read_end = reinterpret_cast<HANDLE>(started.output);
    char chunk[4096];
    DWORD got = 0;
    while (with_lf_line_ends(started.output_read).find(text) == std::string::npos &&
           ReadFile(read_end, chunk, sizeof chunk, &got, nullptr) && got > 0) {
        started.output_read.append(chunk, got);
    }
    return started.output_read;
}

// Reads nothing meanwhile, so a program that prints more than the pipe holds won't end here. The
// process handle stays open for finish.
bool ends_within(started_tool& started, int milliseconds) {
    return WaitForSingleObject(reinterpret_cast<HANDLE>(started.process),
                               static_cast<DWORD>(milliseconds)) == WAIT_OBJECT_0;
}

// The exit code finish reports is then 1; finish is still needed to close the handles.
void stop_now(started_tool& started) {
    TerminateProcess(reinterpret_cast<HANDLE>(started.process), 1);
}

#else

std::string program_beside_tests(const std::string& name) {
    return (std::filesystem::path(tool_path()).parent_path() / name).string();
}

std::string tool_path() {
    std::error_code error;
    // The link names the running test binary whatever the current folder is and however it was
    // started.
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) throw std::runtime_error("cannot find the test binary");
    return (self.parent_path() / "vek_packer").string();
}

started_tool start_program(const std::string& program, const std::vector<std::string>& arguments,
                           const std::filesystem::path& folder, const run_options& options) {
    // The pointers refer to the caller's strings, which stay alive until the exec. The list is
    // built before the fork, so the child needs no heap memory for it; another thread may have
    // held the heap's lock at that moment.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    // The test reads from the first end and the run writes to the second. Both are close-on-exec,
    // so a program started at the same time by another thread can't keep an end open and hold back
    // the end of the output.
    int pipe_ends[2];
    if (options.terminal) {
        // The terminal's two sides: the test keeps the master, the run gets the other.
        pipe_ends[0] = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (pipe_ends[0] < 0 || grantpt(pipe_ends[0]) != 0 || unlockpt(pipe_ends[0]) != 0)
            throw std::runtime_error("posix_openpt");
        pipe_ends[1] = open(ptsname(pipe_ends[0]), O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (pipe_ends[1] < 0) throw std::runtime_error("open pty");
    } else if (pipe2(pipe_ends, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe");
    }
    // The flag belongs to the writing side alone, so the test's own reads still block.
    if (options.output_nonblocking) fcntl(pipe_ends[1], F_SETFL, O_NONBLOCK);
    // Closed before the fork, so that even the run's first write to a pipe finds no reader.
    if (options.output_closed_first) {
        close(pipe_ends[0]);
        pipe_ends[0] = -1;
    }
    const pid_t child = fork();
    if (child < 0) throw std::runtime_error("fork");
    if (child == 0) {
        if (options.terminal) dup2(pipe_ends[1], STDIN_FILENO);
        // The copies dup2 makes are not close-on-exec, so they survive the exec while the original
        // ends are closed by it.
        dup2(pipe_ends[1], STDOUT_FILENO);
        dup2(pipe_ends[1], STDERR_FILENO);
        // Opened before the folder change, the mask and the limits below, so a relative path
        // starts at the test's folder and none of those settings affects it. The child reports
        // failed set-up through its exit status: 125 for a redirection, 126 for giving up root,
        // 127 for the folder or the exec.
        if (!options.output_to.empty()) {
            const int to = open(options.output_to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (to < 0 || dup2(to, STDOUT_FILENO) < 0) _exit(125);
        }
        if (!options.error_to.empty()) {
            const int to = open(options.error_to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (to < 0 || dup2(to, STDERR_FILENO) < 0) _exit(125);
        }
        // As a shell starts a program: every signal at its default action.
        for (int signal_number : {SIGPIPE, SIGXFSZ, SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
            signal(signal_number, SIG_DFL);
        }
        if (chdir(folder.c_str()) != 0) _exit(127);
        // No descriptor the test runner was started with reaches the run, as from a shell.
        close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
        // Zero or less leaves a limit as inherited. The soft and the hard limit are set alike, so
        // an unprivileged program can't raise its own again.
        const auto set_limit = [](int resource, std::int64_t bytes) {
            if (bytes <= 0) return;
            const rlimit limit{static_cast<rlim_t>(bytes), static_cast<rlim_t>(bytes)};
            setrlimit(resource, &limit);
        };
        // Zero is a real mask here, so only a negative value means that the inherited one stays.
        if (options.file_mode_mask >= 0) umask(static_cast<mode_t>(options.file_mode_mask));
        set_limit(RLIMIT_FSIZE, options.file_size_limit);
        set_limit(RLIMIT_AS, options.memory_limit);
        set_limit(RLIMIT_NOFILE, options.descriptor_limit);
        cpu_set_t cores;
        if (options.cores > 0 && sched_getaffinity(0, sizeof cores, &cores) == 0) {
            // Keeps the first allowed cores and clears the rest: with cores 2, 3, 6 and 7 allowed
            // and two wanted, 2 and 3 remain.
            for (int cpu = 0, kept = 0; cpu < CPU_SETSIZE; ++cpu) {
                if (!CPU_ISSET(cpu, &cores)) continue;
                if (kept < options.cores)
                    ++kept;
                else
                    CPU_CLR(cpu, &cores);
            }
            sched_setaffinity(0, sizeof cores, &cores);
        }
        const rlimit no_core_files{0, 0};  // SIGQUIT would leave one in the scratch folder
        setrlimit(RLIMIT_CORE, &no_core_files);
        // The groups must go before the user id, because after setuid the process no longer has
        // the right to change them. A test not run as root skips this, as it is unprivileged
        // already.
        if (options.unprivileged && geteuid() == 0 &&
            (setgroups(0, nullptr) != 0 || setgid(unprivileged_id) != 0 ||
             setuid(unprivileged_id) != 0)) {
            _exit(126);
        }
        // Returns only on failure. The folder has changed by now, so a relative program path would
        // be looked up from there.
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    // While the test held its own copy of the writing end, its reads would never see the end of
    // the output.
    close(pipe_ends[1]);
    started_tool started;
    started.process = child;
    started.output = pipe_ends[0];
    return started;
}

namespace {
// Appends the next piece of the run's output to `output`; false at its end.
bool read_more(started_tool& started, std::string& output) {
    char chunk[4096];
    for (;;) {
        const ssize_t got = read(static_cast<int>(started.output), chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        // An error counts as the end too: reading a terminal's master fails with EIO once the
        // other side is closed, where a pipe gives 0.
        if (got <= 0) return false;
        output.append(chunk, static_cast<std::size_t>(got));
        return true;
    }
}
}  // namespace

// Each round searches all the text so far, so a phrase split between two reads is found. It also
// stops at the end of the output, so the caller must check the result.
const std::string& read_until(started_tool& started, const std::string& text) {
    while (started.output_read.find(text) == std::string::npos &&
           read_more(started, started.output_read)) {}
    return started.output_read;
}

void close_output(started_tool& started) {
    close(static_cast<int>(started.output));
    started.output = -1;
}

tool_run finish(started_tool& started) {
    tool_run run;
    run.output = std::move(started.output_read);
    if (started.output != -1) {
        // Reading comes before the wait, since a program blocked on a full pipe would never exit.
        while (read_more(started, run.output)) {}
        close(static_cast<int>(started.output));
    }
    int wait_status = 0;
    pid_t waited = -1;
    // A process can be waited for only once. If ends_within has already collected the status, the
    // wait is skipped; otherwise it is repeated when a signal interrupts it.
    while (started.ended_status < 0 &&
           (waited = waitpid(static_cast<pid_t>(started.process), &wait_status, 0)) < 0 &&
           errno == EINTR) {}
    if (!started.peak_memory_file.empty()) {
        // The peak in KiB is the last line; a line about a failed status may come first.
        std::ifstream lines(started.peak_memory_file);
        for (std::string line; std::getline(lines, line);) {
            // Only lines made of digits count, and the last one wins: a line with words in it is
            // passed over and "18432" is kept.
            if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos) {
                run.peak_memory_kib = std::stoll(line);
            }
        }
        std::remove(started.peak_memory_file.c_str());
    }
    if (started.ended_status >= 0) {
        run.status = started.ended_status;
        return run;
    }
    if (waited < 0) return run;  // status -1: not known
    // A death by signal is shown as a shell shows it: SIGKILL, number 9, gives 137, while a plain
    // exit with 3 stays 3.
    run.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
    return run;
}

bool ends_within(started_tool& started, int milliseconds) {
    // Looks every 10 ms, the first time at once: with 25 it looks after about 0, 10 and 20 ms, and
    // with 0 just once.
    for (int waited = 0; waited <= milliseconds; waited += 10) {
        int wait_status = 0;
        const pid_t ended = waitpid(static_cast<pid_t>(started.process), &wait_status, WNOHANG);
        if (ended == static_cast<pid_t>(started.process)) {
            // This wait has removed the process, so its status is kept here for finish.
            started.ended_status =
                WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
            return true;
        }
        if (ended < 0 && errno != EINTR) return false;
        usleep(10000);
    }
    return false;
}

// The process still has to be collected by finish, which reports 137 if the signal ended it.
void stop_now(started_tool& started) { kill(static_cast<pid_t>(started.process), SIGKILL); }

// Gives the first strace that works here, or an empty string if none does. The probe runs once per
// test process and later calls return the stored answer.
std::string strace_path() {
    static const std::string found = [] {
        for (const char* candidate : {"/usr/bin/strace", "/bin/strace"}) {
            if (access(candidate, X_OK) != 0) continue;
            // It must also be allowed to trace here (ptrace may be refused in a container).
            const std::filesystem::path folder = make_scratch_folder();
            started_tool probe =
                start_program(candidate, {"-qq", "-o", "/dev/null", "true"}, folder);
            const bool traces = finish(probe).status == 0;
            remove_scratch_folder(folder);
            if (traces) return std::string(candidate);
        }
        return std::string();
    }();
    return found;
}

// Needs a usable strace: with an empty strace_path() the exec fails and the run ends with status
// 127.
started_tool start_traced(const std::vector<std::string>& strace_options,
                          const std::vector<std::string>& arguments,
                          const std::filesystem::path& folder, const run_options& options) {
    // LeakSanitizer can't work in a process that is traced; other sanitizer errors still end
    // the run with an abort.
    std::vector<std::string> all = {"-f", "-qq", "-E",
                                    "ASAN_OPTIONS=detect_leaks=0:abort_on_error=1"};
    all.insert(all.end(), strace_options.begin(), strace_options.end());
    // Ends strace's own options, so that nothing after it is taken for one.
    all.push_back("--");
    all.push_back(tool_path());
    all.insert(all.end(), arguments.begin(), arguments.end());
    return start_program(strace_path(), all, folder, options);
}

// Returns pairs of call name and whole line, in the file's order; a file that can't be opened
// gives an empty list.
std::vector<std::pair<std::string, std::string>> traced_calls(const std::string& trace_file) {
    // Lines start with the process id (strace -f), then the call's name and its arguments;
    // lines about signals and the process's end have no call.
    std::vector<std::pair<std::string, std::string>> calls;
    std::ifstream lines(trace_file);
    for (std::string line; std::getline(lines, line);) {
        const std::size_t start = line.find_first_not_of("0123456789 ");
        const std::size_t end = line.find('(', start);
        if (start == std::string::npos || end == std::string::npos) continue;
        // Signals, the end, and the second half of a call another thread's call cut in two.
        if (line[start] == '-' || line[start] == '+' || line[start] == '<') continue;
        // For "1234 openat(AT_FDCWD, ..." the name starts at 5 and the bracket is at 11, which
        // gives "openat". A call cut in two is counted once, by its first half.
        calls.emplace_back(line.substr(start, end - start), line);
    }
    return calls;
}

// Counts the start-up calls by name, so that a test can subtract them from a traced run. The
// traced run is made once and its counts are kept; an empty map means that the marker call was not
// found.
std::map<std::string, int> calls_before_main() {
    static const std::map<std::string, int> counts = [] {
        // The tool's first call of its own is its check that descriptor 0 is open; all the
        // calls before it are the loader's and the C library's start-up, the same in every
        // run of the same binary. A run without arguments shows them.
        const std::filesystem::path folder = make_scratch_folder();
        const std::string trace = (folder / "trace").string();
        started_tool run = start_traced({"-o", trace}, {}, folder);
        // The trace is complete only after strace has ended, so this must come before the file is
        // read.
        finish(run);
        std::map<std::string, int> before;
        for (const auto& [name, line] : traced_calls(trace)) {
            if (line.find("fcntl(0, F_GETFD)") != std::string::npos) {
                remove_scratch_folder(folder);
                return before;
            }
            ++before[name];
        }
        remove_scratch_folder(folder);
        return std::map<std::string, int>();  // the tool's first call was not seen
    }();
    return counts;
}

#endif
