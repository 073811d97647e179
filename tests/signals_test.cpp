// Signals, console events and closed streams that end a run.
#include "packer_test.h"

#ifndef _WIN32
#include <sys/mount.h>
#endif

namespace {

// The end-to-end tests of signals, console events and closed streams.
class Signals : public PackerTest {};

// An interrupt that comes while the run's thread writes console lines as fast as it can (on
// Windows the console event's handler runs on a thread of its own meanwhile; on POSIX the
// signal interrupts the run's thread wherever it is): the console, which a reader takes in,
// shows every line once, in order and whole, and the interrupted line last; the temporary
// archive is gone and the run ends as interrupted.
TEST_F(Signals, AnInterruptWhileTheConsoleIsWrittenShowsEveryLineOnceAndItsOwnLast) {
#ifdef __SANITIZE_THREAD__
    GTEST_SKIP() << "ThreadSanitizer's own thread, which blocks no signal, may take a signal "
                    "sent to the run and hold it";
#endif
    for (const char* lines : {"1", "20000", "200000"}) {
        SCOPED_TRACE(std::string("interrupted after ") + lines + " lines");
        started_tool helper =
            start_program(program_beside_tests("ending_helper"), {root.string(), lines}, root);
        const tool_run ended = finish(helper);
#ifdef _WIN32
        EXPECT_EQ(static_cast<DWORD>(ended.status), static_cast<DWORD>(STATUS_CONTROL_C_EXIT));
#else
        EXPECT_EQ(ended.status, 128 + SIGINT);
#endif
        const std::string said = "\nvek_packer: interrupted; no archive was made.\n";
        ASSERT_GE(ended.output.size(), said.size()) << ended.output;
        EXPECT_EQ(ended.output.substr(ended.output.size() - said.size()), said);
        const std::string shown = ended.output.substr(0, ended.output.size() - said.size());
        std::size_t at = 0, line = 0;
        for (std::string next = "line 0\n"; shown.compare(at, next.size(), next) == 0;
             next = "line " + std::to_string(++line) + "\n") {
            at += next.size();
        }
        EXPECT_EQ(at, shown.size()) << "after line " << line << ": " << shown.substr(at, 200);
        EXPECT_GE(line, static_cast<std::size_t>(std::stol(lines)) - 1);
        EXPECT_TRUE(names_below(root).empty());
    }
}

#ifndef _WIN32

// Every signal whose default action ends a process leaves the folder as it was, an unnamed
// temporary file and a named one alike (the handler removes a named one first); the exit
// shows the signal. An interrupt, a termination or a hang-up says what became of the archive,
// on standard error (a file here, which takes the line whatever the output pipe does).
TEST_F(Signals, SignalsThatEndTheRunLeaveNothingBehind) {
#ifdef __SANITIZE_THREAD__
    GTEST_SKIP() << "ThreadSanitizer's own thread, which blocks no signal, may take a signal "
                    "sent to the run and hold it";
#endif
    write_busy_listing(root, "game", 2000);
    write(root / "game.VEK", "an older archive");
    const std::set<std::string> before = snapshot(root);
    run_options error_apart;
    error_apart.error_to = (aside() / "error.txt").string();
    for (const bool named : {false, true}) {
        for (const int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGUSR1, SIGUSR2,
                                        SIGALRM, SIGXCPU, SIGVTALRM, SIGPROF, SIGKILL}) {
            if (named && signal_number == SIGKILL) continue;  // no handler runs: the next run's
            SCOPED_TRACE(strsignal(signal_number));
            SCOPED_TRACE(named ? "named temporary file" : "unnamed temporary file");
            named_run run;
            if (named) {
                if (!start_named_run(run, {"game.QOR"}, root, {}, error_apart))
                    GTEST_SKIP() << "strace can't trace here";
                ASSERT_TRUE(temporaries_appear(root));
            } else {
                run.started = start_tool({"game.QOR"}, root, error_apart);
                run.tool = run.started.process;
                read_until(run.started, "Working on");
            }
            kill(static_cast<pid_t>(run.tool), signal_number);
            const tool_run ended = finish(run.started);
            EXPECT_EQ(ended.status, 128 + signal_number);
            EXPECT_EQ(snapshot(root), before);
            const bool says =
                signal_number == SIGINT || signal_number == SIGTERM || signal_number == SIGHUP;
            EXPECT_EQ(read(error_apart.error_to),
                      says ? "\nvek_packer: interrupted; game.VEK was left as it was.\n" : "");
        }
    }
    // Where there was no archive before, none was made.
    fs::remove(root / "game.VEK");
    started_tool run = start_tool({"game.QOR"}, root, error_apart);
    read_until(run, "Working on");
    kill(static_cast<pid_t>(run.process), SIGINT);
    EXPECT_EQ(finish(run).status, 128 + SIGINT);
    EXPECT_EQ(read(error_apart.error_to), "\nvek_packer: interrupted; no archive was made.\n");
    EXPECT_FALSE(fs::exists(root / "game.VEK"));
}

