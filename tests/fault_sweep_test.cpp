// The fault sweep (Linux, with strace): every system call a run makes is made to fail, killed at
// and interrupted at in turn, on every thread of the run, and each time the guarantees of a run
// are checked.
#include "packer_test.h"

namespace {

// The fault sweep, once for each way of packing. One clean run of the tool is traced; then, for
// every system call it made from `main` on (the k-th call of each kind, for every k; the loader's
// and the C library's start-up calls are counted out, see `calls_before_main`), a run of its own
// makes that call fail without it being made, is killed outright at it, and is sent SIGTERM at it.
// After each run the same promises are checked:
// - a failed run exits 1 with exactly one "ERROR: " line (or, where the console itself
//   failed, one line on standard error) that gives a reason where it names one, no success
//   line, and the folder exactly as before, unless the line says the archive is complete or in
//   its place (its name not known to be on disk);
// - a fault the run recovers from (the ring refused or failing part way, a member not in the
//   cache, the system's copy or reservation refused) still gives the exact archive;
// - a run that still succeeds wrote the exact archive and nothing else;
// - a killed run leaves the previous archive or the complete new one at the archive path, and
//   the next clean run removes every leftover and writes the exact archive;
// - a run ended by SIGTERM leaves the folder as before (exit 143), or with the new archive
//   once the archive had been renamed into place.
// The fixture: an empty member, one in a sub-folder, one read whole that the archive's buffer is
// written out within (it passes a multiple of the buffer's size), one copied on its own and a
// link of the runner's to a member; packed new, over a previous archive, and through a
// symbolic link at the archive path; with members read on worker threads, and on one core: in
// batches through io_uring where the kernel has it, and one at a time, as where the system
// refuses io_uring (its setup made to fail with ENOSYS in every run). The calls of every
// thread are swept.
// A fault at the k-th call of a kind meets the k-th such call of each thread (the console's
// writer makes the run's console writes, the run's thread its archive writes and its error
// line on standard error), and which member a worker takes varies from run to run, so a run
// may also never meet it.

// Whether a write to standard error failed by the fault strace made, in a trace of `strace -f`
// (where another thread's call cuts a call's line in two, its result is on a line of its own).
bool error_line_made_to_fail(const std::string& trace_file) {
    std::ifstream lines(trace_file);
    std::set<std::string> writing_to_error;  // threads whose write to it is not finished
    for (std::string line; std::getline(lines, line);) {
        const std::string thread = line.substr(0, line.find(' '));
        const bool injected = line.find("(INJECTED)") != std::string::npos;
        if (line.find(" write(2, ") != std::string::npos) {
            if (injected) return true;
            if (line.find("<unfinished ...>") != std::string::npos) writing_to_error.insert(thread);
        } else if (line.find(" <... write resumed>") != std::string::npos &&
                   writing_to_error.erase(thread) != 0 && injected) {
            return true;
        }
    }
    return false;
}

// What a faulty run's own trace (strace -f) shows of its fault: whether it came at all (a call
// made to fail, or the signal strace sent, which the kernel's own code marks), and whether the
// archive's rename had been made by then. A run's calls of a kind are not always as many as in
// the clean trace (the console's pace hands text over at moments of its own), so the position
// of a call in that trace can't tell.
struct fault_seen {
    bool came = false;
    bool after_rename = false;
};

fault_seen fault_in(const std::string& trace_file, const std::string& call_made_faulty) {
    fault_seen seen;
    bool renamed = false;
    std::map<std::string, std::string> unfinished;  // a thread's call cut in two, by thread
    std::ifstream lines(trace_file);
    for (std::string line; std::getline(lines, line);) {
        const std::string thread = line.substr(0, line.find(' '));
        // Only the call swept counts: every run of a setup may also have a fault of its own
        // (the ring's setup refused).
        const bool injected =
            line.find("(INJECTED)") != std::string::npos &&
            (line.find(" " + call_made_faulty + "(") != std::string::npos ||
             line.find("<... " + call_made_faulty + " resumed>") != std::string::npos);
        const bool fault = injected || line.find("si_code=SI_KERNEL") != std::string::npos ||
                           line.find("+++ killed by SIGKILL") != std::string::npos;
        if (fault && !seen.came) {
            seen.came = true;
            seen.after_rename = renamed;
        }
        std::string call = line;
        if (line.find("<unfinished ...>") != std::string::npos) {
            unfinished[thread] = line;
            continue;
        }
        if (line.find(" resumed>") != std::string::npos) call = unfinished[thread] + line;
        const std::size_t result = call.rfind(") = ");
        if (call.find(" rename") != std::string::npos && result != std::string::npos &&
            call.compare(result, 5, ") = 0") == 0 && !fault) {
            renamed = true;
        }
    }
    return seen;
}

class FaultSweep : public PackerTest {
protected:
    enum class reading { on_threads, in_batches, one_at_a_time };
    struct Setup {
        const char* what;
        bool previous_archive, link;
        reading way;
        bool shared = false;  // other users may rename names in the archive's folder
    };
    void sweep(const Setup& setup);
};

void FaultSweep::sweep(const Setup& setup) {
    if (strace_path().empty()) GTEST_SKIP() << "strace is missing or may not trace here";
#ifdef VEK_TESTS_SANITIZED
    GTEST_SKIP() << "the sanitizer's own system calls would be swept with the tool's";
#endif
    const std::map<std::string, int> before_main = calls_before_main();
    ASSERT_FALSE(before_main.empty()) << "the tool's first call was not found in its trace";
    const std::string big = patterned(1500000, 3), mid = patterned(600000, 5);
    // Calls not swept: the process ends in exit_group. brk is killed and interrupted but not
    // made to fail: the system never fails it with an error (it leaves the break where it
    // was, which strace can't make); memory that runs out shows in mmap, and in the tests
    // under an address space limit.
    // futex waits for the thread that lists the member folder, where it has not ended yet; the
    // system fails it with no error a program could answer, and whether it is made at all
    // depends on which thread is quicker.
    const std::set<std::string> not_swept = {"exit_group", "exit", "futex"};

    const auto error_for = [](const std::string& call) -> std::string {
        if (call == "write" || call == "pwrite64" || call == "writev" || call == "fallocate")
            return "ENOSPC";
        if (call == "mmap" || call == "brk" || call == "mremap") return "ENOMEM";
        if (call == "flock") return "ENOLCK";
        return "EIO";
    };
    int calls_swept = 0, runs = 0;
    std::vector<std::string> violations;
    // Every traced run gets these options first.
    const bool threads = setup.way == reading::on_threads;
    const std::vector<std::string> base =
        setup.way == reading::one_at_a_time
            ? std::vector<std::string>{"-e", "inject=io_uring_setup:error=ENOSYS"}
            : std::vector<std::string>{};
    run_options traced_options;
    if (!threads) traced_options.cores = 1;
    // munmap fails only for an address that is no mapping, which the C library never gives
    // it; a worker thread's allocator, which maps its arena itself, ends the run where it is
    // made to fail, so on worker threads it is killed and interrupted only.
    const std::set<std::string> never_failing =
        threads ? std::set<std::string>{"brk", "munmap"} : std::set<std::string>{"brk"};
    const auto with_base = [&base](std::vector<std::string> options) {
        options.insert(options.begin(), base.begin(), base.end());
        return options;
    };
    {
        const fs::path pristine = root / "pristine", work = root / "work";
        fs::remove_all(pristine);
        write(pristine / "game.QOR",
              "empty.dat\r\nsub\\one.dat\r\nmid.dat\r\nbig.dat\r\nlink.dat\r\n");
        write(pristine / "game" / "empty.dat", "");
        write(pristine / "game" / "mid.dat", mid);
        write(pristine / "game" / "sub" / "one.dat", "one");
        write(pristine / "game" / "big.dat", big);
        // The runner's own link, opened one name at a time.
        fs::create_symlink("sub/one.dat", pristine / "game" / "link.dat");
        const fs::path archive =
            setup.link ? pristine / "install" / "real.VEK" : pristine / "game.VEK";
        if (setup.previous_archive) write(archive, "an older archive");
        if (setup.link) fs::create_symlink("install/real.VEK", pristine / "game.VEK");
        const auto reset = [&] {
            fs::remove_all(work);
            fs::copy(pristine, work, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
            if (setup.shared) fs::permissions(work, fs::perms::all);
        };
        const std::string archive_in_work = (work / fs::relative(archive, pristine)).string();

        // The clean run: the archive every successful run must write, and the calls it makes.
        reset();
        const std::string trace = (root / "trace").string();
        started_tool recorded =
            start_traced(with_base({"-o", trace}), {"game.QOR"}, work, traced_options);
        ASSERT_EQ(finish(recorded).status, 0);
        const std::vector<packed_member> expected_members = {{"empty.dat", ""},
                                                             {"sub\\one.dat", "one"},
                                                             {"mid.dat", mid},
                                                             {"big.dat", big},
                                                             {"link.dat", "one"}};
        const std::string expected_archive = read(archive_in_work);
        ASSERT_EQ(unpack(expected_archive), expected_members);
        const std::set<std::string> as_before = [&] {
            reset();
            return snapshot(work);
        }();
        const std::set<std::string> as_packed = [&] {
            reset();
            EXPECT_EQ(run_tool({"game.QOR"}, work).status, 0);
            return snapshot(work);
        }();
        // The tool's own calls, in order, and their lines. strace counts the calls of each
        // thread on their own for "when=": the main thread's are swept, and each kind's k-th
        // call of every other thread (the console's writer, the one that lists the member
        // folder, the workers) where the main thread makes fewer.
        std::vector<std::string> calls, lines;
        std::vector<bool> other_thread;
        std::map<std::string, int> seen;
        const std::vector<std::pair<std::string, std::string>> traced = traced_calls(trace);
        ASSERT_FALSE(traced.empty());
        const auto thread_of = [](const std::string& line) {
            return line.substr(0, line.find_first_not_of("0123456789"));
        };
        const std::string main_thread = thread_of(traced.front().second);
        for (const auto& [name, line] : traced) {
            if (thread_of(line) != main_thread) continue;
            const auto before = before_main.find(name);
            if (++seen[name] > (before == before_main.end() ? 0 : before->second)) {
                calls.push_back(name);
                lines.push_back(line);
                other_thread.push_back(false);
            }
        }
        {
            std::map<std::pair<std::string, std::string>, int> per_thread;
            for (const auto& [name, line] : traced) {
                const std::string thread = thread_of(line);
                if (thread == main_thread) continue;
                const int k = ++per_thread[{thread, name}];
                const auto before = before_main.find(name);
                if (k > seen[name] + (before == before_main.end() ? 0 : before->second)) {
                    ++seen[name];
                    calls.push_back(name);
                    lines.push_back(line);
                    other_thread.push_back(true);
                }
            }
        }
        const auto renamed_at =
            std::find_if(calls.begin(), calls.end(),
                         [](const std::string& call) { return call.rfind("rename", 0) == 0; }) -
            calls.begin();

        std::map<std::string, int> kth;
        for (std::size_t at = 0; at < calls.size(); ++at) {
            const std::string& call = calls[at];
            const int k = ++kth[call];
            if (not_swept.count(call) != 0) continue;
            ++calls_swept;
            const auto before = before_main.find(call);
            const std::string when =
                ":when=" + std::to_string(k + (before == before_main.end() ? 0 : before->second));
            // Its usual error, killed, interrupted; and the calls that make, name and place
            // the archive also with the errors file systems and other programs give them.
            std::vector<std::string> faults = {":error=" + error_for(call), ":signal=SIGKILL",
                                               ":signal=SIGTERM"};
            if (never_failing.count(call) != 0) faults.erase(faults.begin());
            if (call.rfind("rename", 0) == 0 || call == "linkat" ||
                lines[at].find("O_TMPFILE") != std::string::npos) {
                for (const char* error : {"EACCES", "EPERM", "EBUSY", "EROFS", "EXDEV", "EINTR"}) {
                    faults.push_back(std::string(":error=") + error);
                }
            }
            // The ring refused or failing part way: a submission refused, interrupted or cut
            // short (fewer taken than given, the rest never made); and the calls that tell a
            // member not in the cache, made to say so or to be missing. (A short read can't be
            // made here: strace would return the count without the bytes.)
            const std::map<std::string, std::vector<std::string>> more = {
                {"io_uring_setup", {":error=ENOSYS", ":error=EPERM", ":error=ENOMEM"}},
                {"io_uring_enter",
                 {":error=EINTR", ":error=EAGAIN", ":error=EBUSY", ":error=ENOMEM", ":retval=0",
                  ":retval=1"}},
                {"openat2", {":error=EAGAIN", ":error=ENOSYS", ":error=EPERM"}},
                {"preadv2", {":error=EAGAIN", ":error=EOPNOTSUPP"}},
            };
            if (const auto extra = more.find(call); extra != more.end()) {
                faults.insert(faults.end(), extra->second.begin(), extra->second.end());
            }
            // On worker threads an open is never made to wait for the cache, so EAGAIN is not
            // what the system would answer there; no descriptor free is, and the run's thread
            // opens that member again.
            if (threads && call == "openat2") {
                faults.erase(std::find(faults.begin(), faults.end(), ":error=EAGAIN"));
                faults.push_back(":error=EMFILE");
            }
            // A thread that can't be started.
            if (call == "clone3" || call == "clone") faults.push_back(":error=EAGAIN");
            // Faults the run recovers from, which must still give the exact archive: the ring
            // refused or failing part way (the members are then read one at a time), a member
            // not in the cache, a worker thread not started (the others, or the run's own
            // thread, do its work), the system's copy or reservation refused (the copy goes in
            // pieces, or without the reservation).
            const auto recovered = [&call](const std::string& fault) {
                if (fault.rfind(":signal=", 0) == 0) return false;
                if (call == "io_uring_setup" || call == "io_uring_enter") return true;
                if (call == "clone3" || call == "clone") return fault == ":error=EAGAIN";
                if (call == "openat2") return fault != ":error=EIO";
                if (call == "preadv2") return fault != ":error=EIO";
                return call == "copy_file_range" || call == "fallocate";
            };
            for (const std::string& fault : faults) {
                const std::string how = fault == ":signal=SIGKILL"   ? "kill"
                                        : fault == ":signal=SIGTERM" ? "term"
                                                                     : "error";
                reset();
                const std::string fault_trace = (root / "fault_trace").string();
                started_tool started = start_traced(
                    with_base({"-o", fault_trace, "-e", "inject=" + call + fault + when}),
                    {"game.QOR"}, work, traced_options);
                const tool_run run = finish(started);
                const fault_seen seen = fault_in(fault_trace, call);
                // Where the fault met a call on each of two threads, the run's last word, its
                // line on standard error, may be one of them: then nothing can be said.
                const bool last_word_lost = how == "error" && error_line_made_to_fail(fault_trace);
                ++runs;
                const std::string where =
                    std::string(setup.what) + ": " + call + " #" + std::to_string(k) + fault + ": ";
                const auto violated = [&](const std::string& what) {
                    violations.push_back(where + what + "\n" + run.output);
                };
                const std::set<std::string> after = snapshot(work);
                const auto count = [&](const std::string& text) {
                    std::size_t n = 0;
                    for (std::size_t i = run.output.find(text); i != std::string::npos;
                         i = run.output.find(text, i + 1)) {
                        ++n;
                    }
                    return n;
                };
                const bool succeeded = count("- Everything went okay") == 1;
                // What a run that packed left and said it could not remove (the folder aside
                // it keeps where others may rename): the next run removes it.
                const auto as_packed_but_told = [&] {
                    for (const std::string& entry : after) {
                        if (as_packed.count(entry) != 0) continue;
                        const std::string name =
                            fs::path(entry.substr(0, entry.find_first_of("= ")))
                                .filename()
                                .string();
                        if (count(name + "\" could not be removed") == 0) return false;
                    }
                    for (const std::string& entry : as_packed) {
                        if (after.count(entry) == 0) return false;
                    }
                    return true;
                };
                if (how == "error" && recovered(fault)) {
                    if (run.status != 0 || after != as_packed)
                        violated("a fault the run recovers from ended it with status " +
                                 std::to_string(run.status));
                } else if (how == "error") {
                    if (run.status == 0) {
                        if (!succeeded || count("ERROR: ") != 0)
                            violated("status 0 without the success line");
                        if (after != as_packed && !as_packed_but_told())
                            violated("a successful run left something else");
                    } else if (run.status == 1) {
                        const std::size_t errors =
                            count("ERROR: ") + count("vek_packer: cannot write");
                        if (errors != (last_word_lost ? 0 : 1))
                            violated(std::to_string(errors) + " error lines");
                        // A reason that says nothing is no reason.
                        if (count(": Success.") + count(": .\n") != 0)
                            violated("an error line with no reason in it");
                        if (succeeded) violated("a success line in a failed run");
                        // The console lost with the archive complete, or the archive in its
                        // place with its name not known to be on disk.
                        const bool complete =
                            count(" is complete)") + count("\" is in its place, but ") == 1;
                        if (after != (complete ? as_packed : as_before) &&
                            !(last_word_lost && after == as_packed)) {
                            violated("the folder changed in a failed run");
                        }
                    } else {
                        violated("status " + std::to_string(run.status));
                    }
                } else if (!seen.came) {
                    // That call did not come in this run (another thread's, or a console write
                    // the pace did not make): it packs as a clean run does.
                    if (run.status != 0 || !succeeded || after != as_packed)
                        violated("a run the fault did not reach did not pack");
                } else if (how == "kill") {
                    if (run.status != 128 + SIGKILL)
                        violated("status " + std::to_string(run.status));
                    const std::string left =
                        fs::exists(archive_in_work) ? read(archive_in_work) : "";
                    const std::string previous = setup.previous_archive ? "an older archive" : "";
                    if (left != previous && left != expected_archive) {
                        violated("a killed run left a damaged archive");
                    }
                    const tool_run next = run_tool({"game.QOR"}, work);
                    ++runs;
                    if (next.status != 0 || snapshot(work) != as_packed) {
                        violated("the next run did not leave the exact archive and nothing else");
                    }
                } else {
                    // The line the run ends with says whether the archive was complete, and
                    // the folder must agree; past the rename it always was. Only the run's own
                    // thread takes the ending signals: one sent to a worker waits there, and
                    // the run goes on.
                    const bool complete = count(" is complete.") == 1;
                    if ((threads || other_thread[at]) && run.status == 0) {
                        if (!succeeded || after != as_packed)
                            violated("SIGTERM to another thread changed the run");
                    } else if (run.status != 128 + SIGTERM) {
                        violated("status " + std::to_string(run.status));
                    } else if (after != (complete ? as_packed : as_before)) {
                        violated("SIGTERM left the folder changed");
                    } else if (seen.after_rename && !complete) {
                        violated("SIGTERM after the rename did not say the archive is complete");
                    }
                }
                if (setup.link && !fs::is_symlink(work / "game.VEK")) violated("the link is gone");
            }
        }

        // A second fault on the way out: the rename fails, and then each call the run makes
        // after it (its cleanup, its error line) fails too. The run still ends with one error
        // line and status 1, and leaves the folder as it was, but for a temporary file that
        // could not be removed, which the error line names.
        ASSERT_LT(renamed_at, static_cast<std::ptrdiff_t>(calls.size())) << "no rename was traced";
        const std::string rename_call = calls[static_cast<std::size_t>(renamed_at)];
        const std::string first_fault =
            "inject=" + rename_call + ":error=EIO:when=" +
            std::to_string(1 + (before_main.count(rename_call) ? before_main.at(rename_call) : 0));
        reset();
        started_tool failing = start_traced(with_base({"-o", trace, "-e", first_fault}),
                                            {"game.QOR"}, work, traced_options);
        ASSERT_EQ(finish(failing).status, 1);
        std::map<std::string, int> counted;
        bool past_first = false;
        for (const auto& [call, line] : traced_calls(trace)) {
            const int k = ++counted[call];
            if (!past_first) {
                past_first = line.find("(INJECTED)") != std::string::npos;
                continue;
            }
            if (not_swept.count(call) != 0 || never_failing.count(call) != 0 || call == rename_call)
                continue;
            ++calls_swept;
            reset();
            const std::string fault =
                "inject=" + call + ":error=" + error_for(call) + ":when=" + std::to_string(k);
            started_tool started =
                start_traced(with_base({"-o", "/dev/null", "-e", first_fault, "-e", fault}),
                             {"game.QOR"}, work, traced_options);
            const tool_run run = finish(started);
            ++runs;
            const auto violated = [&](const std::string& what) {
                violations.push_back(std::string(setup.what) + ": the rename, then " + call + " #" +
                                     std::to_string(k) + ": " + what + "\n" + run.output);
            };
            std::size_t errors = 0;
            for (const char* line : {"ERROR: ", "vek_packer: cannot write"}) {
                for (std::size_t i = run.output.find(line); i != std::string::npos;
                     i = run.output.find(line, i + 1)) {
                    ++errors;
                }
            }
            if (run.status != 1) violated("status " + std::to_string(run.status));
            if (errors != 1) violated(std::to_string(errors) + " error lines");
            for (const std::string& entry : snapshot(work)) {
                if (as_before.count(entry) != 0) continue;
                const std::string name =
                    fs::path(entry.substr(0, entry.find_first_of("=/ "))).filename().string();
                if (run.output.find(name + "\" could not be removed") == std::string::npos) {
                    violated("left " + name + " without saying so");
                }
            }
        }
    }
    std::cout << "fault sweep: " << calls_swept << " calls swept, " << runs << " runs, "
              << violations.size() << " violations\n";
    for (std::size_t i = 0; i < std::min<std::size_t>(violations.size(), 20); ++i) {
        ADD_FAILURE() << violations[i];
    }
}

TEST_F(FaultSweep, EveryCallOfARunThatMakesANewArchive) {
    sweep({"new archive", false, false, reading::on_threads});
}

TEST_F(FaultSweep, EveryCallOfARunThatReplacesAnArchive) {
    sweep({"previous archive", true, false, reading::on_threads});
}

TEST_F(FaultSweep, EveryCallOfARunOnOneCoreThatMakesANewArchive) {
    sweep({"new archive, one core", false, false, reading::in_batches});
}

TEST_F(FaultSweep, EveryCallOfARunOnOneCoreThroughALinkAtTheArchivePath) {
    sweep({"archive path a symbolic link, one core", true, true, reading::in_batches});
}

TEST_F(FaultSweep, EveryCallOfARunWithoutIoUringThatMakesANewArchive) {
    sweep({"new archive, one core, no io_uring", false, false, reading::one_at_a_time});
}

// Where other users may rename names in the archive's folder, what the run removes goes through
// a folder of its own there: its calls too.
TEST_F(FaultSweep, EveryCallOfARunThatReplacesAnArchiveInAFolderOthersMayWrite) {
    sweep({"previous archive, folder others may write", true, false, reading::in_batches, true});
}

TEST_F(FaultSweep, EveryCallOfARunWithoutIoUringThatReplacesAnArchive) {
    sweep({"previous archive, one core, no io_uring", true, false, reading::one_at_a_time});
}

}  // namespace
