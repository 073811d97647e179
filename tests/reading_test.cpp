// Reading the members: on one core (one member at a time, or in batches) and on all the cores
// the run may use (on worker threads from two cores on), a run prints the same lines and
// writes the same archive, and fails at the same member with the same lines; members changed,
// cut short or huge, descriptors few, links, terminals and folders among the members, and
// each system's path forms.
#include "packer_test.h"

#ifndef _WIN32
#include <sched.h>
#include <sys/mount.h>

#include <sstream>
#endif

namespace {

class Reading : public PackerTest {
protected:
    // Runs the tool on `listing` on one core and on every core, and expects the same status,
    // output and archive (or none) of both; returns the run on every core.
    tool_run same_on_every_core(const std::string& listing) {
        const fs::path archive_path = root / "game.VEK";
        const bool previous = fs::exists(archive_path);
        const std::string before = previous ? read(archive_path) : "";
        run_options one_core;
        one_core.cores = 1;
        const tool_run alone = run_tool({listing}, root, one_core);
        const std::string archive = fs::exists(archive_path) ? read(archive_path) : "";
        fs::remove(archive_path);
        if (previous) write(archive_path, before);
        const tool_run all = run_tool({listing}, root);
        EXPECT_EQ(all.status, alone.status);
        EXPECT_EQ(with_time_as_t(all.output), with_time_as_t(alone.output));
        EXPECT_TRUE((fs::exists(archive_path) ? read(archive_path) : "") == archive)
            << "another archive on every core than on one";
        return all;
    }
};

// Sizes around the read-ahead buffer a worker keeps, the read-ahead limit and the size from
// which members are copied, in an order that mixes them.
TEST_F(Reading, EveryCoreCountPacksTheSameArchive) {
    const std::size_t sizes[] = {0,
                                 1,
                                 4095,
                                 16 << 10,
                                 (16 << 10) + 1,
                                 300000,
                                 (1 << 20) - 1,
                                 1 << 20,
                                 (1 << 20) + 7,
                                 5,
                                 (16 << 10) - 1,
                                 64};
    std::string listing;
    std::vector<packed_member> expected;
    for (int round = 0; round < 20; ++round) {
        for (std::size_t i = 0; i < std::size(sizes); ++i) {
            const std::string name = "d" + std::to_string(round % 3) + "\\m" +
                                     std::to_string(round) + "_" + std::to_string(i);
            const std::string bytes =
                patterned(sizes[(i + round) % std::size(sizes)], round * 31 + static_cast<int>(i));
            listing += name + "\r\n";
            write(root / "game" / ("d" + std::to_string(round % 3)) /
                      ("m" + std::to_string(round) + "_" + std::to_string(i)),
                  bytes);
            expected.push_back({name, bytes});
        }
    }
    write(root / "game.QOR", listing);

    const tool_run run = same_on_every_core("game.QOR");

    EXPECT_EQ(run.status, 0) << run.output.substr(0, 400);
    EXPECT_EQ(unpack(read(root / "game.VEK")), expected);
}

// A run that fails part way: a member missing, then a folder listed as a member, then the
// rest, which are looked at but not read.
TEST_F(Reading, EveryCoreCountFailsAtTheSameMember) {
    std::string listing;
    for (int i = 0; i < 200; ++i) {
        const std::string name = "m" + std::to_string(i);
        listing += name + "\r\n";
        if (i == 120) continue;  // missing
        if (i == 150) {
            fs::create_directories(root / "game" / name);
            continue;
        }
        write(root / "game" / name, patterned(static_cast<std::size_t>(i * 37 % 5000), i));
    }
    write(root / "game.QOR", listing);
    write(root / "game.VEK", "an older archive");

    const tool_run run = same_on_every_core("game.QOR");

    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.output.find("Working on " + native("game/m120") + "... ERROR: Unable to open \"" +
                              native("game/m120") + "\""),
              std::string::npos)
        << run.output.substr(run.output.size() > 600 ? run.output.size() - 600 : 0);
    EXPECT_NE(run.output.find(native("game/m150")), std::string::npos);
    EXPECT_TRUE(read(root / "game.VEK") == "an older archive");
}

#ifndef _WIN32

// A member of nearly 2 GiB (sparse, with marks at both ends) packs under an address space
// limit of 256 MiB, and the run's resident memory stays below 16 MiB.
TEST_F(Reading, ANearly2GiBMemberPacksInAFixedAmountOfMemory) {
    constexpr std::uint64_t size = std::uint64_t{1900} << 20;
    if (fs::space(root).available < 2 * size + (std::uint64_t{1} << 30)) {
        GTEST_SKIP() << "not enough free disk space to write a 1.9 GiB archive";
    }
    write(root / "game.QOR", "first.bin\r\nhuge.bin\r\nlast.bin\r\n");
    write(root / "game" / "first.bin", "first");
    write(root / "game" / "huge.bin", "head");
    fs::resize_file(root / "game" / "huge.bin", size);
    {
        std::fstream huge(root / "game" / "huge.bin",
                          std::ios::binary | std::ios::in | std::ios::out);
        huge.seekp(static_cast<std::streamoff>(size - 4));
        huge.write("tail", 4);
        ASSERT_TRUE(huge.good());
    }
    write(root / "game" / "last.bin", "last");
    run_options options;
    options.measure_peak_memory = true;
#ifndef VEK_TESTS_SANITIZED  // a sanitizer's shadow memory won't fit an address space limit
    options.memory_limit = std::int64_t{256} << 20;
#endif

    const tool_run run = run_tool({"game.QOR"}, root, options);

    EXPECT_EQ(run.status, 0) << run.output;
    expect_small_peak_memory(run);
    // Three 24-byte records from 16, the offset table to 100: the members at 104, 112 and
    // 112 + size rounded up to the next multiple of 8.
    const fs::path archive = root / "game.VEK";
    const std::uint64_t last_at = (112 + size) / 8 * 8 + 8;
    ASSERT_EQ(fs::file_size(archive), last_at + 8);
    const std::string header = read_range(archive, 0, 112);
    EXPECT_EQ(u32_at(header, 8), 3u);
    EXPECT_EQ(u32_at(header, 16 + 24), 112u);
    EXPECT_EQ(u32_at(header, 16 + 24 + 4), size);
    EXPECT_EQ(u32_at(header, 16 + 48), last_at);
    EXPECT_EQ(read_range(archive, 104, 5), "first");
    EXPECT_EQ(read_range(archive, 112, 4), "head");
    EXPECT_EQ(read_range(archive, 112 + size - 4, 4), "tail");
    EXPECT_EQ(read_range(archive, last_at, 8), std::string("last\0\0\0\0", 8));
}

