// What only POSIX systems have: permissions, owners, ACLs and attributes, links of other users,
// shared folders, descriptor limits, io_uring, terminals.
#include "packer_test.h"

#include <sched.h>

#include <sstream>

#include <sys/xattr.h>

namespace {

// A member of nearly 2 GiB (sparse, with marks at both ends) packs under an address space
// limit of 256 MiB, and the run's resident memory stays below 16 MiB.
TEST_F(PackerTest, ANearly2GiBMemberPacksInAFixedAmountOfMemory) {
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

// The read rules of the copy, with the faults made for real by strace: a member cut short,
// grown or rewritten while it is copied (the run is held for a moment where the copy starts,
// and the test changes the file then), a read that fails part way, and a system that refuses
// to copy or copies nothing, where the pieces take over. A member that yields fewer bytes, or
// whose size or times changed while it was copied, stops the run and leaves everything as it
// was: also one rewritten with its time of change set back, as copying tools that keep times
// do (only its status change time tells), and one of exactly the size from which members are
// copied rather than read whole (smaller ones are taken in one read). New archives are copied
// by the system; over a previous archive, and from another file system, in pieces.
TEST_F(PackerTest, AMemberChangedWhileItIsCopiedStopsTheRun) {
    if (strace_path().empty()) GTEST_SKIP() << "strace is missing or may not trace here";
    const std::int64_t size = 2 * vek::copy_piece_size + 3;
    const std::string bytes = patterned(static_cast<std::size_t>(size), 7);
    enum class change { none, cut, grow, rewrite, rewrite_keeping_time };
    const int preads_before = calls_before_main()["pread64"];
    // 1.5 s where the copy starts: the system's copy, or the first piece's read.
    const std::string hold_copy = "copy_file_range:delay_enter=1500000:when=1";
    const std::string hold_piece =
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
        {"cut short while copied by the system", false, false, hold_copy, change::cut, short_read},
        {"cut short while copied in pieces", false, true, hold_piece, change::cut, short_read},
        {"cut short while copied from another file system", true, false, hold_copy, change::cut,
         short_read},
        {"grown while copied by the system", false, false, hold_copy, change::grow, changed},
        {"grown while copied in pieces", false, true, hold_piece, change::grow, changed},
        {"rewritten in place while copied by the system", false, false, hold_copy, change::rewrite,
         changed},
        {"rewritten in place while copied in pieces", false, true, hold_piece, change::rewrite,
         changed},
        {"rewritten in place, its time set back", false, false, hold_copy,
         change::rewrite_keeping_time, changed},
        {"of the size copying starts at, rewritten in place", false, false, hold_copy,
         change::rewrite, changed, vek::system_copy_from},
        {"of the size copying starts at, rewritten in place in pieces", false, true, hold_piece,
         change::rewrite, changed, vek::system_copy_from},
        {"a read fails part way", false, true,
         "pread64:error=EIO:when=" + std::to_string(preads_before + 2), change::none, short_read},
        {"the system copies nothing", false, false, "copy_file_range:retval=0", change::none, ""},
    };
    for (const char* refusal : {"EXDEV", "EINVAL", "ENOSYS", "EOPNOTSUPP", "EPERM", "EIO"}) {
        cases.push_back({std::string("the system refuses to copy: ") + refusal, false, false,
                         std::string("copy_file_range:error=") + refusal, change::none, ""});
    }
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

// A listing that is refused is refused before the tool touches the archive's folder at all:
// strace shows no file created, renamed or removed, and the folder not even listed (as the
// clearing of leftovers would).
TEST_F(PackerTest, ARefusedListingTouchesNothingInTheFolder) {
    if (strace_path().empty()) GTEST_SKIP() << "strace is missing or may not trace here";
#ifdef __SANITIZE_THREAD__
    GTEST_SKIP() << "ThreadSanitizer makes files of its own in the temporary folder";
#endif
    const std::pair<const char*, std::string> listings[] = {
        {"a line too long", "one.dat\r\n" + std::string(300, 'x') + "\r\n"},
        {"a name outside the member folder", "one.dat\r\n../secret\r\n"},
        {"a UTF-16 listing", std::string("\xFF\xFEo\0", 4)},
    };
    for (const auto& [what, listing] : listings) {
        SCOPED_TRACE(what);
        fs::remove_all(root);
        write(root / "game.QOR", listing);
        write(root / "game" / "one.dat", "1");
        const std::string trace =
            (fs::temp_directory_path() / ("vek_packer_trace_" + std::to_string(getpid()))).string();
        started_tool started =
            start_traced({"-o", trace, "-e", "trace=%file,getdents64,%desc"}, {"game.QOR"}, root);
        const tool_run run = finish(started);
        EXPECT_EQ(run.status, 1) << run.output;
        std::ifstream lines(trace);
        for (std::string line; std::getline(lines, line);) {
            EXPECT_EQ(line.find("O_CREAT"), std::string::npos) << line;
            EXPECT_EQ(line.find("getdents"), std::string::npos) << line;
            EXPECT_EQ(line.find("unlink"), std::string::npos) << line;
            EXPECT_EQ(line.find("rename"), std::string::npos) << line;
        }
        std::remove(trace.c_str());
    }
}

// The new archive keeps the previous one's mode, and its owner and group where the run may
// set them (as root, here).
TEST_F(PackerTest, ReplacingKeepsModeOwnerAndGroup) {
    write(root / "game.QOR", "one.dat\r\n");
    write(root / "game" / "one.dat", "1");
    const bool root_user = geteuid() == 0;
    for (const mode_t mode : {0640, 0600, 0604, 0660}) {
        SCOPED_TRACE(mode);
        write(root / "game.VEK", "an older archive");
        ASSERT_EQ(chmod((root / "game.VEK").c_str(), mode), 0);
        if (root_user) {
            ASSERT_EQ(chown((root / "game.VEK").c_str(), 1, unprivileged_id), 0);
        }

        const tool_run run = run_tool({"game.QOR"}, root);

        EXPECT_EQ(run.status, 0) << run.output;
        struct stat status {};
        ASSERT_EQ(stat((root / "game.VEK").c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 07777, mode);
        if (root_user) {
            EXPECT_EQ(status.st_uid, 1u);
            EXPECT_EQ(status.st_gid, static_cast<gid_t>(unprivileged_id));
        }
        EXPECT_EQ(unpack(read(root / "game.VEK")).size(), 1u);
    }
}

// Another user's archive gives the new one nothing: its owner, mode and attributes could have
// been set by that user to read what this run packs. An ordinary user's run makes the new
// archive as any new file, its own, and says so; so does root's where users other than root
// and the archive's owner may write the folder (group-writable, or anyone's). Root keeps the
// owner, mode and attributes where only root and the owner may write it.
TEST_F(PackerTest, AnotherUsersArchiveGivesTheNewOneNothing) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give the archive another owner";
    const mode_t mask = umask(0);
    umask(mask);
    struct Case {
        const char* what;
        mode_t folder_mode;
        bool as_nobody;
        bool takes;
        bool acl_for_another_user = false;  // the folder's ACL lets the user nobody write it
    };
    const Case cases[] = {
        {"nobody's run, anyone's folder", 0777, true, false},
        {"root's run, a folder only root may write", 0755, false, true},
        {"root's run, a group-writable folder", 02775, false, false},
        {"root's run, anyone's folder", 0777, false, false},
        {"root's run, a folder whose ACL lets another user write", 0755, false, false, true},
    };
    const std::string line =
        "\n- \"game.VEK\" belongs to another user who may have put it there; "
        "the new archive is made as any new file is, and is yours.\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(root / "shared");
        write(root / "shared" / "game.QOR", "one.dat\r\n");
        write(root / "shared" / "game" / "one.dat", "1");
        const fs::path archive = root / "shared" / "game.VEK";
        write(archive, "an older archive");
        fs::permissions(root, fs::perms::all);
        ASSERT_EQ(chmod((root / "shared").c_str(), c.folder_mode), 0);
        if (c.acl_for_another_user &&
            std::system(("setfacl -m u:" + std::to_string(unprivileged_id) + ":rwx '" +
                         (root / "shared").string() + "' 2>/dev/null")
                            .c_str()) != 0) {
            continue;  // no acl tools, or a file system without ACLs
        }
        // Planted by user 1: open to all, set-group, with an attribute of its own.
        const uid_t planter = c.as_nobody ? 0 : 1;
        ASSERT_EQ(chown(archive.c_str(), planter, planter), 0);
        ASSERT_EQ(chmod(archive.c_str(), 02777), 0);
        const bool attribute = setxattr(archive.c_str(), "user.planted", "x", 1, 0) == 0;
        run_options options;
        options.unprivileged = c.as_nobody;

        const tool_run run = run_tool({"game.QOR"}, root / "shared", options);

        if (run.status == 126 || run.status == 127) {
            GTEST_SKIP() << "the tool can't be run as user " << unprivileged_id
                         << " from this folder";
        }
        EXPECT_EQ(run.status, 0) << run.output;
        EXPECT_EQ(run.output.find(line) != std::string::npos, !c.takes) << run.output;
        struct stat status {};
        ASSERT_EQ(stat(archive.c_str(), &status), 0);
        const uid_t runner = c.as_nobody ? static_cast<uid_t>(unprivileged_id) : 0;
        EXPECT_EQ(status.st_mode & 07777, c.takes ? 0777u : (0666u & ~mask));
        EXPECT_EQ(status.st_uid, c.takes ? planter : runner);
        char value[8];
        if (attribute) {
            EXPECT_EQ(getxattr(archive.c_str(), "user.planted", value, sizeof value) == 1, c.takes);
        }
        EXPECT_EQ(unpack(read(archive)).size(), 1u);
    }
}

// Names with bytes that would drive a terminal (an escape sequence, a bell, a carriage return
// that rewrites the line, a C1 control in UTF-8) are shown as \xHH escapes in every console
// line; the files are opened by their real names and the archive stores the names as listed.
TEST_F(PackerTest, ControlBytesInNamesAreShownEscaped) {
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

// A run with no controlling terminal (a service, a cron job) that meets a terminal among its
// members never makes it its own: were it so, that terminal's user could end the run with ^C.
// The run leads a session of its own; its output goes to a pipe that is full but for its
// first line, so that it waits with its error line, and meanwhile shows (in /proc) which
// terminal is its own: none.
TEST_F(PackerTest, ATerminalAmongTheMembersNeverBecomesTheRunsOwn) {
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    write(root / "game.QOR", "one.dat\r\ntty\r\n");
    write(root / "game" / "one.dat", "1");
    fs::create_symlink(ptsname(master), root / "game" / "tty");
    int output[2];
    ASSERT_EQ(pipe(output), 0);
    const int capacity = fcntl(output[1], F_GETPIPE_SZ);
    ASSERT_GT(capacity, 200);
    const std::string filler(static_cast<std::size_t>(capacity) - 100, 'f');
    ASSERT_EQ(::write(output[1], filler.data(), filler.size()),
              static_cast<ssize_t>(filler.size()));
    const std::string tool = tool_path();
    const pid_t run = fork();
    ASSERT_GE(run, 0);
    if (run == 0) {
        dup2(output[1], STDOUT_FILENO);
        dup2(output[1], STDERR_FILENO);
        if (chdir(root.c_str()) != 0 || setsid() < 0) _exit(127);
        execl(tool.c_str(), tool.c_str(), "game.QOR", static_cast<char*>(nullptr));
        _exit(127);
    }
    close(output[1]);
    // Waits until the run waits to write, after its last member was opened.
    const std::string stat = "/proc/" + std::to_string(run) + "/stat";
    std::string fields;
    for (int tries = 0; tries < 500; ++tries) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        fields = read(stat);
        const std::size_t state = fields.rfind(')') + 2;
        if (state < fields.size() && fields[state] == 'S' &&
            read("/proc/" + std::to_string(run) + "/wchan").find("pipe") != std::string::npos)
            break;
    }
    // After the name: state, parent, group, session, terminal.
    std::istringstream after_name(fields.substr(fields.rfind(')') + 2));
    std::string state;
    long parent = 0, group = 0, session = 0, terminal = -1;
    after_name >> state >> parent >> group >> session >> terminal;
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
    close(master);
}

// A named temporary archive is created readable by its user only, so that another user can't
// open it (and keep it open) before its permissions are set. The run is held by strace at the
// lock after the create, while the user nobody tries to open the file. Either kind then gets
// the permissions of the archive it replaces, or those of a new file (0666 less the umask).
TEST_F(PackerTest, TheTemporaryArchiveIsPrivateUntilItIsHeld) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to try the file as another user";
    if (strace_path().empty()) GTEST_SKIP() << "strace is missing or may not trace here";
    fs::permissions(root, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    write(root / "game.QOR", "one.dat\r\n");
    write(root / "game" / "one.dat", "1");
    run_options masked;
    masked.file_mode_mask = 022;
    named_run named;
    ASSERT_TRUE(start_named_run(named, {"game.QOR"}, root,
                                {"-e", "inject=flock:delay_enter=1000000:when=1"}));
    started_tool& held = named.started;
    ASSERT_TRUE(temporaries_appear(root));
    const std::string temporary = (root / temporaries(root)[0]).string();
    const pid_t child = fork();
    if (child == 0) {
        if (setgid(unprivileged_id) != 0 || setuid(unprivileged_id) != 0) _exit(2);
        const int fd = open(temporary.c_str(), O_RDONLY);
        _exit(fd < 0 && errno == EACCES ? 0 : 1);
    }
    int status = -1;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the user nobody could open the temporary archive, or the test could not try";
    EXPECT_EQ(finish(held).status, 0);

    struct Case {
        int mask;
        bool previous;
        mode_t mode;
    };
    const Case cases[] = {{022, false, 0644}, {027, false, 0640}, {077, true, 0604}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mask);
        fs::remove(root / "game.VEK");
        if (c.previous) {
            write(root / "game.VEK", "an older archive");
            ASSERT_EQ(chmod((root / "game.VEK").c_str(), c.mode), 0);
        }
        masked.file_mode_mask = c.mask;
        EXPECT_EQ(run_tool({"game.QOR"}, root, masked).status, 0);
        struct stat archive {};
        ASSERT_EQ(stat((root / "game.VEK").c_str(), &archive), 0);
        EXPECT_EQ(archive.st_mode & 07777, c.mode);
    }
}

