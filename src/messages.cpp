#include "messages.h"

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <optional>
#include <utility>

#include "console_rules.h"
#include "console_output.h"
#include "file_access.h"
#include "memory_shortage.h"
#include "temporary_file.h"

namespace vek {

namespace {

bool ends_with_ok = false;
bool quiet = false;

// In a quiet run, a line of its own: without the line ends before it, with one after it.
std::string as_quiet_line(std::string text) {
    if (!quiet) return text;
    text.erase(0, text.find_first_not_of('\n'));
    if (!text.empty() && text.back() != '\n') text.push_back('\n');
    return text;
}
std::size_t progress_shown = 0;  // the characters of the percentage now on the line
std::chrono::steady_clock::time_point progress_time;
char* memory_reserve = nullptr;
const char* memory_listing = "";
// The line for memory that runs out once the archive is at its name, and whether it is.
std::string memory_line_once_complete;
bool complete = false;

// The one printer under `text`, `failed` and the three that say console text.
std::string console_text(const char* format, va_list arguments) {
    std::string text;
    for (const char* c = format; *c != '\0'; ++c) {
        if (*c != '%') {
            text.push_back(*c);
        } else if (c[1] == 's') {
            text += console_safe(va_arg(arguments, const char*));
            ++c;
        } else if (c[1] == 'z' && c[2] == 'u') {
            text += std::to_string(va_arg(arguments, std::size_t));
            c += 2;
        } else if (c[1] == '%') {
            text.push_back('%');
            ++c;
        } else {
            std::fprintf(stderr, "vek_packer: unknown conversion in \"%s\"\n", format);
            std::abort();
        }
    }
    return text;
}

[[noreturn]] void out_of_memory() {
    // Another thread's work (a worker reading members ahead) gives up what it was doing, and
    // the run's own thread goes on, or meets the shortage itself.
    if (!shortage_ends_the_run()) throw std::bad_alloc();
    static bool failing = false;
    if (failing || memory_reserve == nullptr) {
        // Not even the memory to say it the usual way (before the reserve is made, or once it
        // is spent): said in fixed words on the unbuffered standard error. A named temporary
        // file is all that may be left, and the next run clears it away.
        std::fputs("ERROR: Not enough memory.\n", stderr);
        std::_Exit(1);
    }
    failing = true;
    delete[] memory_reserve;
    memory_reserve = nullptr;
    const std::string left_behind = discard_telling_what_is_left();
    show_error(complete ? memory_line_once_complete
               : *memory_listing == '\0'
                   ? text("Not enough memory.\n")
                   : text("Not enough memory to pack \"%s\".\n", memory_listing),
               left_behind);
    std::exit(1);
}

}  // namespace

std::string text(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    std::string made = console_text(format, arguments);
    va_end(arguments);
    return made;
}

run_error failed(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    std::string made = console_text(format, arguments);
    va_end(arguments);
    return run_error(std::move(made));
}

void say_unless_quiet(const char* format, ...) {
    if (quiet) return;
    va_list arguments;
    va_start(arguments, format);
    const std::string made = console_text(format, arguments);
    va_end(arguments);
    if (!write_console(made)) messages_lost(console_failure());
}

void say_always(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    const std::string made = as_quiet_line(console_text(format, arguments));
    va_end(arguments);
    if (!write_console(made)) messages_lost(console_failure());
}

bool said_at_once(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    const std::string made = as_quiet_line(console_text(format, arguments));
    va_end(arguments);
    return write_console(made) && flush_console();
}

void be_quiet() { quiet = true; }

bool is_quiet() { return quiet; }

std::string discard_telling_what_is_left() {
    std::string left;
    std::string told;
    if (!discard_temporary_file(left)) {
        const std::string why = last_error_text();
        told = " The temporary file \"" + console_safe(left) + "\" could not be removed" +
               (why.empty() ? "" : ": " + why) + ".";
    } else if (temporary_file_was_gone()) {
        told = " The temporary file \"" + console_safe(temporary_file_path()) +
               "\" had been removed by another program.";
    }
    // The folder the run kept aside, where other users may rename names (see temporary_file.h).
    if (const std::string aside = folder_aside_left(); !aside.empty())
        told += " The folder \"" + console_safe(aside) + ".";
    return told;
}

void show_error(const run_error& error, const std::string& left_behind) {
    const std::vector<std::string>& problems = error.problems;
    erase_progress();
    std::string shown = problems.empty() ? std::string("\n") : problems.front();
    shown.insert(shown.empty() || shown.back() != '\n' ? shown.size() : shown.size() - 1,
                 left_behind);
    // After "Working on ..." on its line; a line of its own after "OK!" (and in a quiet run,
    // which shows no such lines).
    shown.insert(0, ends_with_ok && !quiet ? "\nERROR: " : "ERROR: ");
    for (std::size_t i = 1; i < problems.size() && i <= further_problems_shown; ++i) {
        shown += "  " + problems[i];
    }
    if (problems.size() > further_problems_shown + 1) {
        // Three dots, which every code page a console may use has.
        shown +=
            "  ... and " + std::to_string(problems.size() - further_problems_shown - 1) + " more\n";
    }
    if (!write_console(shown) || !flush_console()) messages_lost(console_failure());
    // Where standard output is silenced or logged apart, the error still shows; where it went
    // away during the run, with where its messages stopped.
    const std::string error_lines = shown.substr(shown.find("ERROR: "));
    if (!told_output_closed(error_lines) && error_goes_elsewhere())
        write_error_console(error_lines);
    keep_window_open();
}

void messages_lost(const std::string& why, const std::string& archive_made) {
    const std::string left = discard_telling_what_is_left();
    write_error_console("vek_packer: cannot write messages: " + why +
                        (archive_made.empty() ? "" : " (" + archive_made + " is complete)") + left +
                        "\n");
    std::exit(1);
}

bool told_output_closed(const std::string& ending) {
    const std::optional<std::string> after = output_closed_after();
    if (!after) return false;
    if (error_goes_elsewhere()) {
        write_error_console("vek_packer: the output was closed " +
                            (after->empty() ? std::string("before it showed anything")
                                            : "after \"" + *after + "\"") +
                            "; " + ending);
    }
    return true;
}

std::string first_names(const std::vector<std::string>& names, std::size_t shown) {
    std::string joined;
    for (std::size_t i = 0; i < names.size() && i < shown; ++i) {
        joined += (i == 0 ? "" : ", ") + names[i];
    }
    if (names.size() > shown) joined += " and " + std::to_string(names.size() - shown) + " more";
    return joined;
}

std::string because(const std::string& why) { return why.empty() ? why : ": " + why; }

std::string with_thousands(std::int64_t number) {
    std::string digits = std::to_string(number);
    for (std::size_t at = digits.size(); at > 3; at -= 3) digits.insert(at - 3, ",");
    return digits;
}

std::string run_summary(std::size_t members, std::int64_t bytes, std::int64_t milliseconds) {
    const std::int64_t hundredths = (milliseconds + 5) / 10;
    const std::int64_t tenths = (milliseconds + 50) / 100;
    std::string time;
    if (hundredths < 100) {
        time = "0." + std::string(hundredths < 10 ? "0" : "") + std::to_string(hundredths);
    } else {
        time = with_thousands(tenths / 10) + "." + std::to_string(tenths % 10);
    }
    const std::int64_t count = static_cast<std::int64_t>(members);
    return with_thousands(count) + (members == 1 ? " member, " : " members, ") +
           with_thousands(bytes) + (bytes == 1 ? " byte, in " : " bytes, in ") + time + " s";
}

void line_ends_with_ok(bool ok) { ends_with_ok = ok; }

void erase_progress() {
    if (progress_shown == 0) return;
    const std::string back(progress_shown, '\b');
    write_console(back + std::string(progress_shown, ' ') + back);
    flush_console();
    progress_shown = 0;
}

void show_progress(std::int64_t copied, std::int64_t size) {
    const auto now = std::chrono::steady_clock::now();
    if (progress_shown != 0 && now - progress_time < std::chrono::milliseconds(100)) return;
    progress_time = now;
    std::string percent = std::to_string(copied * 100 / size) + "%";
    const std::size_t width = std::max(percent.size(), progress_shown);
    percent.resize(width, ' ');
    write_console(std::string(progress_shown, '\b') + percent);
    flush_console();
    progress_shown = width;
}

void when_complete_memory_tells(const std::string& archive_path) {
    memory_line_once_complete = text(
        "Not enough memory to tell the rest of the run; %s is complete.\n", archive_path.c_str());
}

void archive_is_complete() { complete = true; }

void fail_when_memory_runs_out(const char* listing) {
    memory_listing = listing;
    shortage_ends_the_run_here();
    std::set_new_handler(out_of_memory);
    if (memory_reserve == nullptr) memory_reserve = new char[64 << 10];
}

}  // namespace vek