// Many members just below the size from which each is copied on its own, all cached: on worker
// threads each is read whole ahead of its turn, and what is held ahead stays bounded, so the
// run's resident memory stays below 16 MiB rather than growing with the members held.
TEST_F(Reading, MembersReadAheadStayWithinAFixedAmountOfMemory) {
    const std::size_t size = static_cast<std::size_t>(vek::copied_alone_from - 1);
    std::string listing;
    std::vector<packed_member> expected;
    for (unsigned i = 0; i < 96; ++i) {
        const std::string name = "m" + std::to_string(i) + ".bin";
        listing += name + "\r\n";
        expected.push_back({name, patterned(size, i)});
        write(root / "game" / name, expected.back().bytes);
    }
    write(root / "game.QOR", listing);
    run_options options;
    options.measure_peak_memory = true;

    const tool_run run = run_tool({"game.QOR"}, root, options);

    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(unpack(read(root / "game.VEK")), expected);
    expect_small_peak_memory(run);
}

// The read rules of the copy, with the faults made for real by strace: a member cut short,
// grown or rewritten while it is copied (the run is held for a moment where the first piece is
// read, and the test changes the file then), a read that fails part way, and the reservation
// of the member's blocks refused, where the copy goes on without it. A member that yields fewer
// bytes, or whose size or times changed while it was copied, stops the run and leaves
// everything as it was: also one rewritten with its time of change set back, as copying tools
// that keep times do (only its status change time tells), and one of exactly the size from
// which members are copied rather than read whole (smaller ones are taken in one read). Each
// for a new archive and over a previous one, and from another file system.
TEST_F(Reading, AMemberChangedWhileItIsCopiedStopsTheRun) {
    if (strace_path().empty()) GTEST_SKIP() << "strace is missing or may not trace here";
    const std::int64_t size = 2 * vek::copy_piece_size + 3;
    const std::string bytes = patterned(static_cast<std::size_t>(size), 7);
    enum class change { none, cut, grow, rewrite, rewrite_keeping_time };
    const int preads_before = calls_before_main()["pread64"];
    // 1.5 s where the copy starts, at the first piece's read.
    const std::string hold =
        "pread64:delay_enter=1500000:when=" + std::to_string(preads_before + 1);
    struct Case {
        std::string what;
        bool other_file_system, previous_archive;
        std::string inject;
        change made;
        std::string error;             // the error line, empty where the run succeeds
        std::int64_t member_size = 0;  // 0: `size`
    };
    const std::string short_read = "Error reading \"game/big.bin\"?\n";
    const std::string changed =
        "\"game/big.bin\" changed while it was read; run again once it is written.\n";
    std::vector<Case> cases = {
        {"cut short while copied", false, false, hold, change::cut, changed},
        {"cut short while copied over a previous archive", false, true, hold, change::cut, changed},
        {"cut short while copied from another file system", true, false, hold, change::cut,
         changed},
        {"grown while copied", false, false, hold, change::grow, changed},
        {"grown while copied over a previous archive", false, true, hold, change::grow, changed},
        {"rewritten in place while copied", false, false, hold, change::rewrite, changed},
        {"rewritten in place while copied over a previous archive", false, true, hold,
         change::rewrite, changed},
        {"rewritten in place, its time set back", false, false, hold, change::rewrite_keeping_time,
         changed},
        {"of the size copying starts at, rewritten in place", false, false, hold, change::rewrite,
         changed, vek::copied_alone_from},
        {"of the size copying starts at, rewritten in place over a previous archive", false, true,
         hold, change::rewrite, changed, vek::copied_alone_from},
        {"of the size copying starts at, cut short while copied", false, false, hold, change::cut,
         changed, vek::copied_alone_from},
        {"a read fails part way", false, true,
         "pread64:error=EIO:when=" + std::to_string(preads_before + 2), change::none, short_read},
        {"a read fails part way, new archive", false, false,
         "pread64:error=EIO:when=" + std::to_string(preads_before + 2), change::none, short_read},
        // The archive's room is reserved first, then each large member's blocks.
        {"no reservation on this file system", false, false, "fallocate:error=EOPNOTSUPP",
         change::none, ""},
        {"the member's reservation refused", false, false, "fallocate:error=ENOSPC:when=2",
         change::none, ""},
    };
    char shm_folder[] = "/dev/shm/vek_packer_XXXXXX";
    ASSERT_NE(mkdtemp(shm_folder), nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(root);
        const fs::path members =
            c.other_file_system ? fs::path(shm_folder) / "game" : root / "game";
        fs::remove_all(members);
        write(root / "game.QOR", "big.bin\r\nafter.bin\r\n");
        const std::string member =
            c.member_size == 0 ? bytes : patterned(static_cast<std::size_t>(c.member_size), 7);
        write(members / "big.bin", member);
        write(members / "after.bin", "after");
        if (c.other_file_system) fs::create_directory_symlink(members, root / "game");
        if (c.previous_archive) write(root / "game.VEK", "an older archive");

        started_tool started =
            start_traced({"-o", "/dev/null", "-e", "inject=" + c.inject}, {"game.QOR"}, root);
        if (c.made != change::none) {
            // The line shows after the member's version was taken and before its copy, which
            // is held far longer than the change takes: no wait is needed, nor would one help.
            read_until(started, "Working on game/big.bin... ");
            if (c.made == change::cut) {
                fs::resize_file(members / "big.bin", 5 << 20);
            } else if (c.made == change::grow) {
                std::ofstream(members / "big.bin", std::ios::binary | std::ios::app) << "more";
            } else {
                struct stat before {};
                ASSERT_EQ(stat((members / "big.bin").c_str(), &before), 0);
                std::fstream(members / "big.bin", std::ios::binary | std::ios::in | std::ios::out)
                    << "new bytes at the start";
                if (c.made == change::rewrite_keeping_time) {
                    const timespec times[2] = {before.st_atim, before.st_mtim};
                    ASSERT_EQ(utimensat(AT_FDCWD, (members / "big.bin").c_str(), times, 0), 0);
                }
            }
        }
        const tool_run run = finish(started);

        if (!c.error.empty()) {
            EXPECT_EQ(run.status, 1);
            EXPECT_NE(run.output.find("Working on game/big.bin... ERROR: " + c.error),
                      std::string::npos)
                << run.output;
            if (c.previous_archive)
                EXPECT_TRUE(read(root / "game.VEK") == "an older archive");
            else
                EXPECT_FALSE(fs::exists(root / "game.VEK"));
        } else {
            EXPECT_EQ(run.status, 0) << run.output;
            const std::vector<packed_member> expected = {{"big.bin", member},
                                                         {"after.bin", "after"}};
            EXPECT_EQ(unpack(read(root / "game.VEK")), expected);
        }
        EXPECT_TRUE(temporaries(root).empty());
    }
    fs::remove_all(shm_folder);
}

