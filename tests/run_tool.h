// Runs the built vek_packer in a chosen folder and collects what it printed, the way a user
// would start it from a console: POSIX fork and exec, or CreateProcess on Windows.
#ifndef VEK_TESTS_RUN_TOOL_H
#define VEK_TESTS_RUN_TOOL_H

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

struct tool_run {
    int status = -1;     // the exit status
    std::string output;  // standard output, with CR LF read as LF
};

// POSIX only: `file_size_limit` > 0 runs the tool with that RLIMIT_FSIZE and SIGXFSZ ignored;
// a non-empty `terminate_after` sends SIGTERM once the output holds that text.
tool_run run_tool(const std::vector<std::string>& arguments, const std::filesystem::path& folder,
                  std::int64_t file_size_limit = 0, const std::string& terminate_after = "");

// The path of the vek_packer binary that the build put beside the test binary.
std::string tool_path();

#endif
