#include "run_tool.h"

#include <stdexcept>

#ifdef _WIN32
#include <windows.h>
#else
#include <cerrno>
#include <csignal>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#ifdef _WIN32

std::string tool_path() {
    char self[MAX_PATH * 4];
    const DWORD length = GetModuleFileNameA(nullptr, self, sizeof self);
    std::string path(self, length);
    return path.substr(0, path.find_last_of("\\/") + 1) + "vek_packer.exe";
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

tool_run run_tool(const std::vector<std::string>& arguments, const std::filesystem::path& folder,
                  const run_options&) {
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE read_end, write_end;
    if (!CreatePipe(&read_end, &write_end, &inherit, 0)) throw std::runtime_error("CreatePipe");
    SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = write_end;
    startup.hStdError = write_end;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    const std::string tool = tool_path();
    std::string command_line = quoted(tool);
    for (const std::string& argument : arguments) command_line += " " + quoted(argument);
    PROCESS_INFORMATION process{};
    const std::string folder_text = folder.string();
    const BOOL started = CreateProcessA(tool.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                                        0, nullptr, folder_text.c_str(), &startup, &process);
    CloseHandle(write_end);
    if (!started) {
        CloseHandle(read_end);
        throw std::runtime_error("CreateProcess " + tool);
    }
    tool_run run;
    char chunk[4096];
    DWORD got = 0;
    while (ReadFile(read_end, chunk, sizeof chunk, &got, nullptr) && got > 0) {
        run.output.append(chunk, got);
    }
    CloseHandle(read_end);
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD exit_code = 0;
    GetExitCodeProcess(process.hProcess, &exit_code);
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);
    run.status = static_cast<int>(exit_code);
    run.output = with_lf_line_ends(run.output);
    return run;
}

#else

std::string tool_path() {
    std::error_code error;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) throw std::runtime_error("cannot find the test binary");
    return (self.parent_path() / "vek_packer").string();
}

tool_run run_tool(const std::vector<std::string>& arguments, const std::filesystem::path& folder,
                  const run_options& options) {
    const std::string tool = tool_path();
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(tool.c_str()));
    for (const std::string& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    int pipe_ends[2];
    if (pipe(pipe_ends) != 0) throw std::runtime_error("pipe");
    const pid_t child = fork();
    if (child < 0) throw std::runtime_error("fork");
    if (child == 0) {
        dup2(pipe_ends[1], STDOUT_FILENO);
        dup2(pipe_ends[1], STDERR_FILENO);
        close(pipe_ends[0]);
        close(pipe_ends[1]);
        if (chdir(folder.c_str()) != 0) _exit(127);
        const auto set_limit = [](int resource, std::int64_t bytes) {
            if (bytes <= 0) return;
            const rlimit limit{static_cast<rlim_t>(bytes), static_cast<rlim_t>(bytes)};
            setrlimit(resource, &limit);
        };
        if (options.file_size_limit > 0) signal(SIGXFSZ, SIG_IGN);
        set_limit(RLIMIT_FSIZE, options.file_size_limit);
        set_limit(RLIMIT_AS, options.memory_limit);
        execv(tool.c_str(), argv.data());
        _exit(127);
    }
    close(pipe_ends[1]);
    tool_run run;
    bool terminate_after_sent = false;
    char chunk[4096];
    for (ssize_t got; (got = read(pipe_ends[0], chunk, sizeof chunk)) != 0;) {
        if (got < 0) {
            if (errno == EINTR) continue;
            break;
        }
        run.output.append(chunk, static_cast<std::size_t>(got));
        if (!terminate_after_sent && !options.terminate_after.empty() &&
            run.output.find(options.terminate_after) != std::string::npos) {
            kill(child, SIGTERM);
            terminate_after_sent = true;
        }
    }
    close(pipe_ends[0]);
    int wait_status = 0;
    while (waitpid(child, &wait_status, 0) < 0 && errno == EINTR) {
    }
    run.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
    return run;
}

#endif