// A run with no controlling terminal (a service, a cron job) that meets a terminal among its
// members never makes it its own: were it so, that terminal's user could end the run with ^C.
// The terminal is a member through a link, and (where this user may mount) mounted in the
// member's place, so that it is opened straight; each way of reading opens it: on worker
// threads, in batches on one core, and one at a time where io_uring is refused (strace -D,
// so that the run keeps the pid that leads its session). The run leads a session of its own;
// its output goes to a pipe that is full but for its first line, so that it waits with its
// error line, and meanwhile shows (in /proc) which terminal is its own: none.
TEST_F(Reading, ATerminalAmongTheMembersNeverBecomesTheRunsOwn) {
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const std::string terminal_path = ptsname(master);
    write(root / "game.QOR", "one.dat\r\ntty\r\n");
    write(root / "game" / "one.dat", "1");
    write(root / "game" / "tty", "");
    const std::string member = (root / "game" / "tty").string();
    // Unmounted however the test ends, before the scratch folder is removed.
    struct mounted_terminal {
        std::string at;
        bool made = false;
        ~mounted_terminal() {
            if (made) umount2(at.c_str(), MNT_DETACH);
        }
    } mounted{member};
    enum class way { threads, batched, one_at_a_time };
    struct Case {
        const char* what;
        bool link;
        way reading;
    };
    const Case cases[] = {
        {"a link, worker threads", true, way::threads},
        {"a link, batches", true, way::batched},
        {"a link, one at a time", true, way::one_at_a_time},
        {"in place, worker threads", false, way::threads},
        {"in place, batches", false, way::batched},
        {"in place, one at a time", false, way::one_at_a_time},
    };
    const std::string tool = tool_path(), strace = strace_path();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.reading == way::one_at_a_time && strace.empty()) {
            std::cout << "strace is missing: one at a time not tried\n";
            continue;
        }
        if (mounted.made) {
            umount2(member.c_str(), MNT_DETACH);
            mounted.made = false;
        }
        fs::remove(member);
        if (c.link) {
            fs::create_symlink(terminal_path, member);
        } else {
            write(member, "");
            if (mount(terminal_path.c_str(), member.c_str(), nullptr, MS_BIND, nullptr) != 0) {
                std::cout << "this user may not mount: a terminal in place not tried\n";
                continue;
            }
            mounted.made = true;
        }
        int output[2];
        ASSERT_EQ(pipe(output), 0);
        const int capacity = fcntl(output[1], F_GETPIPE_SZ);
        ASSERT_GT(capacity, 200);
        const std::string filler(static_cast<std::size_t>(capacity) - 100, 'f');
        ASSERT_EQ(::write(output[1], filler.data(), filler.size()),
                  static_cast<ssize_t>(filler.size()));
        const pid_t run = fork();
        ASSERT_GE(run, 0);
        if (run == 0) {
            dup2(output[1], STDOUT_FILENO);
            dup2(output[1], STDERR_FILENO);
            if (chdir(root.c_str()) != 0 || setsid() < 0) _exit(127);
            if (c.reading != way::threads) {
                cpu_set_t one;
                CPU_ZERO(&one);
                if (sched_getaffinity(0, sizeof one, &one) == 0) {
                    for (int cpu = 0, kept = 0; cpu < CPU_SETSIZE; ++cpu) {
                        if (CPU_ISSET(cpu, &one) && kept++ > 0) CPU_CLR(cpu, &one);
                    }
                    sched_setaffinity(0, sizeof one, &one);
                }
            }
            if (c.reading == way::one_at_a_time) {
                // LeakSanitizer can't work in a traced process.
                execl(strace.c_str(), strace.c_str(), "-D", "-f", "-qq", "-o", "/dev/null", "-E",
                      "ASAN_OPTIONS=detect_leaks=0:abort_on_error=1", "-e",
                      "inject=io_uring_setup:error=ENOSYS", "--", tool.c_str(), "game.QOR",
                      static_cast<char*>(nullptr));
            } else {
                execl(tool.c_str(), tool.c_str(), "game.QOR", static_cast<char*>(nullptr));
            }
            _exit(127);
        }
        close(output[1]);
        // Waits until one of the run's threads waits to write its error line, after its last
        // member was opened.
        const fs::path process = "/proc/" + std::to_string(run);
        bool waits_to_write = false;
        for (int tries = 0; tries < 500 && !waits_to_write; ++tries) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            std::error_code listed;
            for (const auto& task : fs::directory_iterator(process / "task", listed)) {
                std::string waits_in;  // empty where the thread has just ended
                std::getline(std::ifstream(task.path() / "wchan"), waits_in);
                if (waits_in.find("pipe") != std::string::npos) waits_to_write = true;
            }
        }
        EXPECT_TRUE(waits_to_write) << "the run never waited to write";
        const std::string fields = read(process / "stat");
        // After the name: state, parent, group, session, terminal.
        std::istringstream after_name(fields.substr(fields.rfind(')') + 2));
        std::string state;
        long parent = 0, group = 0, session = 0, terminal = -1;
        after_name >> state >> parent >> group >> session >> terminal;
        EXPECT_EQ(session, run) << "the run does not lead its session: " << fields;
        EXPECT_EQ(terminal, 0) << "the run took the terminal for its own: " << fields;
        std::string printed;
        char chunk[4096];
        for (ssize_t got; (got = ::read(output[0], chunk, sizeof chunk)) > 0;)
            printed.append(chunk, static_cast<std::size_t>(got));
        close(output[0]);
        int status = 0;
        waitpid(run, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
        EXPECT_NE(printed.find("ERROR: Unable to open \"game/tty\": it is not a regular file.\n"),
                  std::string::npos)
            << printed.substr(filler.size());
    }
    close(master);
}

