// The console lines runs show.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "packer_test.h"

namespace {

// The end-to-end tests of the run's console lines.
class Console : public PackerTest {};

// A quiet run shows only the problems it meets and its last line, each a line of its own: no
// banner, no line a member, wherever the option stands.
TEST_F(Console, AQuietRunShowsOnlyProblemsAndItsLastLine) {
    write(root / "game.QOR", "one.dat\r\nsub/two.dat\r\n");
    write(root / "game" / "one.dat", "1");
    write(root / "game" / "sub" / "two.dat", "2");
    write(root / "game" / "new.dat", "3");
    write(root / "bad.QOR", "one.dat\r\ngone.dat\r\n");
    write(root / "bad" / "one.dat", "1");
    const std::string packed =
        "- 1 file in \"game\" is not in the listing, so not in the archive: new.dat.\n"
        "- Everything went okay, game.VEK should be correct.\n";
    struct Case {
        std::vector<std::string> arguments;
        std::string output;
        int status;
    };
    const Case cases[] = {
        {{"-q", "game.QOR"}, packed, 0},
        {{"game.QOR", "--quiet"}, packed, 0},
        {{"/Q", "bad.QOR"},
         "ERROR: Unable to open \"" + native("bad/gone.dat") + "\": " + no_such_file() + ".\n",
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments.front() + " " + c.arguments.back());
        const tool_run run = run_tool(c.arguments, root);
        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(run.output, c.output);
    }
    const std::vector<packed_member> expected = {{"one.dat", "1"}, {"sub/two.dat", "2"}};
    EXPECT_EQ(unpack(read(root / "game.VEK")), expected);
#ifndef _WIN32
    // An error after the members' lines starts a line of its own, and in a quiet run, which
    // shows no such lines, it is the first line, with no blank line before it.
    if (strace_path().empty()) return;
    const std::string error =
        "ERROR: Unable to write \"game.VEK\": " + std::string(std::strerror(EIO)) + ".\n";
    for (const bool quiet : {false, true}) {
        SCOPED_TRACE(quiet ? "quiet" : "member lines");
        fs::remove(root / "game.VEK");
        started_tool traced = start_traced({"-o", "/dev/null", "-e", "inject=renameat2:error=EIO"},
                                           quiet ? std::vector<std::string>{"-q", "game.QOR"}
                                                 : std::vector<std::string>{"game.QOR"},
                                           root);
        const tool_run run = finish(traced);
        EXPECT_EQ(run.status, 1);
        if (quiet) {
            EXPECT_EQ(run.output, error);
        } else {
            EXPECT_NE(run.output.find("two.dat... OK!\n" + error), std::string::npos) << run.output;
        }
    }
#endif
}

#ifndef _WIN32

// Names with bytes that would drive a terminal (an escape sequence, a bell, a carriage return
// that rewrites the line, a C1 control in UTF-8) are shown as \xHH escapes in every console
// line; the files are opened by their real names and the archive stores the names as listed.
TEST_F(Console, ControlBytesInNamesAreShownEscaped) {
    const std::vector<std::pair<std::string, std::string>> names = {
        {"a\x1B[2Jb", "a\\x1B[2Jb"},
        {"bell\x07", "bell\\x07"},
        {"over\rwritten", "over\\x0Dwritten"},
        {"csi\xC2\x9B"
         "31m",
         "csi\\xC2\\x9B31m"},
        {"lone\x9B"
         "31m",
         "lone\\x9B31m"},                // no UTF-8, and a control on 8-bit terminals
        {"caf\xC3\xA9", "caf\xC3\xA9"},  // a letter, shown as it is
    };
    std::string listing;
    std::vector<packed_member> expected;
    for (const auto& [name, shown] : names) {
        listing += name + "\r\n";
        write(root / "game" / name, shown);
        expected.push_back({name, shown});
    }
    write(root / "game.QOR", listing);
    const tool_run run = run_tool({"game.QOR"}, root);
    EXPECT_EQ(run.status, 0) << run.output;
    for (const auto& [name, shown] : names) {
        EXPECT_NE(run.output.find("Working on game/" + shown + "... OK!"), std::string::npos)
            << shown;
    }
    for (const char* raw : {"\x1B", "\x07", "\r", "\x9B"}) {
        EXPECT_EQ(run.output.find(raw), std::string::npos) << "raw byte in the output";
    }
    EXPECT_EQ(unpack(read(root / "game.VEK")), expected);

    write(root / "bad.QOR", "gone\x1B]0;owned\x07\r\n");
    fs::create_directories(root / "bad");
    const tool_run failed = run_tool({"bad.QOR"}, root);
    EXPECT_EQ(failed.status, 1);
    EXPECT_NE(failed.output.find("Working on bad/gone\\x1B]0;owned\\x07... ERROR: Unable to open "
                                 "\"bad/gone\\x1B]0;owned\\x07\": " +
                                 no_such_file() + ".\n"),
              std::string::npos)
        << failed.output;
}

// At a terminal a large member's line shows how much of it is copied, rewritten in place and
// erased before "OK!"; a pipe receives the line as ever. The terminal is a real pty, made by
// script(1).
TEST_F(Console, ALargeMemberShowsItsProgressAtATerminalOnly) {
    if (access("/usr/bin/script", X_OK) != 0) GTEST_SKIP() << "needs script(1) for a pty";
    write(root / "game.QOR", "big.bin\r\n");
    write(root / "game" / "big.bin", "");
    fs::resize_file(root / "game" / "big.bin", 200u << 20);  // sparse: 200 pieces

    started_tool at_terminal = start_program(
        "/usr/bin/script", {"-qec", "'" + tool_path() + "' game.QOR", "/dev/null"}, root);
    const tool_run terminal = finish(at_terminal);
    const tool_run piped = run_tool({"game.QOR"}, root);
    // A quiet run shows no progress at a terminal either.
    started_tool quiet_at_terminal = start_program(
        "/usr/bin/script", {"-qec", "'" + tool_path() + "' -q game.QOR", "/dev/null"}, root);
    const tool_run quiet = finish(quiet_at_terminal);
    EXPECT_EQ(quiet.status, 0) << quiet.output;
    EXPECT_EQ(quiet.output.find('%'), std::string::npos) << quiet.output;

    EXPECT_EQ(terminal.status, 0) << terminal.output;
    const std::string start = "Working on game/big.bin... ";
    const std::size_t at = terminal.output.find(start);
    ASSERT_NE(at, std::string::npos) << terminal.output;
    const std::string shown = terminal.output.substr(at + start.size());
    const std::size_t ok = shown.find("OK!");
    ASSERT_NE(ok, std::string::npos) << shown;
    const std::string progress = shown.substr(0, ok);
    EXPECT_NE(progress.find('%'), std::string::npos) << progress;
    // Each percentage goes back over the one before, and the last is blanked out: as many
    // backspaces, spaces and backspaces again as it had characters.
    const std::size_t width = progress.size() - progress.find_last_not_of('\b') - 1;
    ASSERT_GE(width, 2u) << progress;
    EXPECT_EQ(progress.substr(progress.size() - 3 * width),
              std::string(width, '\b') + std::string(width, ' ') + std::string(width, '\b'))
        << progress;
    EXPECT_EQ(piped.status, 0);
    EXPECT_NE(piped.output.find(start + "OK!\n"), std::string::npos) << piped.output;
    EXPECT_EQ(piped.output.find('%'), std::string::npos);
    EXPECT_EQ(read(root / "game.VEK").size(), 48u + (200u << 20) + 8u);
}

#endif

#ifdef _WIN32

// Started with a console of its own, as for a listing dropped on the .exe, the run ends by
// waiting for a key, and its last lines and the prompt are on the window's screen while it
// waits, whether it packed or failed; the key ends it with its status.
TEST_F(Console, AWindowOfItsOwnShowsThePromptWhileItWaits) {
    write(root / "game.QOR", "one.dat\r\n");
    write(root / "game" / "one.dat", "1");
    write(root / "x.QOR", "m\r\n");  // its error line fits the window's 80 columns
    fs::create_directories(root / "x");
    struct Case {
        const char* listing;
        std::string last_line;
        int status;
    };
    const Case cases[] = {
        {"game.QOR", "- Everything went okay, game.VEK should be correct.", 0},
        {"x.QOR", "ERROR: Unable to open \"x\\m\": " + no_such_file() + ".", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.listing);
        run_options explorer;
        explorer.own_console = true;
        explorer.console_handles = true;
        started_tool run = start_tool({c.listing}, root, explorer);
        const DWORD pid = GetProcessId(reinterpret_cast<HANDLE>(run.process));
        started_tool looker = start_program(
            program_beside_tests("windows_helper"),
            {"screen", std::to_string(pid), "Press any key to close this window.", "20000"}, root);
        const tool_run screen = finish(looker);
        if (screen.status == 6) {
            stop_now(run);
            finish(run);
            GTEST_SKIP() << "no console window here (Wine shows one under a display: run the "
                            "suite under xvfb-run)";
        }
        EXPECT_NE(screen.status, 7) << "the run ended without waiting for a key";
        EXPECT_EQ(screen.status, 0) << "no prompt on the screen:\n" << screen.output;
        EXPECT_NE(screen.output.find(c.last_line + "\n\nPress any key to close this window.\n"),
                  std::string::npos)
            << screen.output;
        if (screen.status != 0) stop_now(run);
        EXPECT_EQ(finish(run).status, screen.status == 0 ? c.status : 1);
    }
}

// A launcher or scheduler that starts the tool with DETACHED_PROCESS gives it no standard
// handles at all: the run packs, its messages going nowhere.
TEST_F(Console, ARunWithoutStandardHandlesPacks) {
    write(root / "game.QOR", "one.dat\r\n");
    write(root / "game" / "one.dat", "1");
    started_tool detached =
        start_program(program_beside_tests("windows_helper"),
                      {"detached", root.u8string(), tool_path(), "game.QOR"}, root);
    const tool_run ended = finish(detached);
    EXPECT_EQ(ended.status, 0);
    const std::vector<packed_member> expected = {{"one.dat", "1"}};
    EXPECT_EQ(unpack(read(root / "game.VEK")), expected);
}

#endif

}  // namespace
