#include "console.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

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

TEST(SplitCommandLine, FormsTheArgumentsAsTheRuntimeDoes) {
    using words = std::vector<std::pair<std::string, bool>>;
    struct Case {
        const char* line;
        words expected;
    };
    const Case cases[] = {
        {"vek_packer.exe game.QOR", {{"vek_packer.exe", false}, {"game.QOR", false}}},
        {"\"C:\\Program Files\\vek_packer.exe\" \"C:\\My mods\\game.QOR\"",
         {{"C:\\Program Files\\vek_packer.exe", true}, {"C:\\My mods\\game.QOR", true}}},
        {"p  \t a\\b\\c  ", {{"p", false}, {"a\\b\\c", false}}},
        {"p \"*.QOR\" *.QOR", {{"p", false}, {"*.QOR", true}, {"*.QOR", false}}},
        {"p a\"*\"b", {{"p", false}, {"a*b", true}}},
        {"p a\\\"b", {{"p", false}, {"a\"b", false}}},         // 1 backslash: a quote
        {"p a\\\\\"b c\"", {{"p", false}, {"a\\b c", true}}},  // 2 backslashes: one, and quotes
        {"p a\\\\\\\"b", {{"p", false}, {"a\\\"b", false}}},   // 3: one and a quote
        {"p \"a \"\"b\"\" c\"", {{"p", false}, {"a \"b\" c", true}}},
        {"p \"\"", {{"p", false}, {"", true}}},  // an empty argument
        {"p \"/?\"", {{"p", false}, {"/?", true}}},
        {"\"a b\\\"c", {{"a b\\c", true}}},  // no escapes in the program name
        {"p", {{"p", false}}},
        {"", {{"", false}}},
    };
    for (const Case& c : cases) {
        words got;
        for (const vek::command_word& w : vek::split_command_line(c.line))
            got.emplace_back(w.text, w.quoted);
        EXPECT_EQ(got, c.expected) << c.line;
    }
}

// The help words, in any letter case, and "--version" ask about the tool; a word merely like
// them names a listing.
TEST(AsksAboutTheTool, TakesOnlyItsOwnWords) {
    for (const char* word :
         {"/?", "-?", "-h", "/h", "-H", "--help", "--HELP", "-help", "/help", "/Help", "--version"})
        EXPECT_TRUE(vek::asks_about_the_tool(word)) << word;
    for (const char* word : {"/a", "-", "?", "help", "--helps", "/??", "-version", "--VERSION"})
        EXPECT_FALSE(vek::asks_about_the_tool(word)) << word;
    EXPECT_FALSE(vek::asks_for_help("--version"));
}

}  // namespace