// A link at the archive path is followed only where this user or root made it, and in a sticky
// folder that anyone may write (as /tmp) only where the system's guard would follow it too.
// Another user's link, planted to point at this user's file or at a file not made yet, is
// refused before any member is read, and nothing is written where it leads.
TEST_F(PackerTest, ALinkAtTheArchivePathIsFollowedOnlyWhereThisUserOrRootMadeIt) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make links of another user";
    struct Case {
        const char* what;
        fs::perms folder_mode;
        int folder_owner, link_owner;
        bool as_nobody, dangling, followed;
    };
    const fs::perms open_to_all = fs::perms::all;
    const fs::perms sticky = fs::perms::all | fs::perms::sticky_bit;
    const int nobody = unprivileged_id;
    const Case cases[] = {
        {"another user's link in a sticky folder", sticky, 0, nobody, false, false, false},
        {"another user's link in a folder that is not sticky", open_to_all, 0, nobody, false, false,
         false},
        {"the folder owner's link in a sticky folder", sticky, nobody, nobody, false, false, false},
        {"another user's link to a file not made yet", open_to_all, nobody, nobody, false, true,
         false},
        {"this user's link in a sticky folder", sticky, 0, 0, false, false, true},
        {"this user's link to a file not made yet", sticky, 0, 0, false, true, true},
        {"root's link, for another user", open_to_all, 0, 0, true, false, true},
        {"root's link in root's sticky folder, for another user", sticky, 0, 0, true, false, true},
        {"the user's own link in a sticky folder", sticky, 0, nobody, true, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(root);
        write(root / "shared" / "game.QOR", "one.dat\r\n");
        write(root / "shared" / "game" / "one.dat", "1");
        const fs::path leads_to = root / (c.dangling ? "not-yet.VEK" : "notes.txt");
        if (!c.dangling) write(leads_to, "my notes");
        fs::permissions(root, fs::perms::all);
        const int runner = c.as_nobody ? nobody : 0;
        for (const char* name :
             {"notes.txt", "shared/game.QOR", "shared/game", "shared/game/one.dat"}) {
            if (fs::exists(root / name)) {
                ASSERT_EQ(chown((root / name).c_str(), runner, runner), 0);
            }
        }
        fs::permissions(root / "shared", c.folder_mode);
        ASSERT_EQ(chown((root / "shared").c_str(), c.folder_owner, c.folder_owner), 0);
        fs::create_symlink(fs::path("..") / leads_to.filename(), root / "shared" / "game.VEK");
        ASSERT_EQ(lchown((root / "shared" / "game.VEK").c_str(), c.link_owner, c.link_owner), 0);
        run_options options;
        options.unprivileged = c.as_nobody;

        const tool_run run = run_tool({"shared/game.QOR"}, root, options);

        if (run.status == 126 || run.status == 127) {
            GTEST_SKIP() << "the tool can't be run as user " << nobody << " from this folder";
        }
        EXPECT_TRUE(fs::is_symlink(root / "shared" / "game.VEK"));
        if (c.followed) {
            EXPECT_EQ(run.status, 0) << run.output;
            EXPECT_EQ(unpack(read(leads_to)).size(), 1u);
        } else {
            EXPECT_EQ(run.status, 1);
            EXPECT_EQ(run.output, banner + "\n- shared/game.QOR opened with success.\n" +
                                      "ERROR: \"shared/game.VEK\" is a symbolic link that another "
                                      "user made; it is not followed.\n");
            if (c.dangling) {
                EXPECT_FALSE(fs::exists(leads_to));
            } else {
                EXPECT_EQ(read(leads_to), "my notes");
            }
        }
    }
}

