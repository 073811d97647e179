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

// Ways to corner the tool; POSIX only, ignored on Windows.
struct run_options {
    std::int64_t file_size_limit = 0;  // > 0: RLIMIT_FSIZE in bytes, with SIGXFSZ ignored
    std::int64_t memory_limit = 0;     // > 0: RLIMIT_AS in bytes
    std::string terminate_after;       // non-empty: SIGTERM once the output holds this text
};

tool_run run_tool(const std::vector<std::string>& arguments, const std::filesystem::path& folder,
                  const run_options& options = {});

// The path of the vek_packer binary that the build put beside the test binary.
std::string tool_path();

#endif
