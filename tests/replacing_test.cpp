// Replacing a previous archive, links at the archive path, and what killed or parallel runs leave.
#include "packer_test.h"

namespace {

TEST_F(PackerTest, ReplacesAPreviousArchiveOnSuccess) {
    write(root / "game.QOR", "m.bin\r\n");
    write(root / "game" / "m.bin", "new");
    write(root / "game.VEK", std::string(1000, 'o'));
    const tool_run run = run_tool({"game.QOR"}, root);
    EXPECT_EQ(run.status, 0) << run.output;
    const std::vector<packed_member> expected = {{"m.bin", "new"}};
    EXPECT_EQ(unpack(read(root / "game.VEK")), expected);
    EXPECT_EQ(names_below(root),
              (std::set<std::string>{"game.QOR", "game/", "game/m.bin", "game.VEK"}))
        << "no temporary file is left";
}

// The archive path is a symbolic link: the link's final target gets the new archive (so the
// link was not replaced by a file), and the link stays as the user made it. Each case has a
// folder of its own (Windows under Wine can't remove Linux links).
TEST_F(PackerTest, ASymbolicLinkAtTheArchivePathStaysALink) {
    struct Link {
        std::string at, to;
        bool absolute;
    };
    struct Case {
        const char* what;
        std::vector<Link> links;
        const char* target;
    };
    const Case cases[] = {
        {"relative link", {{"game.VEK", "install/real.VEK", false}}, "install/real.VEK"},
        {"link to a link",
         {{"game.VEK", "install/hop.VEK", false}, {"install/hop.VEK", "deep/real.VEK", false}},
         "install/deep/real.VEK"},
        {"absolute link", {{"game.VEK", "install/real.VEK", true}}, "install/real.VEK"},
    };
    int number = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path folder = root / std::to_string(++number);
        fs::create_directories(folder / "install" / "deep");
        write(folder / "game.QOR", "one.dat\r\n");
        write(folder / "game" / "one.dat", "new bytes");
        write(folder / c.target, "the archive in the install folder");
        for (const Link& link : c.links) {
            if (!make_symlink(folder, link.at, link.to, link.absolute)) {
                GTEST_SKIP() << "no symbolic link can be made here";
            }
        }
        for (int tries = 0; tries < 500 && !fs::exists(folder / "game.VEK"); ++tries) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }

        const tool_run run = run_tool({"game.QOR"}, folder);

        EXPECT_EQ(run.status, 0) << run.output;
        EXPECT_NE(run.output.find("okay, game.VEK should be correct."), std::string::npos);
        const std::vector<packed_member> expected = {{"one.dat", "new bytes"}};
        EXPECT_EQ(unpack(read(folder / c.target)), expected);
        EXPECT_EQ(unpack(read(folder / "game.VEK")), expected) << "read through the link";
#ifndef _WIN32
        for (const Link& link : c.links) EXPECT_TRUE(fs::is_symlink(folder / link.at)) << link.at;
#endif
        EXPECT_TRUE(temporaries(folder).empty());
        EXPECT_TRUE(temporaries(folder / "install").empty());
        EXPECT_TRUE(temporaries(folder / "install" / "deep").empty());
    }
#ifdef _WIN32
    if (under_wine()) run_linux("/bin/rm", {"-rf", linux_path(root)}, root.parent_path());
#endif
}

// A link to an archive not made yet: the archive is made where the link leads.
TEST_F(PackerTest, ALinkToAnArchiveNotMadeYetGetsItMadeWhereItLeads) {
#ifdef _WIN32
    if (under_wine()) GTEST_SKIP() << "Wine shows no link that leads to no file";
#endif
    fs::create_directories(root / "install");
    write(root / "game.QOR", "one.dat\r\n");
    write(root / "game" / "one.dat", "new bytes");
    if (!make_symlink(root, "game.VEK", "install/new.VEK", false)) {
        GTEST_SKIP() << "no symbolic link can be made here";
    }
    const tool_run run = run_tool({"game.QOR"}, root);
    EXPECT_EQ(run.status, 0) << run.output;
    const std::vector<packed_member> expected = {{"one.dat", "new bytes"}};
    EXPECT_EQ(unpack(read(root / "install" / "new.VEK")), expected);
#ifndef _WIN32
    EXPECT_TRUE(fs::is_symlink(root / "game.VEK"));
#endif
    EXPECT_TRUE(temporaries(root).empty());
    EXPECT_TRUE(temporaries(root / "install").empty());
}

