// Signals, console events and closed streams that end a run.
#include "packer_test.h"

namespace {

// The end-to-end tests of signals, console events and closed streams.
class Signals : public PackerTest {};

#ifndef _WIN32

// Every signal whose default action ends a process leaves the folder as it was, an unnamed
// temporary file and a named one alike (the handler removes a named one first); the exit
// shows the signal.
TEST_F(Signals, SignalsThatEndTheRunLeaveNothingBehind) {
#ifdef __SANITIZE_THREAD__
    GTEST_SKIP() << "ThreadSanitizer's own thread, which blocks no signal, may take a signal "
                    "sent to the run and hold it";
#endif
    write_busy_listing(root, "game", 2000);
    write(root / "game.VEK", "an older archive");
    const std::set<std::string> before = snapshot(root);
    for (const bool named : {false, true}) {
        for (const int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGUSR1, SIGUSR2,
                                        SIGALRM, SIGXCPU, SIGKILL}) {
            if (named && signal_number == SIGKILL) continue;  // no handler runs: the next run's
            SCOPED_TRACE(strsignal(signal_number));
            SCOPED_TRACE(named ? "named temporary file" : "unnamed temporary file");
            named_run run;
            if (named) {
                if (!start_named_run(run, {"game.QOR"}, root))
                    GTEST_SKIP() << "strace can't trace here";
                ASSERT_TRUE(temporaries_appear(root));
            } else {
                run.started = start_tool({"game.QOR"}, root);
                run.tool = run.started.process;
                read_until(run.started, "Working on");
            }
            kill(static_cast<pid_t>(run.tool), signal_number);
            const tool_run ended = finish(run.started);
            EXPECT_EQ(ended.status, 128 + signal_number);
            EXPECT_EQ(snapshot(root), before);
            // An interrupt, a termination or a hang-up says what became of the archive.
            const std::string said = "\nvek_packer: interrupted; game.VEK was left as it was.\n";
            const bool says =
                signal_number == SIGINT || signal_number == SIGTERM || signal_number == SIGHUP;
            EXPECT_EQ(
                ended.output.size() > said.size() &&
                    ended.output.compare(ended.output.size() - said.size(), said.size(), said) == 0,
                says)
                << ended.output.substr(ended.output.size() -
                                       std::min<std::size_t>(ended.output.size(), 100));
        }
    }
    // Where there was no archive before, none was made.
    fs::remove(root / "game.VEK");
    started_tool run = start_tool({"game.QOR"}, root);
    read_until(run, "Working on");
    kill(static_cast<pid_t>(run.process), SIGINT);
    const tool_run ended = finish(run);
    const std::string said = "\nvek_packer: interrupted; no archive was made.\n";
    EXPECT_EQ(ended.output.substr(ended.output.size() - std::min(ended.output.size(), said.size())),
              said);
    EXPECT_FALSE(fs::exists(root / "game.VEK"));
}

// Signals the run inherits as ignored (as under nohup) stay ignored: sent while the run waits
// on a full output pipe, in the data pass with the temporary file made, they end nothing, and
// the run packs the whole archive. The others still end it and leave the folder as it was.
TEST_F(Signals, SignalsInheritedAsIgnoredStayIgnored) {
#ifdef __SANITIZE_THREAD__
    GTEST_SKIP() << "ThreadSanitizer's own thread, which blocks no signal, may take a signal "
                    "sent to the run and hold it";
#endif
    write_busy_listing(root, "game", 2000);
    const std::string name(240, 'm');
    // The shell sets the signals ignored and becomes the run (exec), so that they reach it.
    started_tool run = start_program(
        "/bin/sh", {"-c", "trap '' INT TERM HUP USR1; exec \"$0\" game.QOR", tool_path()}, root);
    read_until(run, "Working on");
    for (const int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGUSR1}) {
        kill(static_cast<pid_t>(run.process), signal_number);
    }
    const tool_run packed = finish(run);
    EXPECT_EQ(packed.status, 0) << packed.output.substr(
        packed.output.size() - std::min<std::size_t>(packed.output.size(), 200));
    const std::vector<packed_member> members = unpack(read(root / "game.VEK"));
    ASSERT_EQ(members.size(), 2000u);
    EXPECT_EQ(members.back(), (packed_member{name, "m"}));
    EXPECT_TRUE(temporaries(root).empty());

    fs::remove(root / "game.VEK");
    const std::set<std::string> before = snapshot(root);
    started_tool ended =
        start_program("/bin/sh", {"-c", "trap '' INT; exec \"$0\" game.QOR", tool_path()}, root);
    read_until(ended, "Working on");
    kill(static_cast<pid_t>(ended.process), SIGTERM);
    EXPECT_EQ(finish(ended).status, 128 + SIGTERM);
    EXPECT_EQ(snapshot(root), before);
}