// What must not be replaced is refused before any member is read, with words that say why,
// and left exactly as it was: in a sticky folder that others may write, another user's file
// (the system's guard of such folders, for root too) and, for a user who may not rename it,
// any file of another user; and a file that another file system is mounted on. What the
// system lets this user replace is replaced as any archive.
TEST_F(PackerTest, ArchivesThatMustNotBeReplacedAreRefusedBeforeAnyMember) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make files of another user";
    const int nobody = unprivileged_id;
    const fs::perms sticky = fs::perms::all | fs::perms::sticky_bit;
    struct Case {
        const char* what;
        fs::perms folder_mode;
        int folder_owner, archive_owner;
        bool as_nobody, mounted;
        std::string error;  // after "ERROR: \"shared/game.VEK\" "; empty where it is replaced
    };
    const std::string others_file =
        "belongs to another user in a shared folder; it is not replaced.\n";
    const Case cases[] = {
        {"another user's file in a sticky folder, for root", sticky, 0, nobody, false, false,
         others_file},
        {"root's file in root's sticky folder, for another user", sticky, 0, 0, true, false,
         others_file},
        {"a file with a file system mounted on it", fs::perms::all, 0, 0, false, true,
         "has another file system mounted on it; it can't be replaced.\n"},
        {"the folder owner's file in a sticky folder, for root", sticky, nobody, nobody, false,
         false, ""},
        {"the user's own file in a sticky folder", sticky, 0, nobody, true, false, ""},
        {"another user's file in a folder that is not sticky", fs::perms::all, 0, nobody, false,
         false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(root);
        write(root / "shared" / "game.QOR", "one.dat\r\nup\r\n");
        write(root / "shared" / "game" / "one.dat", "xyz");
        write(root / "shared" / "game" / "up", "");
        write(root / "shared" / "game.VEK", "an older archive");
        write(root / "mounted", "a file mounted on the archive");
        fs::permissions(root, fs::perms::all);
        for (const char* name :
             {"shared/game.QOR", "shared/game", "shared/game/one.dat", "shared/game/up"}) {
            ASSERT_EQ(chown((root / name).c_str(), nobody, nobody), 0);
        }
        ASSERT_EQ(chmod((root / "shared" / "game.VEK").c_str(), 0666), 0);
        ASSERT_EQ(chown((root / "shared" / "game.VEK").c_str(), c.archive_owner, c.archive_owner),
                  0);
        fs::permissions(root / "shared", c.folder_mode);
        ASSERT_EQ(chown((root / "shared").c_str(), c.folder_owner, c.folder_owner), 0);
        const std::string archive = (root / "shared" / "game.VEK").string();
        const std::set<std::string> before = snapshot(root);
        if (c.mounted && std::system(("mount --bind '" + (root / "mounted").string() + "' '" +
                                      archive + "' 2>/dev/null")
                                         .c_str()) != 0) {
            continue;  // no bind mounts here
        }
        run_options options;
        options.unprivileged = c.as_nobody;

        const tool_run run = run_tool({"shared/game.QOR"}, root, options);

        if (c.mounted) {
            EXPECT_EQ(std::system(("umount '" + archive + "'").c_str()), 0);
        }
        if (run.status == 126 || run.status == 127) {
            GTEST_SKIP() << "the tool can't be run as user " << nobody << " from this folder";
        }
        if (c.error.empty()) {
            EXPECT_EQ(run.status, 0) << run.output;
            EXPECT_EQ(read(archive), two_member_example());
        } else {
            EXPECT_EQ(run.status, 1);
            EXPECT_EQ(run.output, banner + "\n- shared/game.QOR opened with success.\n" +
                                      "ERROR: \"shared/game.VEK\" " + c.error);
            EXPECT_EQ(snapshot(root), before);
        }
    }
}