// A member whose first page alone is in the page cache: a read that takes only what the cache
// holds returns that page, and the rest must be read from the disk, not taken for the member's
// end. Every way of reading packs the member whole.
TEST_F(Reading, AMemberCachedOnlyInPartIsReadWhole) {
    if (strace_path().empty()) GTEST_SKIP() << "strace is missing or may not trace here";
    const std::string bytes = patterned(256 << 10, 11);
    write(root / "game.QOR", "part.dat\r\n");
    write(root / "game" / "part.dat", bytes);
    const std::string member = (root / "game" / "part.dat").string();
    struct Case {
        const char* what;
        std::vector<std::string> strace;
        int cores;
    };
    const Case cases[] = {
        {"worker threads", {}, 0},
        {"io_uring, one core", {}, 1},
        {"one at a time", {"-e", "inject=io_uring_setup:error=ENOSYS"}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(root / "game.VEK");
        {
            // Out of the cache, then its first page alone back in (no read-ahead).
            const int fd = open(member.c_str(), O_RDONLY);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(fdatasync(fd), 0);
            ASSERT_EQ(posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED), 0);
            ASSERT_EQ(posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM), 0);
            char page[4096];
            ASSERT_EQ(pread(fd, page, sizeof page, 0), static_cast<ssize_t>(sizeof page));
            close(fd);
        }
        std::vector<std::string> options = {"-o", "/dev/null"};
        options.insert(options.end(), c.strace.begin(), c.strace.end());
        run_options cores;
        cores.cores = c.cores;
        started_tool run = start_traced(options, {"game.QOR"}, root, cores);
        const tool_run ended = finish(run);
        EXPECT_EQ(ended.status, 0) << ended.output;
        const std::vector<packed_member> expected = {{"part.dat", bytes}};
        EXPECT_EQ(unpack(read(root / "game.VEK")), expected);
    }
}

// The ways of reading members, each packing the same archive: on two cores or more, on worker
// threads (most opens and reads made there; the run's own thread takes only members no worker
// has taken while it waits); on one core, in
// batches where the kernel sets up io_uring (a few ring calls and one fstat a member, instead
// of an open, a read and a close each), and one at a time where it refuses (ENOSYS, EPERM as a
// container's filter says).
TEST_F(Reading, EveryWayOfReadingMembersPacksTheSameArchive) {
    if (strace_path().empty()) GTEST_SKIP() << "strace is missing or may not trace here";
    const int count = 1000;
    std::string listing;
    for (int i = 0; i < count; ++i) {
        const std::string name = "d" + std::to_string(i % 8) + "\\m" + std::to_string(i);
        listing += name + "\r\n";
        write(root / "game" / ("d" + std::to_string(i % 8)) / ("m" + std::to_string(i)),
              patterned(static_cast<std::size_t>(i * 7 % 4096), i));
    }
    write(root / "game.QOR", listing);
    enum class way { threads, batched, one_at_a_time };
    struct Case {
        const char* what;
        std::vector<std::string> inject;
        way expected;
    };
    const Case cases[] = {
        {"worker threads", {}, way::threads},
        {"io_uring, one core", {}, way::batched},
        {"io_uring refused: ENOSYS",
         {"-e", "inject=io_uring_setup:error=ENOSYS"},
         way::one_at_a_time},
        {"io_uring refused: EPERM",
         {"-e", "inject=io_uring_setup:error=EPERM"},
         way::one_at_a_time},
    };
    std::string first;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        cpu_set_t usable;
        if (c.expected == way::threads &&
            (sched_getaffinity(0, sizeof usable, &usable) != 0 || CPU_COUNT(&usable) < 2)) {
            std::cout << "one core here: worker threads not tried\n";
            continue;
        }
        const std::string trace = (root / "trace").string();
        std::vector<std::string> options = {"-o", trace};
        options.insert(options.end(), c.inject.begin(), c.inject.end());
        run_options cores;
        if (c.expected != way::threads) cores.cores = 1;
        started_tool run = start_traced(options, {"game.QOR"}, root, cores);
        const tool_run ended = finish(run);
        ASSERT_EQ(ended.status, 0) << ended.output.substr(0, 300);
        std::map<std::string, int> calls, main_thread_calls;
        bool ring_set_up = false;
        std::string main_thread;
        for (const auto& [name, line] : traced_calls(trace)) {
            const std::string thread = line.substr(0, line.find(' '));
            if (main_thread.empty()) main_thread = thread;
            ++calls[name];
            if (thread == main_thread) ++main_thread_calls[name];
            if (name == "io_uring_setup" && line.find("= -1") == std::string::npos)
                ring_set_up = true;
        }
        if (c.expected == way::batched && !ring_set_up) {
            std::cout << "the kernel here sets up no io_uring: batches not tried\n";
            continue;
        }
        const int opens = calls["openat"] + calls["openat2"],
                  reads = calls["read"] + calls["preadv2"] + calls["pread64"];
        if (c.expected == way::batched) {
            // One by one they would take 3 calls a member; the start-up (and a sanitizer) a few.
            // Under ThreadSanitizer, which can't see the ring close them, members are closed
            // one by one.
#ifdef __SANITIZE_THREAD__
            const int closes = 0;
#else
            const int closes = calls["close"];
#endif
            EXPECT_LT(opens + reads + closes, count / 2)
                << "members opened, read or closed one by one";
            EXPECT_GT(calls["io_uring_enter"], 0);
            EXPECT_LT(calls["io_uring_enter"], count / 10);
        } else {
            EXPECT_EQ(calls["io_uring_enter"], 0);
            EXPECT_GE(opens, count);
        }
        if (c.expected == way::threads) {
            EXPECT_LT(main_thread_calls["openat"] + main_thread_calls["openat2"], count * 3 / 4)
                << "members opened on the run's own thread, not on workers";
        }
        const std::string archive = read(root / "game.VEK");
        EXPECT_EQ(unpack(archive).size(), static_cast<std::size_t>(count));
        if (first.empty()) first = archive;
        EXPECT_TRUE(archive == first) << "another archive than the first way's";
        fs::remove(root / "game.VEK");
    }
}