// `vek_packer game.QOR | head`: the output pipe closes mid-run, in the middle of a write, which
// the console's own thread makes. SIGPIPE ends the run as it would at a write of the run's
// own thread and leaves the folder as it was; where the caller left SIGPIPE ignored, the run
// ends with its line on standard error instead.
TEST_F(Signals, AClosedOutputPipeLeavesNothingBehind) {
    write_busy_listing(root, "game", 2000);
    struct Case {
        const char* what;
        const char* before;  // what the shell does first
        const char* ending;  // what the output ends with
    };
    const Case cases[] = {
        {"SIGPIPE at its default action", "", "status 141\n"},
        {"SIGPIPE ignored", "trap '' PIPE; ",
         "vek_packer: cannot write messages: Broken pipe\nstatus 1\n"},
    };
    for (const Case& c : cases) {
        for (const bool with_previous_archive : {false, true}) {
            SCOPED_TRACE(std::string(c.what) +
                         (with_previous_archive ? ", previous archive" : ", no previous archive"));
            if (with_previous_archive) write(root / "game.VEK", "an older archive");
            const std::set<std::string> before = snapshot(root);
            // head leaves after 20 lines, well into the data pass, when the temporary file
            // exists.
            started_tool shell =
                start_program("/bin/bash",
                              {"-c",
                               std::string(c.before) +
                                   "\"$0\" game.QOR | head -n 20; echo \"status ${PIPESTATUS[0]}\"",
                               tool_path()},
                              root);
            const tool_run run = finish(shell);
            const std::string ending = c.ending;
            EXPECT_EQ(std::count(run.output.begin(), run.output.end(), '\n'),
                      20 + std::count(ending.begin(), ending.end(), '\n'))
                << run.output;
            EXPECT_NE(run.output.find(banner + "\n- game.QOR opened with success.\n\nWorking on "),
                      std::string::npos);
            EXPECT_EQ(
                run.output.substr(run.output.size() - std::min(run.output.size(), ending.size())),
                ending);
            EXPECT_EQ(snapshot(root), before);
        }
    }
}

// An interrupt while the console's thread waits in a write (nobody reads the output for a
// while, so the pipe fills): the handler waits for that write, then writes the rest of what
// the thread was handed and what the run collected since, then its own line. Every member's
// line shows once, in listing order, and none is cut.
TEST_F(Signals, AnInterruptShowsEveryLineOnceBeforeItsOwn) {
    std::string listing;
    std::vector<std::string> names;
    for (int i = 0; i < 3000; ++i) {
        names.push_back("m" + std::to_string(i) + "-" + std::string(200, 'x'));
        listing += names.back() + "\r\n";
        write(root / "game" / names.back(), "m");
    }
    write(root / "game.QOR", listing);
    started_tool run = start_tool({"game.QOR"}, root);
    read_until(run, "Working on");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    kill(static_cast<pid_t>(run.process), SIGINT);
    const tool_run ended = finish(run);
    EXPECT_EQ(ended.status, 128 + SIGINT);
    const std::string said = "\nvek_packer: interrupted; no archive was made.\n";
    const std::string start = banner + "\n- game.QOR opened with success.\n";
    ASSERT_GT(ended.output.size(), start.size() + said.size());
    ASSERT_EQ(ended.output.substr(0, start.size()), start);
    ASSERT_EQ(ended.output.substr(ended.output.size() - said.size()), said);
    const std::string lines =
        ended.output.substr(start.size(), ended.output.size() - start.size() - said.size());
    // The lines of the members before the one the run was at, then that one's, which may
    // lack its "OK!".
    std::string expected;
    std::size_t i = 0;
    for (; i < names.size(); ++i) {
        const std::string line = "\nWorking on game/" + names[i] + "... ";
        if (lines.compare(expected.size(), line.size(), line) != 0) break;
        expected += line;
        if (lines.compare(expected.size(), 3, "OK!") != 0) break;
        expected += "OK!";
    }
    EXPECT_GT(i, 0u);
    EXPECT_EQ(lines.size(), expected.size())
        << "after line " << i << ": " << lines.substr(expected.size(), 300);
}