// An ending in the run's first moments, before its listing is even looked at, says so too: a
// termination at the run's first write (the banner), made by strace as the write starts.
TEST_F(Signals, AnEndingAtTheFirstWriteSaysNothingWasChanged) {
#ifdef __SANITIZE_THREAD__
    GTEST_SKIP() << "ThreadSanitizer's own thread, which blocks no signal, may take a signal "
                    "sent to the run and hold it";
#endif
    if (strace_path().empty()) GTEST_SKIP() << "strace is missing or may not trace here";
    write(root / "game.QOR", "one.dat\r\n");
    write(root / "game" / "one.dat", "1");
    write(root / "game.VEK", "an older archive");
    const std::set<std::string> before = snapshot(root);
    run_options error_apart;
    error_apart.error_to = (aside() / "error.txt").string();
    struct Case {
        const char* name;
        int number;
    };
    for (const Case& c :
         {Case{"SIGTERM", SIGTERM}, Case{"SIGHUP", SIGHUP}, Case{"SIGINT", SIGINT}}) {
        SCOPED_TRACE(c.name);
        started_tool started = start_traced(
            {"-o", "/dev/null", "-e", std::string("inject=write:signal=") + c.name + ":when=1"},
            {"game.QOR"}, root, error_apart);
        const tool_run ended = finish(started);
        EXPECT_EQ(ended.status, 128 + c.number);
        EXPECT_EQ(read(error_apart.error_to), "\nvek_packer: interrupted; nothing was changed.\n");
        EXPECT_EQ(snapshot(root), before);
    }
}

// A listing of members with names of their own, whose lines run far past what a pipe or a
// terminal holds: `names` in listing order, each with its line as the run shows it.
std::vector<std::string> write_long_listing(const fs::path& root, std::string& lines) {
    std::string listing;
    std::vector<std::string> names;
    fs::create_directories(root / "game");
    for (int i = 0; i < 3000; ++i) {
        names.push_back("m" + std::to_string(i) + "-" + std::string(200, 'x'));
        listing += names.back() + "\r\n";
        lines += "\nWorking on game/" + names.back() + "... OK!";
        std::ofstream(root / "game" / names.back(), std::ios::binary) << "m";
    }
    std::ofstream(root / "game.QOR", std::ios::binary) << listing;
    return names;
}