// Worker threads the system won't start (a thread limit reached): the ones that started do the
// work, or, with none, the members go in batches; each run packs the same archive.
TEST_F(Reading, WorkersThatCannotStartLeaveTheirWorkToTheOthers) {
    if (strace_path().empty()) GTEST_SKIP() << "strace is missing or may not trace here";
    cpu_set_t usable;
    if (sched_getaffinity(0, sizeof usable, &usable) != 0 || CPU_COUNT(&usable) < 4)
        GTEST_SKIP() << "fewer than four cores here: at most two workers would be asked for";
    std::string listing;
    for (int i = 0; i < 300; ++i) {
        const std::string name = "m" + std::to_string(i);
        listing += name + "\r\n";
        write(root / "game" / name, patterned(static_cast<std::size_t>(i * 13 % 3000), i));
    }
    write(root / "game.QOR", listing);
    ASSERT_EQ(run_tool({"game.QOR"}, root).status, 0);
    const std::string expected = read(root / "game.VEK");
    for (const char* from : {"1", "2", "3"}) {
        SCOPED_TRACE(std::string("threads fail to start from the ") + from + ". on");
        fs::remove(root / "game.VEK");
        started_tool started =
            start_traced({"-o", "/dev/null", "-e",
                          std::string("inject=clone,clone3:error=EAGAIN:when=") + from + "+"},
                         {"game.QOR"}, root);
        const tool_run run = finish(started);
        EXPECT_EQ(run.status, 0) << run.output;
        EXPECT_TRUE(read(root / "game.VEK") == expected);
    }
}