// A file put at the archive path while the run packs is not the file the run checked: it is
// left as it is, and so is the folder, with no temporary file. The run is held by strace
// where it names its complete archive, after its last "OK!", while the test puts the file
// there.
TEST_F(PackerTest, AnArchiveReplacedWhilePackingIsLeftAsItIs) {
    if (strace_path().empty()) GTEST_SKIP() << "strace is missing or may not trace here";
    for (const bool previous : {true, false}) {
        SCOPED_TRACE(previous ? "replacing an archive" : "making a new archive");
        fs::remove_all(root);
        write(root / "game.QOR", "one.dat\r\nup\r\n");
        write(root / "game" / "one.dat", "xyz");
        write(root / "game" / "up", "");
        if (previous) write(root / "game.VEK", "an older archive");
        started_tool started =
            start_traced({"-o", "/dev/null", "-e", "inject=linkat:delay_enter=1000000:when=1"},
                         {"game.QOR"}, root);
        read_until(started, "Working on game/up... OK!");
        write(root / "put-there", "another program's file");
        fs::rename(root / "put-there", root / "game.VEK");
        const std::set<std::string> before = snapshot(root);

        const tool_run run = finish(started);

        EXPECT_EQ(run.status, 1);
        EXPECT_NE(
            run.output.find(std::string("Working on game/up... OK!\nERROR: \"game.VEK\" was ") +
                            (previous ? "replaced" : "made") +
                            " by another program while packing; nothing was changed.\n"),
            std::string::npos)
            << run.output;
        EXPECT_EQ(snapshot(root), before);
    }
}