// A signal that ends the run ends it at once, whatever its console does: a pipe nobody reads,
// a terminal held with Ctrl-S, a reader stopped with SIGSTOP. The console's writer may be
// stuck in a write that never ends; the handler does not wait for it beyond a moment, removes
// the temporary file, and ends the run by the signal. What the console shows is each member's
// line once, in order, up to where it stopped (the last one perhaps cut short); the
// interrupted line comes last where the output still took text, and always on a standard error
// of its own.
TEST_F(Signals, AnEndingNeverWaitsForItsConsole) {
#ifdef __SANITIZE_THREAD__
    GTEST_SKIP() << "ThreadSanitizer's own thread, which blocks no signal, may take a signal "
                    "sent to the run and hold it";
#endif
    std::string lines;
    write_long_listing(root, lines);
    write(root / "game.VEK", "an older archive");
    const std::set<std::string> before = snapshot(root);
    const std::string said = "\nvek_packer: interrupted; game.VEK was left as it was.\n";
    const std::string start = banner + "\n- game.QOR opened with success.\n";
    enum class console { pipe, pipe_and_error_file, held_terminal, stopped_reader };
    struct Case {
        const char* what;
        console kind;
        int signal_number;
    };
    const Case cases[] = {
        {"a pipe nobody reads, SIGTERM", console::pipe, SIGTERM},
        {"a pipe nobody reads, SIGINT", console::pipe, SIGINT},
        {"a pipe nobody reads, SIGHUP", console::pipe, SIGHUP},
        {"a pipe nobody reads, standard error to a file", console::pipe_and_error_file, SIGTERM},
        {"a terminal held with Ctrl-S", console::held_terminal, SIGTERM},
        {"a reader stopped with SIGSTOP", console::stopped_reader, SIGTERM},
    };
    const fs::path error_file = aside() / "error.txt";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string shown;
        int status = -1;
        if (c.kind == console::stopped_reader) {
            // A real reader, cat, which a SIGSTOP halts once the run is in its data pass.
            const fs::path pids = aside() / "pids";
            fs::remove_all(pids);
            fs::create_directories(pids);
            started_tool shell = start_program(
                "/bin/bash",
                {"-c",
                 "(echo $BASHPID > \"$1/tool\"; exec \"$0\" game.QOR 2>\"$2\") | "
                 "(echo $BASHPID > \"$1/cat\"; exec cat); echo \"status ${PIPESTATUS[0]}\"",
                 tool_path(), pids.string(), error_file.string()},
                root);
            read_until(shell, "Working on");
            const auto pid_in = [&](const char* name) {
                pid_t pid = -1;
                for (int tries = 0; tries < 500 && pid <= 0; ++tries) {
                    std::ifstream(pids / name) >> pid;
                    if (pid <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
                }
                return pid;
            };
            const pid_t tool = pid_in("tool"), reader = pid_in("cat");
            ASSERT_GT(tool, 0);
            ASSERT_GT(reader, 0);
            kill(reader, SIGSTOP);
            std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the pipe fills
            kill(tool, c.signal_number);
            // Gone, or a zombie the shell has yet to collect.
            bool ended = false;
            for (int waited = 0; waited < 5000 && !ended; waited += 10) {
                std::ifstream stat("/proc/" + std::to_string(tool) + "/stat");
                std::string pid, name, state;
                ended = !(stat >> pid >> name >> state) || state == "Z";
                if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            kill(reader, SIGCONT);
            EXPECT_TRUE(ended) << "the run did not end within 5 s of the signal";
            shown = finish(shell).output;
            const std::string ending = "status " + std::to_string(128 + c.signal_number) + "\n";
            ASSERT_GE(shown.size(), ending.size()) << shown;
            EXPECT_EQ(shown.substr(shown.size() - ending.size()), ending);
            shown.resize(shown.size() - ending.size());
            status = 128 + c.signal_number;
        } else {
            run_options options;
            if (c.kind == console::pipe_and_error_file) options.error_to = error_file.string();
            options.terminal = c.kind == console::held_terminal;
            started_tool run = start_tool({"game.QOR"}, root, options);
            read_until(run, "Working on");
            if (c.kind == console::held_terminal) {
                // Ctrl-S, as typed: the terminal stops taking the run's output.
                ASSERT_EQ(::write(static_cast<int>(run.output), "\x13", 1), 1);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the console fills
            kill(static_cast<pid_t>(run.process), c.signal_number);
            EXPECT_TRUE(ends_within(run, 5000)) << "the run did not end within 5 s of the signal";
            if (c.kind == console::held_terminal) {
                ASSERT_EQ(::write(static_cast<int>(run.output), "\x11", 1), 1);  // Ctrl-Q
            }
            const tool_run ended = finish(run);
            shown = ended.output;
            status = ended.status;
        }
        EXPECT_EQ(status, 128 + c.signal_number);
        EXPECT_EQ(snapshot(root), before);
        if (c.kind == console::held_terminal) {
            // A terminal ends lines in CR LF.
            std::string plain;
            for (std::size_t i = 0; i < shown.size(); ++i) {
                if (shown[i] != '\r' || i + 1 >= shown.size() || shown[i + 1] != '\n')
                    plain.push_back(shown[i]);
            }
            shown = plain;
        }
        ASSERT_EQ(shown.substr(0, start.size()), start);
        std::string rest = shown.substr(start.size());
        const bool error_apart =
            c.kind == console::pipe_and_error_file || c.kind == console::stopped_reader;
        if (error_apart) {
            EXPECT_EQ(read(error_file), said);
        } else if (rest.size() >= said.size() &&
                   rest.compare(rest.size() - said.size(), said.size(), said) == 0) {
            rest.resize(rest.size() - said.size());
        }
        // Every member's line once, in listing order, up to where the output stopped.
        EXPECT_GT(rest.size(), 0u);
        EXPECT_EQ(lines.compare(0, rest.size(), rest), 0)
            << "not the members' lines in order: ..."
            << rest.substr(rest.size() - std::min<std::size_t>(rest.size(), 300));
    }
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

// `vek_packer game.QOR | head`: the output pipe closes mid-run, as a user who only wants the
// first lines closes it. The job goes on without its console: the archive is made whole and
// the run ends with the status its archive deserves, SIGPIPE at its default action or
// ignored. Standard error, where it is elsewhere, says where the messages stopped and how the
// run ended; where it is the closed pipe too, nothing more is said.
TEST_F(Signals, AClosedOutputNeverStopsTheJob) {
    write_busy_listing(root, "game", 2000);
    const std::string name(240, 'm');
    const fs::path error_file = aside() / "error.txt";
    struct Case {
        const char* what;
        const char* before;   // what the shell does first
        const char* error;    // where standard error goes
        bool member_missing;  // the listing's last member is not there
    };
    const Case cases[] = {
        {"SIGPIPE at its default action", "", "2>\"$1\"", false},
        {"SIGPIPE ignored", "trap '' PIPE; ", "2>\"$1\"", false},
        {"standard error into the closed pipe too", "", "2>&1", false},
        {"a member missing after the output closed", "", "2>\"$1\"", true},
    };
    for (const Case& c : cases) {
        for (const bool with_previous_archive : {false, true}) {
            SCOPED_TRACE(std::string(c.what) +
                         (with_previous_archive ? ", previous archive" : ", no previous archive"));
            fs::remove(root / "game.VEK");
            fs::remove(error_file);
            write_busy_listing(root, "game", 2000);
            if (c.member_missing) {
                std::ofstream(root / "game.QOR", std::ios::binary | std::ios::app)
                    << "missing.dat\r\n";
            }
            if (with_previous_archive) write(root / "game.VEK", "an older archive");
            const std::set<std::string> before = snapshot(root);
            // head leaves after 20 lines, well into the data pass, when the temporary file
            // exists.
            started_tool shell =
                start_program("/bin/bash",
                              {"-c",
                               std::string(c.before) + "\"$0\" game.QOR " + c.error +
                                   " | head -n 20; echo \"status ${PIPESTATUS[0]}\"",
                               tool_path(), error_file.string()},
                              root);
            const tool_run run = finish(shell);
            const std::string status = c.member_missing ? "status 1\n" : "status 0\n";
            EXPECT_EQ(std::count(run.output.begin(), run.output.end(), '\n'), 21) << run.output;
            EXPECT_EQ(run.output.find(banner + "\n- game.QOR opened with success.\n\nWorking on "),
                      0u);
            EXPECT_EQ(
                run.output.substr(run.output.size() - std::min(run.output.size(), status.size())),
                status);
            if (c.member_missing) {
                EXPECT_EQ(snapshot(root), before);
            } else {
                const std::vector<packed_member> members = unpack(read(root / "game.VEK"));
                ASSERT_EQ(members.size(), 2000u);
                EXPECT_EQ(members.back(), (packed_member{name, "m"}));
                EXPECT_TRUE(temporaries(root).empty());
            }
            const std::string told = read(error_file);
            if (std::string(c.error) == "2>&1") {
                EXPECT_EQ(told, "");
                continue;
            }
            const std::string opening = "vek_packer: the output was closed after \"";
            const std::string ending =
                c.member_missing
                    ? "\"; ERROR: Unable to open \"game/missing.dat\": " + no_such_file() + ".\n"
                    : "\"; game.VEK is complete.\n";
            EXPECT_EQ(told.substr(0, opening.size()), opening) << told;
            ASSERT_GT(told.size(), opening.size() + ending.size()) << told;
            EXPECT_EQ(told.substr(told.size() - ending.size()), ending) << told;
            // The line it names is the last the pipe took: a member's, or as much of it as was
            // written before the pipe closed.
            const std::string after =
                told.substr(opening.size(), told.size() - opening.size() - ending.size());
            const std::string member_line = "Working on game/" + name + "... OK!";
            EXPECT_TRUE(after == "- game.QOR opened with success." ||
                        (!after.empty() && member_line.compare(0, after.size(), after) == 0))
                << after.substr(0, 300);
        }
    }
}

// The line an interrupt gives names the archive, however long its path, up to the most the
// ending keeps for it (1,024 bytes, a newline and the line's own ending included), which a
// path of 977 bytes fills exactly.
TEST_F(Signals, AnInterruptedLineAsLongAsTheEndingKeepsIsTold) {
    std::string folders;
    for (const int length : {250, 250, 250, 215}) folders += std::string(length, 'd') + "/";
    ASSERT_EQ(folders.size() + std::string("game.VEK").size(), 977u);
    fs::create_directories(root / folders);
    write_busy_listing(root / folders, "game", 2000);
    write(root / folders / "game.VEK", "an older archive");
    run_options error_apart;
    error_apart.error_to = (aside() / "error.txt").string();
    started_tool run = start_tool({folders + "game.QOR"}, root, error_apart);
    read_until(run, "Working on");
    kill(static_cast<pid_t>(run.process), SIGINT);
    EXPECT_EQ(finish(run).status, 128 + SIGINT);
    const std::string line =
        "\nvek_packer: interrupted; " + folders + "game.VEK was left as it was.\n";
    ASSERT_EQ(line.size(), 1024u);
    EXPECT_EQ(read(error_apart.error_to), line);
    EXPECT_EQ(read(root / folders / "game.VEK"), "an older archive");
}

// An output pipe whose reader left before the run wrote anything, even its banner: the run's
// very first write finds no reader, and ends nothing (the ending signals are handled from the
// run's start). The archive is made whole, and standard error tells where the messages
// stopped.
TEST_F(Signals, AnOutputClosedBeforeTheFirstWriteStopsNothing) {
    write_busy_listing(root, "game", 200);
    run_options closed;
    closed.output_closed_first = true;
    closed.error_to = (aside() / "error.txt").string();
    for (const bool quiet : {false, true}) {
        SCOPED_TRACE(quiet ? "quiet" : "member lines");
        fs::remove(root / "game.VEK");
        const tool_run run = run_tool(quiet ? std::vector<std::string>{"-q", "game.QOR"}
                                            : std::vector<std::string>{"game.QOR"},
                                      root, closed);
        EXPECT_EQ(run.status, 0) << read(closed.error_to);
        EXPECT_EQ(unpack(read(root / "game.VEK")).size(), 200u);
        EXPECT_EQ(read(closed.error_to),
                  "vek_packer: the output was closed before it showed anything; game.VEK is "
                  "complete.\n");
    }
}

// A non-blocking output pipe nobody reads (as some launchers leave one) fills, and the next
// write to it fails at once: that is a console that can't be written, on the console's own
// writer thread as on the run's, and the run ends with status 1 and its line on standard
// error, leaving the folder as it was; never a run that loses its lines and says nothing.
TEST_F(Signals, ANonBlockingOutputThatFillsIsAConsoleThatCanNotBeWritten) {
    write_busy_listing(root, "game", 5000);
    const std::set<std::string> before = snapshot(root);
    run_options full;
    full.output_nonblocking = true;
    full.error_to = (aside() / "error.txt").string();
    started_tool run = start_tool({"game.QOR"}, root, full);
    // Nothing is read until the run has ended: the pipe holds a fraction of its lines.
    ASSERT_TRUE(ends_within(run, 120000));
    const tool_run ended = finish(run);
    EXPECT_EQ(ended.status, 1);
    EXPECT_EQ(
        read(full.error_to)
            .rfind("vek_packer: cannot write messages: " + std::string(std::strerror(EAGAIN)), 0),
        0u)
        << read(full.error_to);
    EXPECT_EQ(snapshot(root), before);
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

    // A log on a file system that fills up just as the last line goes to it (a small tmpfs
    // whose one page the log already all but fills): the archive is in its place, complete,
    // and the line on standard error says so.
    if (geteuid() != 0) {
        std::cout << "this user may not mount: a log that fills its file system not tried\n";
        return;
    }
    fs::remove_all(root);
    write(root / "game.QOR", "one.dat\r\nsub/two.dat\r\n");
    write(root / "game" / "one.dat", "first");
    write(root / "game" / "sub" / "two.dat", "second");
    started_tool measured =
        start_program("/bin/bash", {"-c", "\"$0\" game.QOR > shown", tool_path()}, root);
    ASSERT_EQ(finish(measured).status, 0);
    const std::string shown = read(root / "shown");
    const std::size_t last_line = shown.find("\n\n- Everything went okay");
    ASSERT_NE(last_line, std::string::npos) << shown;
    ASSERT_LT(last_line, 4000u);
    const fs::path small = root / "small";
    fs::create_directory(small);
    // Unmounted however the test ends, before the scratch folder is removed.
    struct mounted_file_system {
        std::string at;
        bool made = false;
        ~mounted_file_system() {
            if (made) umount2(at.c_str(), MNT_DETACH);
        }
    } mounted{small.string()};
    ASSERT_EQ(mount("tmpfs", small.c_str(), "tmpfs", 0, "size=4k"), 0);
    mounted.made = true;
    const std::string filler(4096 - last_line - 5, '.');
    write(small / "log", filler);
    write(root / "game.VEK", "an older archive");

    started_tool shell = start_program(
        "/bin/bash", {"-c", "\"$0\" game.QOR >> small/log; echo \"status $?\"", tool_path()}, root);
    const tool_run run = finish(shell);

    EXPECT_EQ(run.output,
              "vek_packer: cannot write messages: No space left on device (game.VEK is "
              "complete)\nstatus 1\n");
    const std::vector<packed_member> expected = {{"one.dat", "first"}, {"sub/two.dat", "second"}};
    EXPECT_EQ(unpack(read(root / "game.VEK")), expected);
    EXPECT_TRUE(temporaries(root).empty());
    // The log holds what the run showed up to where its file system filled, in the last line:
    // as the run measured before showed it, but for the time its summary gives.
    const std::string logged = with_time_as_t(read(small / "log"));
    const std::string whole = with_time_as_t(filler + shown);
    EXPECT_EQ(logged, whole.substr(0, logged.size()));
    EXPECT_GT(logged.size(), with_time_as_t(filler + shown.substr(0, last_line)).size());
    EXPECT_EQ(read(small / "log").size(), 4096u);
}

#endif

// A reader of the run's output that closes its pipe once it has read enough, or before the run
// writes anything, on either system: the job goes on without its console. The archive is made
// whole, the status is 0, and standard error of its own says the archive is complete.
TEST_F(Signals, APipeItsReaderClosedLetsTheArchiveFinish) {
    write_busy_listing(root, "game", 2000);
    run_options error_apart;
    error_apart.error_to = (aside() / "error.txt").string();
    for (const bool quiet : {false, true}) {
        for (const bool with_previous_archive : {false, true}) {
            SCOPED_TRACE(std::string(quiet ? "quiet" : "member lines") +
                         (with_previous_archive ? ", previous archive" : ", no previous archive"));
            fs::remove(root / "game.VEK");
            if (with_previous_archive) write(root / "game.VEK", older_archive);
            started_tool run = start_tool(quiet ? std::vector<std::string>{"-q", "game.QOR"}
                                                : std::vector<std::string>{"game.QOR"},
                                          root, error_apart);
            // A quiet run writes nothing before its last line: its reader is gone from the start.
            if (!quiet) {
                ASSERT_TRUE(copies_members(run));
            }
            close_output(run);
            const tool_run ended = finish(run);
            EXPECT_EQ(ended.status, 0) << read(error_apart.error_to);
            EXPECT_EQ(unpack(read(root / "game.VEK")).size(), 2000u);
            EXPECT_TRUE(temporaries(root).empty());
            std::string told = read(error_apart.error_to);
            told.erase(std::remove(told.begin(), told.end(), '\r'), told.end());
            EXPECT_EQ(told.rfind("vek_packer: the output was closed ", 0), 0u) << told;
            const std::string ending = "; game.VEK is complete.\n";
            EXPECT_GE(told.size(), ending.size()) << told;
            EXPECT_EQ(told.substr(told.size() - std::min(told.size(), ending.size())), ending)
                << told;
        }
    }
}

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
