// The console's rules: how a name shows on a console line, and when a run waits for a key.
#include "console_rules.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using vek::path_style;

TEST(ConsoleSafe, ShowsControlBytesAsEscapes) {
    struct Case {
        std::string text;
        const char* posix;
        const char* windows;
    };
    // On Windows the escapes can't be read as folders: '\\' separates them there.
    const Case cases[] = {
        {"game/one.dat", "game/one.dat", "game/one.dat"},
        {"a\x1B[2Jb", "a\\x1B[2Jb", "a<1B>[2Jb"},
        {"\x07\r\n\t", "\\x07\\x0D\\x0A\\x09", "<07><0D><0A><09>"},
        {"del\x7F", "del\\x7F", "del<7F>"},
        {"\xC2\x80\xC2\x9F", "\\xC2\\x80\\xC2\\x9F", "\xC2\x80\xC2\x9F"},  // C1 controls
        {"\xC2\xA0\xC3\xA9", "\xC2\xA0\xC3\xA9", "\xC2\xA0\xC3\xA9"},      // letters stay
        {"end\xC2", "end\xC2", "end\xC2"},
        // Bytes of no UTF-8 letter: from 0x80 to 0x9F escaped (0x9B is a CSI on 8-bit
        // terminals), others as they are; a letter that holds such a byte stays whole.
        {"a\x9B"
         "31m",
         "a\\x9B31m",
         "a\x9B"
         "31m"},
        {"\x80\x9F\xA0\xE9", "\\x80\\x9F\xA0\xE9", "\x80\x9F\xA0\xE9"},
        {"\xE2\x80\x9C", "\xE2\x80\x9C", "\xE2\x80\x9C"},  // a quotation mark: 80 and 9C within
        {"\xE2\x80", "\xE2\\x80", "\xE2\x80"},             // cut short: its 80 alone
        {"C:\\game\\x", "C:\\game\\x", "C:\\game\\x"},     // a backslash stays itself
    };
    for (const Case& c : cases) {
        EXPECT_EQ(vek::console_safe(c.text, path_style::posix), c.posix) << c.text;
        EXPECT_EQ(vek::console_safe(c.text, path_style::windows), c.windows) << c.text;
    }
}

// A reason gets one stop from the error line, whatever script the system wrote it in.
TEST(WithoutFinalStops, LeavesTheStopToTheErrorLine) {
    struct Case {
        const char* reason;
        const char* shown;
    };
    const Case cases[] = {
        {"File not found.", "File not found"},
        {"File not found.\r\n", "File not found"},
        {"\xE3\x83\x95\xE3\x82\xA1\xE3\x82\xA4\xE3\x83\xAB\xE3\x80\x82",  // ファイル。
         "\xE3\x83\x95\xE3\x82\xA1\xE3\x82\xA4\xE3\x83\xAB"},
        {"\xE0\xA4\xAB\xE0\xA5\xA4 ", "\xE0\xA4\xAB"},  // फ।
        {"No such file or directory", "No such file or directory"},
        {"v1.2 ok", "v1.2 ok"},
        {"...", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(vek::without_final_stops(c.reason), c.shown) << c.reason;
}

// Only a run that Explorer started (a console of its own, seen, read and written directly)
// waits for a key at its end.
TEST(WaitsForAKey, OnlyInAConsoleMadeForTheRunThatAWindowShows) {
    struct Case {
        const char* what;
        vek::console_start start;
        bool waits;
    };
    const Case cases[] = {
        // The classic console's window, or Windows Terminal's pseudo-window, which no one sees
        // as such but which the console still has.
        {"dropped onto the .exe, or double-clicked", {1, true, false, false, true, true}, true},
        {"typed in a console: the shell shares it", {2, true, false, false, true, true}, false},
        {"a script's console, shared with its interpreter",
         {3, true, false, false, true, true},
         false},
        {"started with no window (CREATE_NO_WINDOW)", {1, false, false, false, true, true}, false},
        {"started hidden, as a scheduled task may be", {1, true, true, false, true, true}, false},
        {"a service, or a task that runs logged off", {1, true, false, true, true, true}, false},
        {"input redirected", {1, true, false, false, false, true}, false},
        {"output redirected, as in CI", {1, true, false, false, true, false}, false},
        {"no console at all", {0, false, false, false, false, false}, false},
    };
    for (const Case& c : cases) EXPECT_EQ(vek::waits_for_a_key(c.start), c.waits) << c.what;
}

}  // namespace
