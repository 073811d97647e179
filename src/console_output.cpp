// The console both systems share, over each side's primitives (console_output_shared.h): text
// collected and written at a pace, handed to a writer of its own where the side has one, a
// standard output that goes away, and what an ending tells: what the console had not shown
// yet, in order, and the line that says what became of the archive, never waiting for a
// console that does not take them.
#include "console_output.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "console_output_shared.h"
#include "file_access.h"
#include "ending_signals.h"

namespace vek {

namespace {

constexpr std::size_t console_capacity = 64 << 10;

// The ending handler touches only these fixed buffers and lock-free atomics.
static_assert(std::atomic<std::size_t>::is_always_lock_free);
static_assert(std::atomic<bool>::is_always_lock_free);

// Text collected and not handed over yet: its length is set only once its bytes are in place.
char pending[console_capacity];
std::atomic<std::size_t> pending_length{0};

// Text handed over to be written, by the writer or by the run's thread: `sent_length` bytes,
// of which `sent_done` are written or given up. While they differ a write is under way, and
// whatever is collected after it can't be written before it ends.
char sent[console_capacity];
std::atomic<std::size_t> sent_length{0};
std::atomic<std::size_t> sent_done{0};
std::chrono::steady_clock::time_point last_sent;  // when text was last handed over

enum class writer_state { not_started, running, none };
std::atomic<writer_state> writer{writer_state::not_started};  // read by a Windows handler too
bool handed_to_writer = false;     // and `written` not taken yet (the run's thread's)
std::atomic<int> writer_error{0};  // of a write the writer made, told at the next console call

// Standard output went away (a closed pipe): the run goes on without it.
std::atomic<bool> output_gone{false};
// The end of what standard output took, for the line that tells where it went away. Written
// by whoever writes the handed-over text, read by the run's thread once that is done.
char shown_tail[2048];
std::size_t shown_tail_length = 0;

char interrupted_line[1024];
std::atomic<std::size_t> interrupted_length{0};
bool prepared = false;

// How long an ending waits at most for the console to take its last lines, so that they show,
// in order, at a console that is slow but reads; one that does not read is then given up.
constexpr std::int64_t ending_wait_ms = 200;

// Keeps what the end of standard output showed.
void remember_shown(const char* text, std::size_t size) {
    if (size >= sizeof shown_tail) {
        std::memcpy(shown_tail, text + size - sizeof shown_tail, sizeof shown_tail);
        shown_tail_length = sizeof shown_tail;
        return;
    }
    const std::size_t kept = std::min(shown_tail_length, sizeof shown_tail - size);
    std::memmove(shown_tail, shown_tail + shown_tail_length - kept, kept);
    std::memcpy(shown_tail + kept, text, size);
    shown_tail_length = kept + size;
}

// Writes the handed-over text; 0, or the error of the write that failed. A standard output
// that went away is no failure: the run goes on without it.
int write_sent() {
    const std::size_t length = sent_length.load();
    std::size_t written = 0;
    const write_outcome outcome =
        output_gone.load() ? write_outcome::gone : write_output(sent, length, written);
    const int error = outcome == write_outcome::failed ? last_error_code() : 0;
    remember_shown(sent, written);
    if (outcome == write_outcome::gone) output_gone = true;
    sent_done.store(length);
    return error;
}

// Set, with a last hand-over, once the run ends: the writer ends, and is joined.
std::atomic<bool> writer_ending{false};

void write_handed_over() {
    for (;;) {
        wait_handed();
        if (writer_ending.load()) return;
        const int error = write_sent();
        if (error != 0 && writer_error.load() == 0) writer_error.store(error);
        post_written();
    }
}

// The error of the write that failed, for `console_failure` (the run's thread's).
int failure = 0;

// True, with its error kept, where a write the writer made has failed.
bool writer_failed() {
    const int error = writer_error.load();
    if (error == 0) return false;
    failure = error;
    return true;
}

// Waits until the writer has written what it was handed; false, with the error, where a write
// failed. The ending signals are never blocked here: the run's thread may have to take one.
bool writer_done() {
    if (handed_to_writer) wait_written();
    handed_to_writer = false;
    return !writer_failed();
}

// As the process ends (`exit`, also from the failure paths that can't return): the writer,
// which waits for its next hand-over or ends the write it has, ends and is joined.
void end_the_writer() {
    if (writer.load() != writer_state::running) return;
    writer_ending = true;
    post_handed();
    join_console_writer();
    writer = writer_state::none;
}

struct section {
    explicit section(bool moving) : moving_(moving) { enter_console_section(moving); }
    ~section() { leave_console_section(moving_); }
    section(const section&) = delete;
    section& operator=(const section&) = delete;
    const bool moving_;
};

// Appends text that fits.
void append(std::string_view text) {
    const section appending(false);
    const std::size_t held = pending_length.load();
    std::memcpy(pending + held, text.data(), text.size());
    pending_length.store(held + text.size());
}

// What an ending tells, once the temporary file is gone; made inside the handler, with
// async-signal-safe calls only on POSIX. What the console has not shown yet goes first, so that
// its lines end where the run did, but only behind a write under way: where that write does
// not end within a moment (nobody reads the console), or can't be waited for (the handler
// interrupted it), what was collected after it is given up, and the interrupted line goes to
// standard error only where that is elsewhere. All of it is given up at a deadline: the
// ending never waits for the console beyond it.
void tell_interrupted() {
    hold_console_for_ending();
    const std::size_t line = interrupted_length.load();
    if (line == 0) return;
    const std::int64_t deadline = steady_milliseconds() + ending_wait_ms;
    if (sent_done.load() != sent_length.load() &&
        (writer == writer_state::running || !ending_interrupts_the_run)) {
        while (sent_done.load() != sent_length.load() && steady_milliseconds() < deadline) {
            nap_a_millisecond();
        }
    }
    bool output_in_order = sent_done.load() == sent_length.load() && !output_gone.load();
    const std::size_t collected = pending_length.load();
    if (output_in_order && collected > 0)
        output_in_order = write_output_by(deadline, pending, collected);
    if (output_in_order || error_was_elsewhere()) write_error_by(deadline, interrupted_line, line);
}

}  // namespace

bool send_console() {
    // The first write (the banner) is made at once; a run that writes again has the writer
    // write from then on. (Started before the run's other threads, it made a run at a
    // terminal about a third slower.)
    if (writer == writer_state::not_started &&
        last_sent != std::chrono::steady_clock::time_point{}) {
        writer =
            start_console_writer(write_handed_over) ? writer_state::running : writer_state::none;
        if (writer == writer_state::running) std::atexit(end_the_writer);
    }
    if (!writer_done()) return false;
    const std::size_t length = pending_length.load();
    if (length == 0) return true;
    {
        // The handler finds the text either collected or handed over, never half of each.
        const section moving(true);
        std::memcpy(sent, pending, length);
        sent_done.store(0);
        sent_length.store(length);
        pending_length.store(0);
        if (writer == writer_state::running) {
            handed_to_writer = true;
            post_handed();
        }
    }
    last_sent = std::chrono::steady_clock::now();
    if (writer == writer_state::running) return true;
    // Written here, outside the section: a handler that comes meanwhile finds the write under
    // way.
    const int error = write_sent();
    if (error == 0) return true;
    failure = error;
    return false;
}

bool flush_console() { return send_console() && writer_done(); }

bool write_console(std::string_view text) {
    for (;;) {
        if (writer_failed()) return false;
        if (output_gone.load()) return true;
        const std::size_t room = console_capacity - pending_length.load();
        if (text.size() <= room) break;
        if (pending_length.load() > 0) {
            if (!send_console()) return false;
            continue;
        }
        // Larger than the whole buffer: it goes in parts, each cut before a UTF-8 letter.
        std::size_t part = console_capacity;
        while (part > 1 && (static_cast<unsigned char>(text[part]) & 0xC0) == 0x80) --part;
        append(text.substr(0, part));
        text.remove_prefix(part);
        if (!send_console()) return false;
    }
    append(text);
    return std::chrono::steady_clock::now() - last_sent < console_pace || send_console();
}

std::string console_failure() { return error_text(failure); }

std::optional<std::string> output_closed_after() {
    if (!output_gone.load()) return std::nullopt;
    std::string_view shown(shown_tail, shown_tail_length);
    while (!shown.empty() && (shown.back() == '\n' || shown.back() == ' ')) shown.remove_suffix(1);
    const std::size_t line_start = shown.rfind('\n');
    if (line_start != std::string_view::npos) shown.remove_prefix(line_start + 1);
    return std::string(shown);
}

void say_when_interrupted(const std::string& line, bool complete) {
    if (!prepared) {
        prepare_writes_without_waiting();
        prepared = true;
    }
    {
        const section moving(true);
        const std::string shown = "\n" + line;
        interrupted_length = 0;
        if (shown.size() <= sizeof interrupted_line) {
            std::memcpy(interrupted_line, shown.data(), shown.size());
            interrupted_length = shown.size();
        }
        end_with_status_when_complete(complete);
    }
    tell_when_ending(tell_interrupted);
}

}  // namespace vek