// A member that yields fewer bytes than its size says stops the run in every way of reading,
// batches too, whose read comes back short: files of the kernel's (sysfs) say 4096 bytes and
// hold a line, here reached through a member folder that is a link to one of its folders.
TEST_F(Reading, AMemberShorterThanItsSizeStopsTheRunInEveryWayOfReading) {
    const fs::path kernel_folder = "/sys/kernel/mm/transparent_hugepage";
    std::error_code error;
    if (fs::file_size(kernel_folder / "enabled", error) != 4096)
        GTEST_SKIP() << kernel_folder << " has no file that says 4096 bytes";
    fs::create_directory_symlink(kernel_folder, root / "game");
    write(root / "game.QOR", "enabled\r\ndefrag\r\n");
    write(root / "game.VEK", "an older archive");
    struct Case {
        const char* what;
        int cores;
        std::vector<std::string> inject;
    };
    const Case cases[] = {
        {"worker threads", 0, {}},
        {"batches, one core", 1, {}},
        {"one at a time", 1, {"-e", "inject=io_uring_setup:error=ENOSYS"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (!c.inject.empty() && strace_path().empty()) continue;
        run_options options;
        options.cores = c.cores;
        tool_run run;
        if (c.inject.empty()) {
            run = run_tool({"game.QOR"}, root, options);
        } else {
            std::vector<std::string> strace_options = {"-o", "/dev/null"};
            strace_options.insert(strace_options.end(), c.inject.begin(), c.inject.end());
            started_tool started = start_traced(strace_options, {"game.QOR"}, root, options);
            run = finish(started);
        }
        EXPECT_EQ(run.status, 1);
        EXPECT_NE(run.output.find("Working on game/enabled... ERROR: Error reading "
                                  "\"game/enabled\"?\n"),
                  std::string::npos)
            << run.output;
        EXPECT_TRUE(read(root / "game.VEK") == "an older archive");
    }
}

// Read-ahead never takes the descriptors a member needs: with room for only a few open files,
// every member is packed.
TEST_F(Reading, AFewDescriptorsAreEnoughForManyMembers) {
    std::string listing;
    std::vector<packed_member> expected;
    for (int i = 0; i < 30; ++i) {
        const std::string name = "m" + std::to_string(i);
        listing += name + "\r\n";
        write(root / "game" / name, std::string(static_cast<std::size_t>(i), 'a' + i % 26));
        expected.push_back({name, std::string(static_cast<std::size_t>(i), 'a' + i % 26)});
    }
    write(root / "game.QOR", listing);
    // In batches through io_uring where the kernel has it, and one at a time where the system
    // refuses it (strace makes its setup fail; strace's own descriptors are its own process's).
    for (const bool ring : {true, false}) {
        if (!ring && strace_path().empty()) continue;
        for (const bool previous : {false, true}) {
            SCOPED_TRACE(std::string(ring ? "batched" : "one at a time") +
                         (previous ? ", replacing an archive" : ", making a new archive"));
            fs::remove(root / "game.VEK");
            if (previous) write(root / "game.VEK", "an older archive");
            run_options few;
            // The standard three, the archive's target and folder, the listing, the archive, the
            // member folder and one member.
            few.descriptor_limit = 9;

            tool_run run;
            if (ring) {
                run = run_tool({"game.QOR"}, root, few);
            } else {
                started_tool traced =
                    start_traced({"-o", "/dev/null", "-e", "inject=io_uring_setup:error=ENOSYS"},
                                 {"game.QOR"}, root, few);
                run = finish(traced);
            }

            EXPECT_EQ(run.status, 0) << run.output;
            EXPECT_EQ(unpack(read(root / "game.VEK")), expected);
        }
    }
}

// In a member folder others may write, another user's link in place of a member, or of a
// sub-folder of members, is not followed: it could lead to the runner's private files. The
// run names each such member and packs nothing; the runner's own links are followed, in the
// batched reading and one at a time alike (io_uring refused by strace).
TEST_F(Reading, AnotherUsersLinkAmongTheMembersIsNotFollowed) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make links of another user";
    fs::permissions(root, fs::perms::all);
    write(root / "secret" / "key.dat", "root's secret");
    write(root / "secret" / "folder" / "two.dat", "another secret");
    ASSERT_EQ(chmod((root / "secret").c_str(), 0700), 0);
    write(root / "game.QOR", "own.dat\r\none.dat\r\nsub\\two.dat\r\n");
    write(root / "game" / "mine.dat", "mine");
    fs::create_symlink("mine.dat", root / "game" / "own.dat");  // the runner's own link
    fs::create_symlink(root / "secret" / "key.dat", root / "game" / "one.dat");
    fs::create_directory_symlink(root / "secret" / "folder", root / "game" / "sub");
    for (const char* planted : {"game/one.dat", "game/sub"}) {
        ASSERT_EQ(lchown((root / planted).c_str(), unprivileged_id, unprivileged_id), 0);
    }
    ASSERT_EQ(chmod((root / "game").c_str(), 02775), 0);
    const std::string not_followed =
        ": it is a symbolic link that another user made; it is not followed.\n";
    for (const bool ring : {true, false}) {
        SCOPED_TRACE(ring ? "batched where the kernel has io_uring" : "one at a time");
        tool_run run;
        if (ring) {
            run = run_tool({"game.QOR"}, root);
        } else {
            if (strace_path().empty()) continue;
            started_tool traced =
                start_traced({"-o", "/dev/null", "-e", "inject=io_uring_setup:error=ENOSYS"},
                             {"game.QOR"}, root);
            run = finish(traced);
        }
        EXPECT_EQ(run.status, 1);
        EXPECT_NE(
            run.output.find("Working on game/own.dat... OK!\nWorking on game/one.dat... "
                            "ERROR: Unable to open \"game/one.dat\"" +
                            not_followed + "  Unable to open \"game/sub/two.dat\"" + not_followed),
            std::string::npos)
            << run.output;
        EXPECT_FALSE(fs::exists(root / "game.VEK"));
    }
}

// Where other users may write a folder a run reads from, a file there with a second name could
// be one of root's private files that such a user linked in (where the system lets users link
// files they don't own): a member or a listing of more than one name that they may not read
// is refused before any of its bytes is read. A file of one name, a file anyone may read, one
// the only group that writes the folder may read, and any file in folders only the runner
// writes pack as before.
TEST_F(Reading, ASecondNameInASharedFolderBringsInNothingPrivate) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give a private file a second name";
    const std::string refused =
        "\" has a second name, in a folder other users may write, and "
        "they may not read it; it is not read.\n";
    struct Case {
        const char* what;
        unsigned folder_mode;  // of the folder the member or listing is in
        unsigned file_mode;    // of the file with the second name
        bool sub_folder;       // the member is in a sub-folder of a private member folder
        bool listing;          // the listing is the file with the second name
        bool refused;
    };
    const Case cases[] = {
        {"a private member, folder anyone may write", 0777, 0600, false, false, true},
        {"a private member, folder its group may write", 0775, 0600, false, false, true},
        {"a private member, sticky folder anyone may write", 01777, 0600, false, false, true},
        {"a private member in a shared sub-folder", 0777, 0600, true, false, true},
        {"a private listing, folder anyone may write", 0777, 0600, false, true, true},
        {"a member anyone may read", 0777, 0644, false, false, false},
        {"a member the folder's group may read", 0775, 0640, false, false, false},
        {"a private member, folder only the runner writes", 0755, 0600, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const auto& entry : fs::directory_iterator(root)) fs::remove_all(entry);
        write(root / "vault" / "secret", "root's secret line\r\n");
        ASSERT_EQ(chmod((root / "vault").c_str(), 0700), 0);
        ASSERT_EQ(chmod((root / "vault" / "secret").c_str(), c.file_mode), 0);
        const fs::path shared = root / "shared";
        const fs::path holder = c.listing      ? shared
                                : c.sub_folder ? shared / "game" / "sub"
                                               : shared / "game";
        fs::create_directories(holder);
        const std::string member = c.sub_folder ? "sub/one.dat" : "one.dat";
        if (c.listing) {
            write(shared / "game" / "one.dat", "1");
            fs::create_hard_link(root / "vault" / "secret", shared / "game.QOR");
        } else {
            write(shared / "game.QOR", member + "\r\n");
            fs::create_hard_link(root / "vault" / "secret", shared / "game" / member);
        }
        ASSERT_EQ(chmod(holder.c_str(), c.folder_mode), 0);
        const std::set<std::string> before = snapshot(root);

        const tool_run run = run_tool({"shared/game.QOR"}, root);

        const std::string file = c.listing ? "shared/game.QOR" : native("shared/game/" + member);
        if (c.refused) {
            EXPECT_EQ(run.status, 1) << run.output;
            EXPECT_NE(run.output.find("ERROR: \"" + file + refused), std::string::npos)
                << run.output;
            EXPECT_EQ(run.output.find("secret line"), std::string::npos) << run.output;
            EXPECT_EQ(snapshot(root), before);
        } else {
            EXPECT_EQ(run.status, 0) << run.output;
            const std::vector<packed_member> expected = {
                {member, c.listing ? "1" : "root's secret line\r\n"}};
            EXPECT_EQ(unpack(read(shared / "game.VEK")), expected);
        }
    }
}

