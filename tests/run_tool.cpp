#include "run_tool.h"

#include <stdexcept>

#ifdef _WIN32
#include <windows.h>
#else
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

started_tool start_tool(const std::vector<std::string>& arguments,
                        const std::filesystem::path& folder, const run_options& options) {
    return start_program(tool_path(), arguments, folder, options);
}

tool_run run_tool(const std::vector<std::string>& arguments, const std::filesystem::path& folder,
                  const run_options& options) {
    started_tool started = start_tool(arguments, folder, options);
    return finish(started);
}

#ifdef _WIN32

namespace {

std::wstring from_utf8(const std::string& text) {
    const int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                           nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), length);
    return wide;
}

}  // namespace

std::string tool_path() {
    wchar_t self[32768];
    const DWORD length = GetModuleFileNameW(nullptr, self, 32768);
    const std::filesystem::path program(std::wstring(self, length));
    return (program.parent_path() / "vek_packer.exe").u8string();
}

namespace {

// Quotes one argument so that the C runtime's start-up splits the command line back into it.
// Plain words stay unquoted, so that the runtime expands the wildcards in them.
std::string quoted(const std::string& argument) {
    if (!argument.empty() && argument.find_first_of(" \t\"") == std::string::npos) return argument;
    std::string out = "\"";
    std::size_t backslashes = 0;
    for (char c : argument) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"') backslashes = backslashes * 2 + 1;
        out.append(backslashes, '\\');
        backslashes = 0;
        out.push_back(c);
    }
    out.append(backslashes * 2, '\\');
    return out + "\"";
}

// Standard output is in text mode on Windows, so every "\n" the tool prints arrives as CR LF.
std::string with_lf_line_ends(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        out.push_back(text[i]);
    }
    return out;
}

}  // namespace

started_tool start_program(const std::string& program, const std::vector<std::string>& arguments,
                           const std::filesystem::path& folder, const run_options&) {
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE read_end, write_end;
    if (!CreatePipe(&read_end, &write_end, &inherit, 0)) throw std::runtime_error("CreatePipe");
    SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = write_end;
    startup.hStdError = write_end;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    std::string command_line = quoted(program);
    for (const std::string& argument : arguments) command_line += " " + quoted(argument);
    // Arguments are UTF-8 here and reach the tool as the UTF-16 command line a user's shell
    // or Explorer gives it.
    PROCESS_INFORMATION process{};
    std::wstring wide_command_line = from_utf8(command_line);
    const BOOL started = CreateProcessW(from_utf8(program).c_str(), wide_command_line.data(),
                                        nullptr, nullptr, TRUE, 0, nullptr,
                                        folder.wstring().c_str(), &startup, &process);
    CloseHandle(write_end);
    if (!started) {
        CloseHandle(read_end);
        throw std::runtime_error("CreateProcess " + program);
    }
    CloseHandle(process.hThread);
    return {reinterpret_cast<std::intptr_t>(process.hProcess),
            reinterpret_cast<std::intptr_t>(read_end)};
}

tool_run finish(started_tool& started) {
    const auto process = reinterpret_cast<HANDLE>(started.process);
    const auto read_end = reinterpret_cast<HANDLE>(started.output);
    tool_run run;
    char chunk[4096];
    DWORD got = 0;
    while (ReadFile(read_end, chunk, sizeof chunk, &got, nullptr) && got > 0) {
        run.output.append(chunk, got);
    }
    CloseHandle(read_end);
    WaitForSingleObject(process, INFINITE);
    DWORD exit_code = 0;
    GetExitCodeProcess(process, &exit_code);
    CloseHandle(process);
    run.status = static_cast<int>(exit_code);
    run.output = with_lf_line_ends(run.output);
    return run;
}

void stop_now(started_tool& started) {
    TerminateProcess(reinterpret_cast<HANDLE>(started.process), 1);
}

namespace {
void remove_tree(const std::wstring& folder) {
    WIN32_FIND_DATAW found;
    const HANDLE search = FindFirstFileW((folder + L"\\*").c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) {
        do {
            const std::wstring name = found.cFileName;
            if (name == L"." || name == L"..") continue;
            const std::wstring path = folder + L"\\" + name;
            SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
            if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) remove_tree(path);
            else DeleteFileW(path.c_str());
        } while (FindNextFileW(search, &found));
        FindClose(search);
    }
    RemoveDirectoryW(folder.c_str());
}
}  // namespace

void remove_scratch_folder(const std::filesystem::path& folder) {
    remove_tree(L"\\\\?\\" + folder.wstring());
}

std::filesystem::path make_scratch_folder() {
    static unsigned count = 0;
    for (;;) {
        const std::filesystem::path folder =
            std::filesystem::temp_directory_path() /
            ("vek_packer_" + std::to_string(GetCurrentProcessId()) + "_" +
             std::to_string(GetTickCount64()) + "_" + std::to_string(++count));
        if (std::filesystem::create_directory(folder)) return folder;
    }
}

#else

std::string tool_path() {
    std::error_code error;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) throw std::runtime_error("cannot find the test binary");
    return (self.parent_path() / "vek_packer").string();
}

started_tool start_program(const std::string& program, const std::vector<std::string>& arguments,
                           const std::filesystem::path& folder, const run_options& options) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    int pipe_ends[2];
    if (pipe2(pipe_ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    const pid_t child = fork();
    if (child < 0) throw std::runtime_error("fork");
    if (child == 0) {
        dup2(pipe_ends[1], STDOUT_FILENO);
        dup2(pipe_ends[1], STDERR_FILENO);
        // As a shell starts a program: every signal at its default action.
        for (int signal_number : {SIGPIPE, SIGXFSZ, SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
            signal(signal_number, SIG_DFL);
        }
        if (chdir(folder.c_str()) != 0) _exit(127);
        const auto set_limit = [](int resource, std::int64_t bytes) {
            if (bytes <= 0) return;
            const rlimit limit{static_cast<rlim_t>(bytes), static_cast<rlim_t>(bytes)};
            setrlimit(resource, &limit);
        };
        set_limit(RLIMIT_FSIZE, options.file_size_limit);
        set_limit(RLIMIT_AS, options.memory_limit);
        const rlimit no_core_files{0, 0};  // SIGQUIT would leave one in the scratch folder
        setrlimit(RLIMIT_CORE, &no_core_files);
        if (options.unprivileged && geteuid() == 0 &&
            (setgroups(0, nullptr) != 0 || setgid(unprivileged_id) != 0 ||
             setuid(unprivileged_id) != 0)) {
            _exit(126);
        }
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    close(pipe_ends[1]);
    return {child, pipe_ends[0]};
}

tool_run finish(started_tool& started) {
    tool_run run;
    char chunk[4096];
    for (ssize_t got; (got = read(static_cast<int>(started.output), chunk, sizeof chunk)) != 0;) {
        if (got < 0) {
            if (errno == EINTR) continue;
            break;
        }
        run.output.append(chunk, static_cast<std::size_t>(got));
    }
    close(static_cast<int>(started.output));
    int wait_status = 0;
    while (waitpid(static_cast<pid_t>(started.process), &wait_status, 0) < 0 && errno == EINTR) {
    }
    run.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
    return run;
}

void stop_now(started_tool& started) { kill(static_cast<pid_t>(started.process), SIGKILL); }

void remove_scratch_folder(const std::filesystem::path& folder) {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
}

std::filesystem::path make_scratch_folder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vek_packer_XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    return pattern;
}

#endif
