// The console on Windows: text written to a console in UTF-16 (in the ANSI code page where it is
// redirected), the console's lock, which the console event's handler takes too, and the handler's
// writes, which never wait.
#include "console_output.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <sys/stat.h>
#include <windows.h>
#include <winioctl.h>

#include "console_rules.h"
#include "console_output_shared.h"
#include "paths.h"
#include "windows_calls.h"

namespace vek {

void open_standard_descriptors() {
    std::FILE* const streams[] = {stdin, stdout, stderr};
    for (int fd = 0; fd <= 2; ++fd) {
        // -1: closed; -2: no handle at all, as in a process started with DETACHED_PROCESS,
        // where the runtime's stream has no descriptor either (-2) and every write fails.
        if (_get_osfhandle(fd) >= 0) continue;
        const int null_device = _open("NUL", fd == 0 ? _O_RDONLY : _O_WRONLY);
        if (null_device >= 0 && null_device != fd) {
            _dup2(null_device, fd);
            _close(null_device);
        }
        // The stream is given its descriptor (msvcrt's FILE, which this build links, keeps it
        // in _file), so that its writes go to the null device.
        if (_get_osfhandle(fd) >= 0 && _fileno(streams[fd]) != fd) {
            streams[fd]->_file = fd;
            std::clearerr(streams[fd]);
        }
    }
}

namespace {

// The code page of what goes to a file or a pipe: UTF-8 where the names are, or from the
// first text that holds a letter the ANSI code page lacks, where what went before was ASCII
// (the same in both), so that a name found late (a file the listing leaves out) keeps its
// letters; the ANSI code page otherwise. A file or pipe never gets text in both.
std::atomic<UINT> redirected_code_page{CP_ACP};
bool ansi_letters_written = false;  // text past ASCII went out in the code page
std::mutex code_page_choice;        // held while text past ASCII is given its code page

// `text` (UTF-8) as it goes to a file or a pipe.
std::string redirected_form(std::string_view text) {
    if (redirected_code_page.load() == CP_UTF8) return std::string(text);
    if (std::all_of(text.begin(), text.end(),
                    [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
        return std::string(text);
    const std::wstring wide = to_wide(text, CP_UTF8, true);
    const std::string ansi = from_wide(wide, CP_ACP);
    const std::lock_guard<std::mutex> held(code_page_choice);
    if (redirected_code_page.load() == CP_UTF8) return std::string(text);
    // A letter the code page lacks comes back as another (a '?', or a letter like it).
    if (to_wide(ansi, CP_ACP) != wide && !ansi_letters_written) {
        redirected_code_page = CP_UTF8;
        return std::string(text);
    }
    ansi_letters_written = true;
    return ansi;
}

// Writes to a console in UTF-16, or to a redirected handle in its code page.
bool write_to(HANDLE output, std::FILE* stream, std::string_view text) {
    DWORD mode = 0;
    if (GetConsoleMode(output, &mode) == 0) {
        const std::string shown = redirected_form(text);
        return std::fwrite(shown.data(), 1, shown.size(), stream) == shown.size();
    }
    // What the runtime still holds for the console goes first.
    if (std::fflush(stream) != 0) return false;
    const std::wstring wide = to_wide(text, CP_UTF8, true);
    for (std::size_t done = 0; done < wide.size();) {
        DWORD written = 0;
        const auto count = static_cast<DWORD>(std::min<std::size_t>(wide.size() - done, 16384));
        if (!WriteConsoleW(output, wide.data() + done, count, &written, nullptr) || written == 0) {
            return false;
        }
        done += written;
    }
    return true;
}

}  // namespace

namespace {

// Whether the last failed write found a pipe whose reader has gone: the pipe is being closed
// (232), has been ended (109), or has no process at its other end (233, as Wine says for a
// pipe to a program that has ended); or the C runtime's own word for a broken pipe.
bool reader_gone() {
    const DWORD error = GetLastError();
    return error == ERROR_NO_DATA || error == ERROR_BROKEN_PIPE ||
           error == ERROR_PIPE_NOT_CONNECTED || errno == EPIPE;
}

// The console's lock: the run's thread holds it while it changes the console's text, the
// console event's handler from the moment it takes the console until the process ends.
SRWLOCK console_lock = SRWLOCK_INIT;

bool error_elsewhere = false;

// A write the console event's handler makes without waiting: made on a thread of its own,
// given up where it does not end within a moment (a pipe nobody reads), as the process ends
// right after.
struct nowait_write {
    HANDLE output;
    std::FILE* stream;
    std::string text;
};

DWORD WINAPI write_for_handler(void* given) {
    const auto* write = static_cast<const nowait_write*>(given);
    return write_to(write->output, write->stream, write->text) && std::fflush(write->stream) == 0
               ? 0
               : 1;
}

bool write_without_waiting(std::int64_t deadline, DWORD which, std::FILE* stream, const char* text,
                           std::size_t size) {
    // Left to the process's end where it is given up: the thread may still be writing it.
    auto* write = new nowait_write{GetStdHandle(which), stream, std::string(text, size)};
    const HANDLE thread = CreateThread(nullptr, 0, write_for_handler, write, 0, nullptr);
    if (thread == nullptr) {
        delete write;
        return false;
    }
    DWORD status = 1;
    const std::int64_t left = std::max<std::int64_t>(0, deadline - steady_milliseconds());
    const bool ended = WaitForSingleObject(thread, static_cast<DWORD>(left)) == WAIT_OBJECT_0;
    const bool done = ended && GetExitCodeThread(thread, &status) && status == 0;
    CloseHandle(thread);
    if (ended) delete write;
    return done;
}

// The writer's semaphores: Windows starts no writer, but they are there for the shared code.
HANDLE handed = CreateSemaphoreW(nullptr, 0, 1, nullptr);
HANDLE written = CreateSemaphoreW(nullptr, 0, 1, nullptr);

}  // namespace

write_outcome write_output(const char* text, std::size_t size, std::size_t& done) {
    done = 0;
    if (write_to(GetStdHandle(STD_OUTPUT_HANDLE), stdout, std::string_view(text, size)) &&
        std::fflush(stdout) == 0) {
        done = size;
        return write_outcome::written;
    }
    return reader_gone() ? write_outcome::gone : write_outcome::failed;
}

extern const bool ending_interrupts_the_run = false;

void prepare_writes_without_waiting() { error_elsewhere = error_goes_elsewhere(); }

bool error_was_elsewhere() { return error_elsewhere; }

bool write_output_by(std::int64_t deadline, const char* text, std::size_t size) {
    return write_without_waiting(deadline, STD_OUTPUT_HANDLE, stdout, text, size);
}

bool write_error_by(std::int64_t deadline, const char* text, std::size_t size) {
    return write_without_waiting(deadline, STD_ERROR_HANDLE, stderr, text, size);
}

void nap_a_millisecond() { Sleep(1); }

std::int64_t steady_milliseconds() { return static_cast<std::int64_t>(GetTickCount64()); }

// Writes between two threads cost about a millisecond each under Wine: the run's thread writes.
bool start_console_writer(void (*)()) { return false; }

void join_console_writer() {}

void post_handed() { ReleaseSemaphore(handed, 1, nullptr); }
void wait_handed() { WaitForSingleObject(handed, INFINITE); }
void post_written() { ReleaseSemaphore(written, 1, nullptr); }
void wait_written() { WaitForSingleObject(written, INFINITE); }

void enter_console_section(bool) { AcquireSRWLockExclusive(&console_lock); }
void leave_console_section(bool) {
    const DWORD error = GetLastError();
    ReleaseSRWLockExclusive(&console_lock);
    SetLastError(error);
}

// Taken for good: the process ends, with the status given with the line the handler wrote.
void hold_console_for_ending() { AcquireSRWLockExclusive(&console_lock); }

void end_with_status_when_complete(bool complete) {
    end_with_status_when_ending(complete ? 0 : STATUS_CONTROL_C_EXIT);
}

void names_are_utf8(bool utf8) {
    if (utf8) redirected_code_page = CP_UTF8;
}

void write_error_console(std::string_view text) {
    write_to(GetStdHandle(STD_ERROR_HANDLE), stderr, text);
    std::fflush(stderr);
}

void keep_window_open() {
    const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    DWORD mode = 0, input_mode = 0;
    console_start start;
    DWORD processes[2];
    start.processes_on_console = GetConsoleProcessList(processes, 2);
    // A pseudo-console (Windows Terminal) has a window of its own too, one not shown locally.
    start.has_console_window = GetConsoleWindow() != nullptr;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    GetStartupInfoW(&startup);
    start.started_hidden =
        (startup.dwFlags & STARTF_USESHOWWINDOW) != 0 && startup.wShowWindow == SW_HIDE;
    DWORD session = 1;
    start.in_service_session =
        ProcessIdToSessionId(GetCurrentProcessId(), &session) && session == 0;
    start.input_is_console = GetConsoleMode(input, &input_mode) != 0;
    start.output_is_console = GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
    if (!waits_for_a_key(start)) return;
    // On the screen before the wait, whatever the console's pace has collected.
    if (!write_console("\nPress any key to close this window.\n") || !flush_console()) return;
    FlushConsoleInputBuffer(input);
    // Ctrl-C is a key here like any other: the run is over, and its status stands.
    SetConsoleMode(input, input_mode & ~static_cast<DWORD>(ENABLE_PROCESSED_INPUT));
    for (;;) {
        INPUT_RECORD record;
        DWORD read = 0;
        if (!ReadConsoleInputW(input, &record, 1, &read) || read == 0) break;
        if (record.EventType == KEY_EVENT && record.Event.KeyEvent.bKeyDown) break;
    }
    SetConsoleMode(input, input_mode);
}

bool error_goes_elsewhere() {
    const HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE), error = GetStdHandle(STD_ERROR_HANDLE);
    if (error == nullptr || error == INVALID_HANDLE_VALUE || error == output) return false;
    DWORD mode = 0;
    const bool output_console = GetConsoleMode(output, &mode) != 0;
    const bool error_console = GetConsoleMode(error, &mode) != 0;
    if (output_console || error_console) return output_console != error_console;
    // Two handles of one file or pipe (cmd's 2>&1): the system compares the objects behind
    // them where it can (Windows 10 on), and file ids tell files apart elsewhere.
    using compare_objects = BOOL(WINAPI*)(HANDLE, HANDLE);
    const auto same_object = reinterpret_cast<compare_objects>(reinterpret_cast<void (*)()>(
        GetProcAddress(GetModuleHandleW(L"kernelbase.dll"), "CompareObjectHandles")));
    if (same_object != nullptr) return !same_object(output, error);
    FILE_ID_INFO first{}, second{};
    return GetFileInformationByHandleEx(output, FileIdInfo, &first, sizeof first) &&
           GetFileInformationByHandleEx(error, FileIdInfo, &second, sizeof second) &&
           std::memcmp(&first, &second, sizeof first) != 0;
}

bool output_is_terminal() {
    DWORD mode = 0;
    return GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
}

}  // namespace vek