// The listing and the member folder are held to the rule of every member: in a folder others
// may write (world-writable, sticky or not), another user's link at the listing, at the member
// folder or at a folder on the listing's way, which could lead to the runner's private files,
// is refused with words of its own, and nothing of what it leads to is read or shown; the
// runner's own links there are followed.
TEST_F(Reading, AnotherUsersLinkAtTheListingOrTheMemberFolderIsNotFollowed) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make links of another user";
    const std::string not_followed =
        ": it is a symbolic link that another user made; it is not "
        "followed.\n";
    struct Case {
        const char* what;
        const char* link;     // below the shared folder
        const char* target;   // below the scratch folder
        const char* listing;  // as given, run in the scratch folder
        std::string error;
    };
    const Case cases[] = {
        {"the member folder", "game", "vault/members", "shared/game.QOR",
         "ERROR: Unable to open the member folder \"shared/game\"" + not_followed},
        {"the listing", "game.QOR", "vault/game.QOR", "shared/game.QOR",
         "ERROR: Unable to open \"shared/game.QOR\"" + not_followed},
        {"a folder on the listing's way", "way", "vault", "shared/way/game.QOR",
         "ERROR: Unable to open \"shared/way/game.QOR\"" + not_followed},
    };
    for (const bool sticky : {false, true}) {
        for (const Case& c : cases) {
            for (const int owner : {unprivileged_id, 0}) {
                SCOPED_TRACE(std::string(c.what) + (sticky ? ", sticky folder" : "") +
                             (owner == 0 ? ", the runner's own link" : ", another user's link"));
                for (const auto& entry : fs::directory_iterator(root)) fs::remove_all(entry);
                fs::permissions(root, fs::perms::all);
                write(root / "vault" / "game.QOR", "secret.dat\r\n");
                write(root / "vault" / "members" / "secret.dat", "root's secret line");
                write(root / "vault" / "game" / "secret.dat", "root's secret line");
                ASSERT_EQ(chmod((root / "vault").c_str(), 0700), 0);
                write(root / "shared" / "game.QOR", "secret.dat\r\n");
                write(root / "shared" / "game" / "secret.dat", "shared");
                fs::remove_all(root / "shared" / c.link);
                fs::create_symlink(root / c.target, root / "shared" / c.link);
                ASSERT_EQ(lchown((root / "shared" / c.link).c_str(), owner, owner), 0);
                fs::permissions(root / "shared", fs::perms::all | (sticky ? fs::perms::sticky_bit
                                                                          : fs::perms::none));
                const tool_run run = run_tool({c.listing}, root);
                if (owner == 0) {
                    EXPECT_EQ(run.status, 0) << run.output;
                    continue;
                }
                EXPECT_EQ(run.status, 1);
                EXPECT_NE(run.output.find(c.error), std::string::npos) << run.output;
                EXPECT_EQ(run.output.find("secret"), std::string::npos) << run.output;
                for (const auto& entry : fs::recursive_directory_iterator(root)) {
                    EXPECT_NE(entry.path().extension(), ".VEK") << entry.path();
                }
            }
        }
    }
    // Nor does the hint of a name in other letter case look through another user's link.
    write(root / "shared" / "game.QOR", "Sub\\Secret.dat\r\n");
    fs::remove_all(root / "shared" / "game");
    fs::create_directories(root / "shared" / "game");
    fs::create_symlink(root / "vault" / "members", root / "shared" / "game" / "sub");
    ASSERT_EQ(lchown((root / "shared" / "game" / "sub").c_str(), unprivileged_id, unprivileged_id),
              0);
    const tool_run hinted = run_tool({"shared/game.QOR"}, root);
    EXPECT_EQ(hinted.status, 1);
    EXPECT_EQ(hinted.output.find("other letter case"), std::string::npos) << hinted.output;
    EXPECT_EQ(hinted.output.find("secret.dat"), std::string::npos) << hinted.output;
}

// The folders on the way to a link's target are held to the rule of links as the last name is:
// in a sticky folder anyone may write, the runner's own link game.VEK -> out/game.VEK (or its
// absolute form) where another user made `out` a link to another folder of the runner's is
// refused, and the unrelated archive there stays; where the runner made `out` itself, the
// link is followed.
TEST_F(Reading, FoldersOnTheWayToALinksTargetAreHeldToTheSameRule) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make links of another user";
    struct Case {
        const char* what;
        bool absolute;
        int out_owner;
        bool followed;
    };
    const Case cases[] = {
        {"another user's folder link, relative", false, unprivileged_id, false},
        {"another user's folder link, absolute", true, unprivileged_id, false},
        {"the runner's own folder link", false, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(root);
        write(root / "shared" / "game.QOR", "one.dat\r\n");
        write(root / "shared" / "game" / "one.dat", "1");
        write(root / "elsewhere" / "game.VEK", "an unrelated archive");
        fs::permissions(root, fs::perms::all);
        fs::permissions(root / "shared", fs::perms::all | fs::perms::sticky_bit);
        const fs::path target =
            c.absolute ? root / "shared" / "out" / "game.VEK" : fs::path("out") / "game.VEK";
        fs::create_symlink(target, root / "shared" / "game.VEK");
        fs::create_directory_symlink(root / "elsewhere", root / "shared" / "out");
        ASSERT_EQ(lchown((root / "shared" / "out").c_str(), c.out_owner, c.out_owner), 0);

        const tool_run run = run_tool({"shared/game.QOR"}, root);

        if (c.followed) {
            EXPECT_EQ(run.status, 0) << run.output;
            EXPECT_EQ(unpack(read(root / "elsewhere" / "game.VEK")).size(), 1u);
        } else {
            EXPECT_EQ(run.status, 1);
            // The link that is not followed is named: `out`, not the runner's own link.
            const std::string out = c.absolute ? (root / "shared" / "out").string() : "shared/out";
            EXPECT_NE(run.output.find("ERROR: \"shared/game.VEK\" leads through \"" + out +
                                      "\", a symbolic link that another user made; it is not "
                                      "followed.\n"),
                      std::string::npos)
                << run.output;
            EXPECT_EQ(read(root / "elsewhere" / "game.VEK"), "an unrelated archive");
        }
    }
}

// A folder swapped for another user's link to a root-only folder while root packs in it
// changes nothing of where the run reads and writes: the root-only folder stays empty. A run
// that meets the link says so, whatever the link was swapped back for meanwhile.
TEST_F(Reading, SwappingTheListingsFolderRedirectsNothing) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to race as another user";
    if (const std::string why = another_user_cannot_run_in(root); !why.empty()) GTEST_SKIP() << why;
    fs::permissions(root, fs::perms::all);
    fs::create_directories(root / "shared" / "sub" / "game");
    fs::create_directories(root / "vault");
    fs::permissions(root / "vault", fs::perms::owner_all);
    fs::permissions(root / "shared", fs::perms::all);
    write(root / "shared" / "sub" / "game.QOR", "one.dat\r\nup\r\n");
    write(root / "shared" / "sub" / "game" / "one.dat", "xyz");
    write(root / "shared" / "sub" / "game" / "up", "");
    for (const char* name : {"shared/sub", "shared/sub/game", "shared/sub/game.QOR",
                             "shared/sub/game/one.dat", "shared/sub/game/up"}) {
        ASSERT_EQ(chown((root / name).c_str(), unprivileged_id, unprivileged_id), 0);
    }
    fs::create_directory_symlink(root / "vault", root / "shared" / "decoy");
    ASSERT_EQ(lchown((root / "shared" / "decoy").c_str(), unprivileged_id, unprivileged_id), 0);
    started_tool swapper = swap_as_another_user(root, "shared/sub", "shared/decoy");
    int packed = 0;
    std::string bad;
    for (int i = 0; i < 100 && bad.empty(); ++i) {
        const tool_run run = run_tool({"shared/sub/game.QOR"}, root);
        packed += run.status == 0;
        if (run.status != 0 && run.status != 1) bad = "status " + std::to_string(run.status);
        if (run.status == 1 &&
            run.output.find("it is a symbolic link that another user made; it is not followed") ==
                std::string::npos)
            bad = run.output;
        if (!fs::is_empty(root / "vault")) bad = "the root-only folder holds a file";
    }
    stop_now(swapper);
    finish(swapper);
    EXPECT_EQ(bad, "");
    for (const auto& entry : fs::recursive_directory_iterator(root / "shared")) {
        EXPECT_NE(entry.path().filename().string().rfind(".vek_packer-", 0), 0u) << entry.path();
        if (entry.path().extension() == ".VEK") {
            EXPECT_EQ(read(entry.path()), two_member_example());
        }
    }
    std::cout << "swapped folder: " << packed << " of 100 runs packed\n";
}

