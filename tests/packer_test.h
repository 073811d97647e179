// What the end-to-end tests share: the tool's fixed texts, the fixture that gives each test a
// scratch folder of its own, and the helpers that make listings, runs and files the way users
// do. The tests themselves are in files by subject; those for one system only are picked by
// tests/CMakeLists.txt.
#ifndef VEK_TESTS_PACKER_TEST_H
#define VEK_TESTS_PACKER_TEST_H

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "archive_reader.h"
#include "file_access.h"
#include "paths.h"

// The tool built with a sanitizer whose shadow memory won't fit an address space limit, and
// which makes system calls and files of its own.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VEK_TESTS_SANITIZED 1
#endif
#include "run_tool.h"
#include "scratch.h"
#include "temporary_file.h"
#include "two_member_example.h"
#include "version.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

inline const std::string banner =
    "\nVEK Packer\n----------\n"
    "Packs the files a QOR listing names into one VEK archive.\n\n";
// The usage text, under the name the program is run by; the lines after the banner.
#ifdef _WIN32
inline const std::string program = "vek_packer.exe";
#else
inline const std::string program = "vek_packer";
#endif
inline const std::string usage_lines =
    "Usage: " + program + " <Input QOR file>\n" +
    " Note: QOR file is created by vek_extractor.\n " + program +
    " --new-listing <folder> writes a listing of every file below the folder.\n " + program +
    " --quiet <Input QOR file> shows only problems and the last line.\n " + program +
    " --check <Input QOR file> tells every problem a run would meet, and writes nothing.\n " +
    program + " --help shows this text, " + program + " --version the version.\n";
inline const std::string usage_text = banner + usage_lines;

// `output` with the time its summary line gives shown as "T", for outputs compared whole.
inline std::string with_time_as_t(std::string output) {
    const std::string before = ", in ", after = " s.\n";
    for (std::size_t start = output.rfind(before); start != std::string::npos;
         start = start == 0 ? std::string::npos : output.rfind(before, start - 1)) {
        const std::size_t time = start + before.size();
        const std::size_t end = output.find_first_not_of("0123456789,.", time);
        if (end != time && end != std::string::npos &&
            output.compare(end, after.size(), after) == 0)
            return output.replace(time, end - time, "T");
    }
    return output;
}

// The last lines of a run that packed what `counts` says ("2 members, 3 bytes") into
// `archive`, as `with_time_as_t` shows them.
inline std::string packed_ending(const std::string& counts, const std::string& archive) {
    return "\n\n- " + counts + ", in T s.\n\n- Everything went okay, " + archive +
           " should be correct.\n";
}

// A path as the tool prints it: '/' becomes the native separator.
inline std::string native(std::string path) {
#ifdef _WIN32
    std::replace(path.begin(), path.end(), '/', '\\');
#endif
    return path;
}

// Where output goes to be thrown away.
#ifdef _WIN32
inline const std::string null_device = "NUL";
#else
inline const std::string null_device = "/dev/null";
#endif

// The system's words for a file that does not exist, as the tool's error lines give them.
inline std::string no_such_file() {
#ifdef _WIN32
    SetLastError(ERROR_FILE_NOT_FOUND);
#else
    errno = ENOENT;
#endif
    return vek::last_error_text();
}

// The words for an archive path that is a folder.
#ifdef _WIN32
inline const std::string is_a_folder = "it is a folder";
#else
inline const std::string is_a_folder = std::strerror(EISDIR);
#endif

class PackerTest : public ::testing::Test {
protected:
    void SetUp() override { root = make_scratch_folder(); }
    void TearDown() override {
        remove_scratch_folder(root);
        if (!aside_.empty()) remove_scratch_folder(aside_);
    }

    // A folder of the test's own beside `root`, for what a run writes outside the folder it
    // packs (standard error's file, say), so that a snapshot of `root` does not see it.
    const fs::path& aside() {
        if (aside_.empty()) aside_ = make_scratch_folder();
        return aside_;
    }

    void write(const fs::path& file, const std::string& bytes) {
        if (file.has_parent_path()) fs::create_directories(file.parent_path());
        std::ofstream out(file, std::ios::binary);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        ASSERT_TRUE(out.good()) << file;
    }

    static std::string read(const fs::path& file) { return read_file(file); }
    static std::set<std::string> snapshot(const fs::path& folder) { return ::snapshot(folder); }
    static std::set<std::string> names_below(const fs::path& folder) {
        return ::names_below(folder);
    }

    fs::path root;

private:
    fs::path aside_;
};

inline std::string repeated(const std::string& text, std::size_t times) {
    std::string out;
    out.reserve(text.size() * times);
    for (std::size_t i = 0; i < times; ++i) out += text;
    return out;
}