// Standard streams as scripts and services leave them: output closed, every one closed, or
// output to a full device. A closed descriptor is no place for the archive's bytes; a console
// that can't be written ends the run with a line on standard error and leaves the folder as
// it was.
TEST_F(Signals, ClosedOrFullStandardStreams) {
    struct Case {
        const char* what;
        const char* redirection;
        bool packs;
    };
    const Case cases[] = {
        {"output closed", ">&-", true},
        {"input, output and error closed", "<&- >&- 2>&-", true},
        {"output to a full device", "> /dev/full", false},
    };
    for (const Case& c : cases) {
        for (const bool with_previous_archive : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (with_previous_archive ? ", previous archive" : ""));
            fs::remove_all(root);
            write(root / "game.QOR", "one.dat\r\nsub/two.dat\r\n");
            write(root / "game" / "one.dat", "first");
            write(root / "game" / "sub" / "two.dat", "second");
            if (with_previous_archive) write(root / "game.VEK", "an older archive");
            const std::set<std::string> before = snapshot(root);
            started_tool shell = start_program(
                "/bin/bash",
                {"-c", "\"$0\" game.QOR " + std::string(c.redirection) + "; echo \"status $?\"",
                 tool_path()},
                root);
            const tool_run run = finish(shell);
            if (c.packs) {
                EXPECT_EQ(run.output, "status 0\n");
                const std::vector<packed_member> expected = {{"one.dat", "first"},
                                                             {"sub/two.dat", "second"}};
                EXPECT_EQ(unpack(read(root / "game.VEK")), expected);
                EXPECT_TRUE(temporaries(root).empty());
            } else {
                EXPECT_EQ(run.output,
                          "vek_packer: cannot write messages: No space left on device\nstatus 1\n");
                EXPECT_EQ(snapshot(root), before);
            }
        }
    }
}

#endif

#ifdef _WIN32

// Ctrl-C and Ctrl-Break in the run's console remove its temporary file before the run ends
// with the status of an interrupted console program; the previous archive stays.
TEST_F(Signals, CtrlCAndCtrlBreakLeaveNothingBehind) {
    write_busy_listing(root, "game", 2000);
    write(root / "game.VEK", "an older archive");
    const std::set<std::string> before = snapshot(root);
    for (const char* event : {"c", "break"}) {
        SCOPED_TRACE(event);
        run_options own;
        own.own_console = true;
        started_tool run = start_tool({"game.QOR"}, root, own);
        ASSERT_TRUE(temporaries_appear(root));
        const DWORD pid = GetProcessId(reinterpret_cast<HANDLE>(run.process));
        started_tool sender = start_program(program_beside_tests("windows_helper"),
                                            {"console-event", std::to_string(pid), event}, root);
        const int sent = finish(sender).status;
        if (sent != 0) {
            stop_now(run);
            finish(run);
            GTEST_SKIP() << "no console event could be sent to the run here (status " << sent
                         << ")";
        }
        const tool_run ended = finish(run);
        EXPECT_EQ(static_cast<DWORD>(ended.status), static_cast<DWORD>(STATUS_CONTROL_C_EXIT));
        EXPECT_EQ(snapshot(root), before);
    }
}

#endif

}  // namespace
