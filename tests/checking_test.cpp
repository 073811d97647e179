// A check of a listing (--check): what a run would meet, told without packing.
#include "packer_test.h"

namespace {

// The end-to-end tests of checks.
class Checking : public PackerTest {};

// A listing a run would pack: the check says so with the size the archive would have, names
// the files the listing leaves out as a run does, and leaves the folder as it was, down to
// what an earlier run left there, which a run that packs clears; the run after it makes an
// archive of the size told.
TEST_F(Checking, AListingARunWouldPackIsToldSoAndNothingChanges) {
    write(root / "game.QOR", "one.dat\r\nup\r\n");
    write(root / "game" / "one.dat", "xyz");
    write(root / "game" / "up", "");
    write(root / "game" / "new.dat", "forgotten");
#ifdef _WIN32
    const std::string leftover =
        vek::temporary_name_prefix("game.VEK", vek::path_style::windows) + "99999-0.tmp";
#else
    const std::string leftover =
        vek::temporary_name_prefix("game.VEK", vek::path_style::posix) + "99999-0.tmp";
#endif
    write(root / leftover, "an earlier run's");
    const std::set<std::string> before = snapshot(root);
    // The archive a run makes of it is the two-member example.
    const std::string left_out =
        "- 1 file in \"game\" is not in the listing, so not in the archive: new.dat.";
    const std::string last = "- Everything checked out: game.VEK would be " +
                             std::to_string(two_member_example().size()) +
                             " bytes, of 2 members. Nothing was written.\n";
    struct Case {
        std::vector<std::string> arguments;
        std::string output;
    };
    const Case cases[] = {
        {{"--check", "game.QOR"},
         banner + "\n- game.QOR opened with success.\n\nChecking 2 members... OK!\n\n" + left_out +
             "\n\n" + last},
        {{"game.QOR", "-n", "-q"}, left_out + "\n" + last},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments.front());
        const tool_run run = run_tool(c.arguments, root);
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.output, c.output);
        EXPECT_EQ(snapshot(root), before);
    }
    // Over a previous archive alike.
    write(root / "game.VEK", "an older archive");
    const std::set<std::string> with_archive = snapshot(root);
    EXPECT_EQ(run_tool({"--check", "game.QOR"}, root).status, 0);
    EXPECT_EQ(snapshot(root), with_archive);

    ASSERT_EQ(run_tool({"game.QOR"}, root).status, 0);
    EXPECT_EQ(read(root / "game.VEK"), two_member_example());
}

// Every problem a run would meet, in one check: those of the listing's lines and of its
// members in listing order, and then what keeps the archive from taking its place, which
// stops a run before any member is looked at.
TEST_F(Checking, EveryProblemARunWouldMeetIsToldAtOnce) {
    write(root / "game.QOR", "one.dat\r\nmissing.dat\r\n../outside\r\nsub\r\n");
    write(root / "game" / "one.dat", "1");
    fs::create_directories(root / "game" / "sub");
    fs::create_directories(root / "game.VEK");
    const std::set<std::string> before = snapshot(root);
    const tool_run run = run_tool({"--check", "game.QOR"}, root);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.output, banner + "\n- game.QOR opened with success.\n\nChecking 4 members... " +
                              "ERROR: Unable to open \"" + native("game/missing.dat") +
                              "\": " + no_such_file() +
                              ".\n"
                              "  \"../outside\" (line 3 of \"game.QOR\") points outside \"game\"; "
                              "refused.\n"
                              "  Unable to open \"" +
                              native("game/sub") +
                              "\": it is a folder.\n"
                              "  Unable to open \"game.VEK\": " +
                              is_a_folder + ".\n");
    EXPECT_EQ(snapshot(root), before);
}

#if !defined(_WIN32) && !defined(VEK_TESTS_SANITIZED)  // a sanitizer makes files of its own
// Not even for a moment does a check make, change or remove a file or folder: no call of the
// kind is made, where a run that packs would make its temporary file, set room aside, sync and
// rename.
TEST_F(Checking, MakesNoCallThatChangesAFolder) {
    if (strace_path().empty()) GTEST_SKIP() << "strace is missing or may not trace here";
    write(root / "game.QOR", "one.dat\r\nsub/two.dat\r\n");
    write(root / "game" / "one.dat", "1");
    write(root / "game" / "sub" / "two.dat", std::string(3 << 20, '2'));
    write(root / "game.VEK", older_archive);
    const std::string trace = aside().string() + "/trace";
    started_tool run = start_traced({"-o", trace}, {"--check", "game.QOR"}, root);
    ASSERT_EQ(finish(run).status, 0);
    const std::set<std::string> changing = {
        "creat",     "mkdir",     "mkdirat",     "unlink",       "unlinkat",  "rename",
        "renameat",  "renameat2", "link",        "linkat",       "symlink",   "symlinkat",
        "fallocate", "ftruncate", "truncate",    "fchmod",       "fchmodat",  "fchown",
        "fchownat",  "chmod",     "chown",       "lchown",       "utimensat", "setxattr",
        "fsetxattr", "lsetxattr", "removexattr", "fremovexattr", "pwrite64",  "pwritev",
        "pwritev2"};
    int opened = 0;
    for (const auto& [name, line] : traced_calls(trace)) {
        EXPECT_EQ(changing.count(name), 0u) << line;
        if (name == "open" || name == "openat" || name == "openat2") {
            ++opened;
            for (const char* flag : {"O_CREAT", "O_WRONLY", "O_RDWR", "O_TRUNC", "O_TMPFILE"})
                EXPECT_EQ(line.find(flag), std::string::npos) << line;
        }
        if (name == "write" || name == "writev") {
            // Only to the console.
            EXPECT_TRUE(line.find("(1,") != std::string::npos ||
                        line.find("(2,") != std::string::npos)
                << line;
        }
    }
    EXPECT_GT(opened, 0) << "the trace shows no call at all";
}
#endif

}  // namespace