// A listing that names one member `count` times under a long name: its output runs far past
// a pipe's capacity, so a run whose output nobody reads stops inside the data pass.
inline void write_busy_listing(const fs::path& folder, const std::string& stem, int count) {
    const std::string name(240, 'm');
    std::string listing;
    for (int i = 0; i < count; ++i) listing += name + "\r\n";
    std::ofstream(folder / (stem + ".QOR"), std::ios::binary) << listing;
    fs::create_directories(folder / stem);
    std::ofstream(folder / stem / name, std::ios::binary) << "m";
}

// A previous archive as runs leave one, which a new archive takes its permissions from: it
// starts with the archive's signature.
inline const std::string older_archive = std::string("VEKF\x02\0\0\0", 8) + "an older archive";

// The temporary files of the runs on archives in `folder`.
inline std::vector<std::string> temporaries(const fs::path& folder) {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind(".vek_packer-", 0) == 0) found.push_back(name);
    }
    return found;
}

// Waits until the started run copies members, its temporary archive made: its first "Working
// on" line shows. (Files of its own may show in the folder before that: on Windows, where a
// previous archive is there, the run first tries its replacing on a second name of it.)
inline bool copies_members(started_tool& run) {
    return read_until(run, "Working on").find("Working on") != std::string::npos;
}

