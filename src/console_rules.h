// The console's rules: what a name looks like on a console line, and when a run waits for a
// key before its window closes. They only compute; the console itself is written by
// console_output.h.
#ifndef VEK_CONSOLE_RULES_H
#define VEK_CONSOLE_RULES_H

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "paths.h"

namespace vek {

// A name or path as a console line may show it: each byte below 0x20 and 0x7F, and on POSIX
// systems also the UTF-8 forms of U+0080 to U+009F (C2 80 to C2 9F), which terminals there
// take for controls, become escapes of their bytes: "\xHH" on POSIX, "<HH>" on Windows, where
// '\' separates folders and no file name holds '<' or '>'. A name from a listing then can't
// move the cursor, clear the screen or rewrite a line ("a\x1B[2Jb" shows as a\x1B[2Jb, or
// a<1B>[2Jb on Windows).
std::string console_safe(std::string_view text, path_style style = native_path_style);

// The system's reason for an error without the full stops that end it, in any script ("."
// and the ideographic "。" among them), since an error line puts one stop after it.
std::string without_final_stops(std::string_view reason);

// What a Windows run knows about how it was started, for `waits_for_a_key`.
struct console_start {
    std::size_t processes_on_console = 0;  // GetConsoleProcessList: 1 when the console is its own
    bool has_console_window = false;       // a window or, under Windows Terminal, a pseudo-window
    bool started_hidden = false;           // its starter asked for no window (SW_HIDE)
    bool in_service_session = false;       // session 0: services and tasks that run logged off
    bool input_is_console = false;
    bool output_is_console = false;
};

// Whether a run waits for a key before it ends, so that its console window stays open to be
// read: only where the console was made for this run (no other process shares it, as when
// Explorer starts the tool for a drop or a double-click, in the classic console or in
// Windows Terminal), a window shows it, and the run reads and writes it directly. A run from
// a console or a script, a service, a hidden start, or with its input or output redirected,
// never waits.
bool waits_for_a_key(const console_start& start);

}  // namespace vek

#endif