// A replaced archive keeps the ACL and the user's attributes of the previous one, and the
// owning group gains nothing; a new archive in a folder with a default ACL gets the ACL any
// new file there gets.
TEST_F(PackerTest, ArchivesKeepTheirAclAndAttributes) {
    if (std::system("command -v setfacl getfacl setfattr getfattr >/dev/null") != 0) {
        GTEST_SKIP() << "needs the acl and attr tools";
    }
    write(root / "game.QOR", "one.dat\r\nup\r\n");
    write(root / "game" / "one.dat", "xyz");
    write(root / "game" / "up", "");
    write(root / "game.VEK", "an older archive");
    const std::string archive = (root / "game.VEK").string();
    const auto shell = [](const std::string& command) {
        std::string output;
        if (FILE* pipe = popen(command.c_str(), "r")) {
            char chunk[256];
            for (std::size_t got; (got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) {
                output.append(chunk, got);
            }
            if (pclose(pipe) != 0) output += "(failed)";
        }
        return output;
    };
    ASSERT_EQ(chmod(archive.c_str(), 0640), 0);
    if (!shell("setfacl -m u:" + std::to_string(unprivileged_id) + ":rw '" + archive +
               "' 2>&1 && setfattr -n user.origin -v 'packed here' '" + archive + "' 2>&1")
             .empty()) {
        GTEST_SKIP() << "this file system takes no ACLs or user attributes";
    }
    const std::string acl = "getfacl --omit-header --absolute-names '" + archive + "'";
    const std::string attributes = "getfattr --absolute-names -d -m 'user\\.' '" + archive + "'";
    const std::string acl_before = shell(acl), attributes_before = shell(attributes);
    ASSERT_NE(acl_before.find("mask::rw-"), std::string::npos) << acl_before;

    tool_run run = run_tool({"game.QOR"}, root);

    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(read(root / "game.VEK"), two_member_example());
    EXPECT_EQ(shell(acl), acl_before);
    EXPECT_EQ(shell(attributes), attributes_before);

    // Where the run has no /proc (a mount namespace without it, as some sandboxes give), the
    // ACL and the attributes are read from the very file checked all the same. (The address
    // sanitizer's leak check needs /proc itself.)
#ifndef __SANITIZE_ADDRESS__
    if (geteuid() == 0 && access("/usr/bin/unshare", X_OK) == 0) {
        write(root / "game.VEK", "an older archive");
        ASSERT_EQ(chmod(archive.c_str(), 0640), 0);
        ASSERT_EQ(
            shell("setfacl -m u:" + std::to_string(unprivileged_id) + ":rw '" + archive +
                  "' 2>&1 && setfattr -n user.origin -v 'packed here' '" + archive + "' 2>&1"),
            "");
        started_tool no_proc = start_program(
            "/usr/bin/unshare",
            {"-m", "--propagation", "private", "sh", "-c",
             "umount -l /proc && test ! -e /proc/self && exec \"$0\" game.QOR", tool_path()},
            root);
        run = finish(no_proc);
        EXPECT_EQ(run.status, 0) << run.output;
        EXPECT_EQ(read(root / "game.VEK"), two_member_example());
        EXPECT_EQ(shell(acl), acl_before);
        EXPECT_EQ(shell(attributes), attributes_before);
    }
#endif

    fs::create_directory(root / "shared");
    ASSERT_EQ(shell("setfacl -d -m u:" + std::to_string(unprivileged_id) + ":rw '" +
                    (root / "shared").string() + "' 2>&1"),
              "");
    write(root / "shared" / "game.QOR", "one.dat\r\nup\r\n");
    fs::copy(root / "game", root / "shared" / "game");
    const int any_file = open((root / "shared" / "any").c_str(), O_CREAT | O_WRONLY, 0666);
    ASSERT_GE(any_file, 0);
    close(any_file);
    run_options masked;
    masked.file_mode_mask = 077;  // a default ACL takes the umask's place

    run = run_tool({"shared/game.QOR"}, root, masked);

    EXPECT_EQ(run.status, 0) << run.output;
    const auto acl_of = [&shell](const fs::path& file) {
        return shell("getfacl --omit-header --absolute-names '" + file.string() + "'");
    };
    EXPECT_EQ(acl_of(root / "shared" / "game.VEK"), acl_of(root / "shared" / "any"));
}

// The ways of reading members, each packing the same archive: on three cores or more, on worker
// threads (the opens and reads made there, not on the run's own thread); on one core, in
// batches where the kernel sets up io_uring (a few ring calls and one fstat a member, instead
// of an open, a read and a close each), and one at a time where it refuses (ENOSYS, EPERM as a
// container's filter says).
TEST_F(PackerTest, EveryWayOfReadingMembersPacksTheSameArchive) {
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
            (sched_getaffinity(0, sizeof usable, &usable) != 0 || CPU_COUNT(&usable) < 3)) {
            std::cout << "fewer than three cores here: worker threads not tried\n";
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
            EXPECT_LT(opens + reads + calls["close"], count / 2)
                << "members opened, read or closed one by one";
            EXPECT_GT(calls["io_uring_enter"], 0);
            EXPECT_LT(calls["io_uring_enter"], count / 10);
        } else {
            EXPECT_EQ(calls["io_uring_enter"], 0);
            EXPECT_GE(opens, count);
        }
        if (c.expected == way::threads) {
            EXPECT_LT(main_thread_calls["openat"] + main_thread_calls["openat2"], count / 10)
                << "members opened on the run's own thread";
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
TEST_F(PackerTest, WorkersThatCannotStartLeaveTheirWorkToTheOthers) {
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
TEST_F(PackerTest, AMemberShorterThanItsSizeStopsTheRunInEveryWayOfReading) {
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
TEST_F(PackerTest, AFewDescriptorsAreEnoughForManyMembers) {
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
            few.descriptor_limit = 8;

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

// The reasons on the error lines, made the real way: a member this user may not read, and a
// folder the user can't create files in while the archive there is writable. As root the
// runs drop to the user nobody, since root may read and write anything.
TEST_F(PackerTest, ErrorLinesSayWhy) {
    fs::permissions(root, fs::perms::all);
    write(root / "data" / "game.QOR", "one.dat\r\n");
    write(root / "data" / "game" / "one.dat", "1");
    write(root / "data" / "game.VEK", "an older archive");
    fs::permissions(root / "data" / "game.VEK", fs::perms::all);
    fs::permissions(root / "data", fs::perms::all);
    fs::permissions(root / "data" / "game" / "one.dat", fs::perms::none);
    run_options options;
    options.unprivileged = geteuid() == 0;
    if (geteuid() == 0) {
        for (const char* name : {"data/game.QOR", "data/game", "data/game/one.dat"}) {
            ASSERT_EQ(chown((root / name).c_str(), unprivileged_id, unprivileged_id), 0);
        }
    }
    const std::string denied = std::string(": ") + std::strerror(EACCES) + ".\n";

    tool_run run = run_tool({"data/game.QOR"}, root, options);

    if (run.status == 126 || run.status == 127)
        GTEST_SKIP() << "the tool can't be run as nobody here";
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.output.find("Working on data/game/one.dat... ERROR: Unable to open "
                              "\"data/game/one.dat\"" +
                              denied),
              std::string::npos)
        << run.output;

    fs::permissions(root / "data" / "game" / "one.dat",
                    fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    fs::permissions(root / "data", fs::perms::owner_read | fs::perms::owner_exec |
                                       fs::perms::group_read | fs::perms::group_exec |
                                       fs::perms::others_read | fs::perms::others_exec);

    run = run_tool({"data/game.QOR"}, root, options);

    fs::permissions(root / "data", fs::perms::all);
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.output.find("ERROR: Unable to create the archive in \"data/\"" + denied),
              std::string::npos)
        << run.output;
    EXPECT_EQ(read(root / "data" / "game.VEK"), "an older archive");
}

// At a terminal a large member's line shows how much of it is copied, rewritten in place and
// erased before "OK!"; a pipe receives the line as ever. The terminal is a real pty, made by
// script(1).
TEST_F(PackerTest, ALargeMemberShowsItsProgressAtATerminalOnly) {
    if (access("/usr/bin/script", X_OK) != 0) GTEST_SKIP() << "needs script(1) for a pty";
    write(root / "game.QOR", "big.bin\r\n");
    write(root / "game" / "big.bin", "");
    fs::resize_file(root / "game" / "big.bin", 200u << 20);  // sparse: four system copies

    started_tool at_terminal = start_program(
        "/usr/bin/script", {"-qec", "'" + tool_path() + "' game.QOR", "/dev/null"}, root);
    const tool_run terminal = finish(at_terminal);
    const tool_run piped = run_tool({"game.QOR"}, root);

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

// In a member folder others may write, another user's link in place of a member, or of a
// sub-folder of members, is not followed: it could lead to the runner's private files. The
// run names each such member and packs nothing; the runner's own links are followed, in the
// batched reading and one at a time alike (io_uring refused by strace).
TEST_F(PackerTest, AnotherUsersLinkAmongTheMembersIsNotFollowed) {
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

// The folders on the way to a link's target are held to the rule of links as the last name is:
// in a sticky folder anyone may write, the runner's own link game.VEK -> out/game.VEK (or its
// absolute form) where another user made `out` a link to another folder of the runner's is
// refused, and the unrelated archive there stays; where the runner made `out` itself, the
// link is followed.
TEST_F(PackerTest, FoldersOnTheWayToALinksTargetAreHeldToTheSameRule) {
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
            EXPECT_NE(run.output.find("ERROR: \"shared/game.VEK\" is a symbolic link that another "
                                      "user made; it is not followed.\n"),
                      std::string::npos)
                << run.output;
            EXPECT_EQ(read(root / "elsewhere" / "game.VEK"), "an unrelated archive");
        }
    }
}

// A replace is durable: the new archive's bytes are on disk (fsync) before the archive's name
// changes, so that a crash or power cut right after the rename can't cost both archives.
TEST_F(PackerTest, TheNewArchiveIsOnDiskBeforeItTakesTheName) {
    if (strace_path().empty()) GTEST_SKIP() << "strace is missing or may not trace here";
    write(root / "game.QOR", "one.dat\r\n");
    write(root / "game" / "one.dat", "1");
    write(root / "game.VEK", "an older archive");
    const std::string trace = root.string() + ".trace";
    started_tool run = start_traced({"-o", trace}, {"game.QOR"}, root);
    ASSERT_EQ(finish(run).status, 0);
    std::vector<std::string> order;
    for (const auto& [name, line] : traced_calls(trace)) {
        if (name == "fsync" || name == "fdatasync" || name.rfind("rename", 0) == 0)
            order.push_back(name.rfind("rename", 0) == 0 ? "rename" : "sync");
    }
    std::remove(trace.c_str());
    ASSERT_FALSE(order.empty());
    EXPECT_EQ(order.front(), "sync") << "the name changed before the bytes were on disk";
    EXPECT_NE(std::find(order.begin(), order.end(), "rename"), order.end());
}

// In a folder anyone may write, another user renames a link of its own over the run's
// temporary file in the last instant, as the run renames it into place (held there by
// strace). The run never reports success for a name that is not its archive: over a previous
// archive the names are exchanged, looked at and put back, and the previous archive stays;
// for a new archive the run says that the name was taken over.
TEST_F(PackerTest, ALinkRenamedOverTheTemporaryFileIsNeverTakenForTheArchive) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to race as another user";
    if (strace_path().empty()) GTEST_SKIP() << "strace is missing or may not trace here";
    fs::permissions(root, fs::perms::all);
    for (const bool previous : {true, false}) {
        SCOPED_TRACE(previous ? "over a previous archive" : "a new archive");
        const fs::path shared = root / "shared";
        fs::remove_all(shared);
        write(shared / "game.QOR", "one.dat\r\n");
        write(shared / "game" / "one.dat", "private bytes");
        if (previous) write(shared / "game.VEK", "an older archive");
        fs::permissions(shared, fs::perms::all);  // anyone may rename in it, not sticky
        started_tool run = start_traced(
            {"-o", "/dev/null", "-e", "inject=renameat,renameat2:delay_enter=2000000:when=1"},
            {"game.QOR"}, shared);
        ASSERT_TRUE(temporaries_appear(shared));
        const std::string temporary = temporaries(shared).front();
        run_options as_nobody;
        as_nobody.unprivileged = true;
        started_tool other = start_program(
            "/bin/sh", {"-c", "ln -s /etc/hostname bait && mv -f bait '" + temporary + "'"}, shared,
            as_nobody);
        const int renamed = finish(other).status;
        const tool_run ended = finish(run);
        if (renamed != 0) GTEST_SKIP() << "the user nobody could not rename in the folder";
        if (ended.status == 0) {
            EXPECT_FALSE(fs::is_symlink(shared / "game.VEK")) << ended.output;
            EXPECT_EQ(unpack(read(shared / "game.VEK")).size(), 1u);
        } else {
            EXPECT_EQ(ended.status, 1) << ended.output;
            EXPECT_EQ(ended.output.find("Everything went okay"), std::string::npos);
            if (previous) {
                EXPECT_FALSE(fs::is_symlink(shared / "game.VEK"));
                EXPECT_EQ(read(shared / "game.VEK"), "an older archive");
            } else {
                EXPECT_NE(ended.output.find("\"game.VEK\" was taken over by another program"),
                          std::string::npos)
                    << ended.output;
            }
        }
    }
}

// Another local user who swaps names in a loop, the way such races are run, gets nothing from
// the run: the user nobody swaps the archive's name with a link of theirs to a set-user program
// of root's, while root packs a private archive (umask 077, mode 0600) in a folder that anyone
// may write. Whatever the loop hits, the archive stays private with no set-user bit and the
// program stays as it was; a run either packs or refuses.
TEST_F(PackerTest, SwappingTheArchivesNameGivesAnotherUserNothing) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to race as another user";
    fs::permissions(root, fs::perms::all);
    fs::create_directories(root / "shared");
    fs::permissions(root / "shared", fs::perms::all);  // anyone may rename in it
    write(root / "shared" / "game.QOR", "one.dat\r\n");
    write(root / "shared" / "game" / "one.dat", "private bytes");
    write(root / "shared" / "game.VEK", "an older archive");
    ASSERT_EQ(chmod((root / "shared" / "game.VEK").c_str(), 0600), 0);
    write(root / "program", "a set-user program");
    ASSERT_EQ(chmod((root / "program").c_str(), 04755), 0);
    fs::create_symlink(root / "program", root / "shared" / "bait");
    ASSERT_EQ(lchown((root / "shared" / "bait").c_str(), unprivileged_id, unprivileged_id), 0);
    started_tool swapper = swap_as_another_user(root, "shared/game.VEK", "shared/bait");
    run_options private_files;
    private_files.file_mode_mask = 077;
    int packed = 0, refused = 0;
    std::vector<std::string> bad;
    for (int i = 0; i < 300 && bad.empty(); ++i) {
        const tool_run run = run_tool({"shared/game.QOR"}, root, private_files);
        (run.status == 0 ? packed : refused) += 1;
        if (run.status != 0 && run.status != 1)
            bad.push_back("status " + std::to_string(run.status));
        for (const char* name : {"shared/game.VEK", "shared/bait"}) {
            struct stat status {};
            if (lstat((root / name).c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
                (status.st_mode & 07777) != 0600) {
                bad.push_back(std::string(name) + " has mode " +
                              std::to_string(status.st_mode & 07777));
            }
        }
        struct stat program {};
        if (stat((root / "program").c_str(), &program) != 0 || (program.st_mode & 07777) != 04755 ||
            read(root / "program") != "a set-user program") {
            bad.push_back("the program was changed");
        }
        if (!temporaries(root / "shared").empty()) bad.push_back("a temporary file is left");
    }
    stop_now(swapper);
    finish(swapper);
    EXPECT_TRUE(bad.empty()) << bad.front();
    EXPECT_GT(packed + refused, 0);
    std::cout << "swapped archive name: " << packed << " runs packed, " << refused << " refused\n";
}

// A folder swapped for another user's link to a root-only folder while root packs in it
// changes nothing of where the run reads and writes: the root-only folder stays empty.
TEST_F(PackerTest, SwappingTheListingsFolderRedirectsNothing) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to race as another user";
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

// A user without write permission on the archive is refused before any member is read, even
// where the folder would let the rename replace it. Root may write anything, so as root the
// run drops to the user nobody.
TEST_F(PackerTest, AnArchiveTheUserMayNotWriteIsRefused) {
    fs::permissions(root, fs::perms::all);  // the folder is writable for everyone
    write(root / "game.QOR", "one.dat\r\n");
    write(root / "game" / "one.dat", "1");
    write(root / "game.VEK", "an older archive");
    if (geteuid() == 0) {
        for (const char* name : {"game.QOR", "game", "game/one.dat", "game.VEK"}) {
            ASSERT_EQ(chown((root / name).c_str(), unprivileged_id, unprivileged_id), 0);
        }
    }
    const run_options as_nobody{0, 0, true};
    const tool_run allowed = run_tool({"game.QOR"}, root, as_nobody);
    if (allowed.status == 126 || allowed.status == 127) {
        GTEST_SKIP() << "the tool can't be run as user " << unprivileged_id
                     << " from this folder (status " << allowed.status << ")";
    }
    ASSERT_EQ(allowed.status, 0) << allowed.output;

    ASSERT_EQ(chmod((root / "game.VEK").c_str(), 0444), 0);
    const std::set<std::string> before = snapshot(root);
    const tool_run refused = run_tool({"game.QOR"}, root, as_nobody);
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.output, banner + "\n- game.QOR opened with success.\n" +
                                  "ERROR: Unable to open \"game.VEK\": " +
                                  std::string(std::strerror(EACCES)) + ".\n");
    EXPECT_EQ(snapshot(root), before);
}

}  // namespace