// A run that is killed outright (SIGKILL, End task) runs no cleanup. Where its temporary file
// had no name, nothing of it is left. Where it had one, the next run on the same archive
// removes what it left, and only that.
TEST_F(PackerTest, TheNextRunRemovesWhatAKilledRunLeft) {
    write_busy_listing(root, "game", 2000);
    write_busy_listing(root, "other", 2000);
    write(root / "game.VEK", "an older archive");
#ifndef _WIN32
    {
        const std::set<std::string> before = snapshot(root);
        started_tool killed = start_tool({"game.QOR"}, root);
        read_until(killed, "Working on");
        stop_now(killed);
        finish(killed);
        EXPECT_EQ(snapshot(root), before) << "an unnamed temporary file goes with the run";
    }
#endif
    for (const char* listing : {"game.QOR", "other.QOR"}) {
        named_run killed;
        if (!start_named_run(killed, {listing}, root)) GTEST_SKIP() << "strace can't trace here";
        ASSERT_TRUE(copies_members(killed.started)) << listing;
        kill_now(killed);
        finish(killed.started);
    }
    const std::vector<std::string> left = temporaries(root);
    ASSERT_EQ(left.size(), 2u);
    EXPECT_EQ(read(root / "game.VEK"), "an older archive");

    const tool_run next = run_tool({"game.QOR"}, root);

    EXPECT_EQ(next.status, 0) << next.output.substr(next.output.size() - 200);
    EXPECT_EQ(unpack(read(root / "game.VEK")).size(), 2000u);
    const std::vector<std::string> still = temporaries(root);
    ASSERT_EQ(still.size(), 1u) << "the other archive's leftover stays for its own next run";
    EXPECT_EQ(fs::path(still[0]).extension(), ".tmp");
    EXPECT_NE(std::find(left.begin(), left.end(), still[0]), left.end());
}

// Two runs on one listing at once: the second does not take the first one's named temporary
// file for a leftover, and finishes with a whole archive. The first then finds at the archive
// path a file it did not check, and leaves it as it is (POSIX).
TEST_F(PackerTest, TwoRunsAtOnceLeaveEachOthersFilesAlone) {
    write_busy_listing(root, "game", 2000);
    named_run first;
    if (!start_named_run(first, {"game.QOR"}, root)) GTEST_SKIP() << "strace can't trace here";
    ASSERT_TRUE(temporaries_appear(root));

    const tool_run second = run_tool({"game.QOR"}, root);
    EXPECT_EQ(second.status, 0) << second.output.substr(second.output.size() - 200);
    EXPECT_EQ(temporaries(root).size(), 1u) << "the first run's file is still there";
    const std::string archive = read(root / "game.VEK");
    EXPECT_EQ(unpack(archive).size(), 2000u);

    const tool_run first_run = finish(first.started);
#ifdef _WIN32
    // Windows renames over whatever is there.
    EXPECT_EQ(first_run.status, 0) << first_run.output.substr(first_run.output.size() - 200);
    EXPECT_EQ(unpack(read(root / "game.VEK")).size(), 2000u);
#else
    EXPECT_EQ(first_run.status, 1);
    EXPECT_NE(first_run.output.find("OK!\nERROR: \"game.VEK\" was made by another program while "
                                    "packing; nothing was changed.\n"),
              std::string::npos)
        << first_run.output.substr(first_run.output.size() - 200);
    EXPECT_EQ(read(root / "game.VEK"), archive);
#endif
    EXPECT_TRUE(temporaries(root).empty());
}

}  // namespace