#endif

#ifdef _WIN32

// Folders named in any script and paths past the classic 260-character limit, as Explorer
// passes them (the full path) or as typed in a console (relative to a deep current folder).
TEST_F(Reading, FoldersInAnyScriptAndLongPaths) {
    std::string deep;  // six folders of 50 characters: over 300 with the scratch folder
    for (char c = 'a'; c < 'g'; ++c) deep += std::string(50, c) + "/";
    struct Case {
        const char* what;
        std::string folder;
        std::string run_in;
        bool full_path;
    };
    const Case cases[] = {
        {"Japanese folder", "日本 mods/", "", true},
        {"Cyrillic folder", "Моды/", "", true},
        {"Greek folder", "Ελληνικά δεδομένα/", "", true},
        {"folder past 260 characters", deep, "", true},
        {"relative path from a deep current folder", deep, deep.substr(0, 153), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path folder = root / fs::u8path(c.folder);
        write(folder / "game.QOR", "one.dat\r\nsub\\two.dat\r\n");
        write(folder / "game" / "one.dat", "first");
        write(folder / "game" / "sub" / "two.dat", "second");
        write(folder / "bad.QOR", "one.dat\r\nmissing.dat\r\n");
        write(folder / "bad" / "one.dat", "first");
        const std::string listing_folder = c.full_path ? (root / fs::u8path(c.folder)).u8string()
                                                       : native(c.folder.substr(c.run_in.size()));
        const fs::path run_in = root / fs::u8path(c.run_in);

        const tool_run run = run_tool({listing_folder + "game.QOR"}, run_in);

        EXPECT_EQ(run.status, 0) << run.output;
        const std::vector<packed_member> expected = {{"one.dat", "first"},
                                                     {"sub\\two.dat", "second"}};
        EXPECT_EQ(unpack(read(folder / "game.VEK")), expected);
        const fs::path whole_root = L"\\\\?\\" + root.wstring();  // lists past 260 characters
        const std::set<std::string> before = snapshot(whole_root);
        const tool_run failed = run_tool({listing_folder + "bad.QOR"}, run_in);
        EXPECT_EQ(failed.status, 1) << failed.output;
        EXPECT_NE(failed.output.find("missing.dat\": " + no_such_file() + ".\n"), std::string::npos)
            << failed.output;
        EXPECT_EQ(snapshot(whole_root), before) << "a failed run leaves nothing";
        remove_scratch_folder(root / fs::u8path(c.folder.substr(0, c.folder.find('/'))));
    }
}

// Every form of a path a user can type or paste packs the same archive from the same
// listing, whose names use '/' and '\\' and "." components: relative, full, with '/', with a
// "." component, and in the \\?\ and \\.\ forms, also past 260 characters. The messages
// show the paths in their usual form whatever form was given.
TEST_F(Reading, EveryPathFormPacksTheSameArchive) {
    std::string deep;
    for (char c = 'a'; c < 'g'; ++c) deep += std::string(50, c) + "/";
    const std::string listing =
        "one.dat\r\nsub/two.dat\r\nsub\\three.dat\r\n./four.dat\r\nsub/./five.dat\r\n";
    for (const std::string& where : {std::string("forms/"), "long/" + deep}) {
        write(root / fs::u8path(where) / "game.QOR", listing);
        for (const char* member :
             {"one.dat", "sub/two.dat", "sub/three.dat", "four.dat", "sub/five.dat"}) {
            write(root / fs::u8path(where) / "game" / member, member);
        }
    }
    const std::string full = native(root.u8string() + "/forms/");
    const std::string long_full = native(root.u8string() + "/long/" + deep);
    struct Case {
        const char* what;
        std::string listing, archive;
    };
    const Case cases[] = {
        {"relative", "forms\\game.QOR", "forms/game.VEK"},
        {"full", full + "game.QOR", "forms/game.VEK"},
        {"with '/'", root.generic_u8string() + "/forms/game.QOR", "forms/game.VEK"},
        {"with a \".\" component", full + ".\\game.QOR", "forms/game.VEK"},
        {"\\\\?\\ form", "\\\\?\\" + full + "game.QOR", "forms/game.VEK"},
        {"\\\\.\\ form", "\\\\.\\" + full + "game.QOR", "forms/game.VEK"},
        {"\\\\?\\ form past 260 characters", "\\\\?\\" + long_full + "game.QOR",
         "long/" + deep + "game.VEK"},
        {"\\\\.\\ form past 260 characters", "\\\\.\\" + long_full + "game.QOR",
         "long/" + deep + "game.VEK"},
    };
    std::string first;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const tool_run run = run_tool({c.listing}, root);
        EXPECT_EQ(run.status, 0) << run.output;
        // The system's own forms are never shown: the paths are shown in their usual form.
        EXPECT_EQ(run.output.find("\\\\?\\"), std::string::npos) << run.output;
        EXPECT_EQ(run.output.find("\\\\.\\"), std::string::npos) << run.output;
        const fs::path whole =
            L"\\\\?\\" + (root / fs::u8path(c.archive)).make_preferred().wstring();
        const std::string archive = read(whole);
        if (first.empty()) first = archive;
        EXPECT_TRUE(archive == first) << "another archive than from the relative path";
        EXPECT_EQ(unpack(archive).size(), 5u);
        fs::remove(whole);
    }
}

#endif

}  // namespace