// Waits until runs have created `count` temporary files in `folder`.
inline bool temporaries_appear(const fs::path& folder, std::size_t count = 1) {
    for (int tries = 0; tries < 3000; ++tries) {
        if (temporaries(folder).size() >= count) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

#ifndef _WIN32
// strace options under which the run's unnamed temporary file is refused, as a file system
// without them refuses it (EOPNOTSUPP), so that the run writes a named one. The call is found
// in a clean traced run of the same command in a copy of `folder`. Empty where strace can't
// trace here.
inline std::vector<std::string> refusing_unnamed_files(const std::vector<std::string>& arguments,
                                                       const fs::path& folder) {
    if (strace_path().empty()) return {};
    const fs::path copy = make_scratch_folder();
    fs::copy(folder, copy, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    const std::string trace = copy.string() + ".trace";
    started_tool clean = start_traced({"-o", trace}, arguments, copy);
    finish(clean);
    int openat_calls = 0;
    bool found = false;
    for (const auto& [name, line] : traced_calls(trace)) {
        if (name != "openat") continue;
        ++openat_calls;
        if (line.find("O_TMPFILE") != std::string::npos) {
            found = true;
            break;
        }
    }
    std::remove(trace.c_str());
    remove_scratch_folder(copy);
    if (!found) return {};
    return {"-e", "inject=openat:error=EOPNOTSUPP:when=" + std::to_string(openat_calls)};
}
#endif

#ifndef _WIN32
// The process id of the tool that strace runs, read from the first line of strace's output
// file `trace` (the tool's own execve, after the id strace puts before each line), which
// stays there however soon the run ends; -1 where it never shows.
inline pid_t traced_tool(const std::string& trace) {
    for (int tries = 0; tries < 6000; ++tries) {
        std::ifstream lines(trace);
        std::string first;
        if (std::getline(lines, first) && first.find(" execve(") != std::string::npos &&
            !lines.eof()) {
            return static_cast<pid_t>(std::stol(first));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
}
#endif

// A run that writes its archive into a named temporary file: on Windows every run; on Linux a
// run on a file system that has no unnamed files. `tool` is the process to signal.
struct named_run {
    started_tool started;
    std::intptr_t tool = -1;
    fs::path trace_folder;  // Linux: where strace writes what the run calls
    named_run() = default;
    named_run(const named_run&) = delete;
    named_run& operator=(const named_run&) = delete;
    ~named_run() {
        if (!trace_folder.empty()) remove_scratch_folder(trace_folder);
    }
};

// Starts such a run, with `strace_options` as well on Linux. False where it can't be made.
inline bool start_named_run(named_run& run, const std::vector<std::string>& arguments,
                            const fs::path& folder, std::vector<std::string> strace_options = {},
                            const run_options& options = {}) {
#ifdef _WIN32
    (void)strace_options;
    run.started = start_tool(arguments, folder, options);
    run.tool = run.started.process;
#else
    const std::vector<std::string> refusing = refusing_unnamed_files(arguments, folder);
    if (refusing.empty()) return false;
    run.trace_folder = make_scratch_folder();
    const std::string trace = (run.trace_folder / "trace").string();
    strace_options.insert(strace_options.end(), refusing.begin(), refusing.end());
    strace_options.insert(strace_options.begin(), {"-o", trace});
    run.started = start_traced(strace_options, arguments, folder, options);
    run.tool = traced_tool(trace);
#endif
    return run.tool != -1;
}

// Ends the tool itself at once, the way SIGKILL or End task does.
inline void kill_now(named_run& run) {
#ifdef _WIN32
    stop_now(run.started);
#else
    kill(static_cast<pid_t>(run.tool), SIGKILL);
#endif
}

// Bytes that differ from position to position and from member to member, so that a piece
// copied to the wrong place, twice or not at all shows.
inline std::string patterned(std::size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    std::uint32_t state = seed * 2654435761u + 1;
    for (char& c : bytes) {
        state = state * 1664525u + 1013904223u;
        c = static_cast<char>(state >> 24);
    }
    return bytes;
}

// The run's memory does not grow with its members: at most 16 MiB resident. Where it can't be
// measured (Windows, no /usr/bin/time, a sanitizer's own memory) the test says so.
inline void expect_small_peak_memory(const tool_run& run) {
#if defined(_WIN32) || defined(VEK_TESTS_SANITIZED)
    (void)run;  // no resident size to read that is the tool's own
#else
    if (run.peak_memory_kib < 0)
        GTEST_SKIP() << "peak memory not measured: /usr/bin/time is missing";
    EXPECT_LE(run.peak_memory_kib, 16 * 1024) << "KiB";
#endif
}

#ifndef _WIN32
// Reads `count` bytes of a file from `offset` on, for archives too large to read whole.
inline std::string read_range(const fs::path& file, std::uint64_t offset, std::size_t count) {
    std::ifstream in(file, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset));
    std::string bytes(count, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(count));
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    return bytes;
}
#endif

#ifdef _WIN32
// True when this Windows is Wine, which makes no symbolic links of its own and shows those of
// Linux as the files they lead to.
inline bool under_wine() {
    return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}
#endif

#ifdef _WIN32
// Under Wine: the Linux path of a Windows path, and a Linux program run on Linux paths (Wine
// does not wait for it; what it makes shows up a moment later).
inline std::string linux_path(const fs::path& path) {
    using unix_name = char* (*)(const wchar_t*);
    const auto to_unix = reinterpret_cast<unix_name>(reinterpret_cast<void (*)()>(
        GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
    char* name =
        to_unix != nullptr ? to_unix(fs::path(path).make_preferred().wstring().c_str()) : nullptr;
    const std::string text = name != nullptr ? name : "";
    HeapFree(GetProcessHeap(), 0, name);
    return text;
}
#endif

#ifdef _WIN32
inline void run_linux(const std::string& program, const std::vector<std::string>& arguments,
                      const fs::path& folder) {
    started_tool run = start_program("Z:" + native(program), arguments, folder);
    finish(run);
}
#endif

// Makes the symbolic link `link` to `target` ('/' separated, relative to the link's folder
// unless `absolute`, where it is relative to `root` and made absolute), as a user would: with
// symlink() on Linux, with CreateSymbolicLinkW on Windows, and under Wine with Linux's ln.
inline bool make_symlink(const fs::path& root, const std::string& link, const std::string& target,
                         bool absolute) {
#ifdef _WIN32
    const fs::path at = (root / fs::u8path(link)).make_preferred();
    if (under_wine()) {
        const std::string to = absolute ? linux_path(root / fs::u8path(target)) : target;
        run_linux("/bin/ln", {"-s", to, linux_path(at)}, root);
        return true;
    }
    const fs::path to =
        absolute ? (root / fs::u8path(target)).make_preferred() : fs::u8path(native(target));
    return CreateSymbolicLinkW(at.wstring().c_str(), to.wstring().c_str(),
                               SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) != 0;
#else
    const fs::path to = absolute ? root / target : fs::path(target);
    std::error_code error;
    fs::create_symlink(to, root / link, error);
    return !error;
#endif
}

#ifndef _WIN32
// Why the user nobody can't run the build's programs from `folder` (the build lies below a
// folder only its owner may enter, as a clone in a folder `mktemp -d` made does), for a test
// that needs another user to skip with; empty where that user can.
inline std::string another_user_cannot_run_in(const fs::path& folder) {
    run_options as_nobody;
    as_nobody.unprivileged = true;
    const tool_run run = run_tool({"--version"}, folder, as_nobody);
    if (run.status != 126 && run.status != 127) return "";
    return "the tool can't be run as user " + std::to_string(unprivileged_id) +
           " from this folder (status " + std::to_string(run.status) + ")";
}

// Starts the user nobody swapping the names `first` and `second` below `folder` in a loop, as
// another local user races a program, for two minutes at the most.
inline started_tool swap_as_another_user(const fs::path& folder, const std::string& first,
                                         const std::string& second) {
    run_options as_nobody;
    as_nobody.unprivileged = true;
    return start_program(program_beside_tests("name_swapper"), {first, second, "120"}, folder,
                         as_nobody);
}
#endif

#endif
