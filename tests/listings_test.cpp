// Listings and the archives they give, byte for byte.
#include "packer_test.h"

namespace {

TEST_F(PackerTest, PacksTheTwoMemberExampleByteForByte) {
    write(root / "game.QOR", "one.dat\r\nup\r\n");
    write(root / "game" / "one.dat", "xyz");
    write(root / "game" / "up", "");

    const tool_run run = run_tool({"game.QOR"}, root);

    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.output, banner + "\n- game.QOR opened with success.\n" + "\nWorking on " +
                              native("game/one.dat") + "... OK!" + "\nWorking on " +
                              native("game/up") + "... OK!" +
                              "\n\n- Everything went okay, game.VEK should be correct.\n");
    EXPECT_EQ(read(root / "game.VEK"), two_member_example());
    EXPECT_EQ(names_below(root),
              (std::set<std::string>{"game.QOR", "game/", "game/one.dat", "game/up", "game.VEK"}))
        << "no temporary file is left";
}

TEST_F(PackerTest, EmptyListingGivesTheEmptyArchive) {
    write(root / "empty.QOR", "");
    const tool_run run = run_tool({"empty.QOR"}, root);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.output, banner + "\n- empty.QOR opened with success.\n" +
                              "\n\n- Everything went okay, empty.VEK should be correct.\n");
    EXPECT_EQ(read(root / "empty.VEK"), std::string("VEKF\x02", 5) + std::string(19, '\0'));
}

TEST_F(PackerTest, ListingLinesBecomeNamesStoredAsListed) {
    const std::string long_name(253, 'n');
    // A UTF-8 byte-order mark before the first line is not part of its name.
    std::string listing = std::string("\xEF\xBB\xBFlf.bin\n") + "sub\\deep\\x.dat\r\n" +
                          "lf.bin\r\n" + std::string("cut\0tail\r\n", 10) + "a/./b.bin\r\n" +
                          "..x\r\n";
#ifndef _WIN32
    listing += long_name + "\r\n";  // a full-length line; Windows paths would pass MAX_PATH
#endif
    listing += "no-terminator";
    write(root / "game.QOR", listing);
    write(root / "game" / "lf.bin", "12345678");  // a multiple of 8: 8 zero bytes follow
    write(root / "game" / "sub" / "deep" / "x.dat", "deep");
    write(root / "game" / "cut", "c");
    write(root / "game" / "a" / "b.bin", "b");
    write(root / "game" / "..x", "dots");
    write(root / "game" / long_name, "long");
    write(root / "game" / "no-terminator", "");

    const tool_run run = run_tool({"game.QOR"}, root);

    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("Working on " + native("game/sub/deep/x.dat") + "... OK!"),
              std::string::npos)
        << run.output;
    std::vector<packed_member> expected = {
        {"lf.bin", "12345678"}, {"sub\\deep\\x.dat", "deep"}, {"lf.bin", "12345678"},
        {"cut", "c"},           {"a/./b.bin", "b"},           {"..x", "dots"},
    };
#ifndef _WIN32
    expected.push_back({long_name, "long"});
#endif
    expected.push_back({"no-terminator", ""});
    EXPECT_EQ(unpack(read(root / "game.VEK")), expected);
}

// Files in the member folder that the listing does not name (added and forgotten) are named
// in one line before the success line, the first five of them, in name order; the run packs
// what the listing names, with status 0, as it would without them. A listed name in any of
// its forms ("sub\\x", "./x") names its file.
TEST_F(PackerTest, FilesTheListingLeavesOutAreMentioned) {
    write(root / "game.QOR", "./one.dat\r\nsub\\two.dat\r\nsub/two.dat\r\n");
    write(root / "game" / "one.dat", "1");
    write(root / "game" / "sub" / "two.dat", "2");
    const std::vector<packed_member> expected = {
        {"./one.dat", "1"}, {"sub\\two.dat", "2"}, {"sub/two.dat", "2"}};
    const std::string success = "\n\n- Everything went okay, game.VEK should be correct.\n";
    struct Case {
        std::vector<std::string> added;
        std::string line;
    };
    const Case cases[] = {
        {{}, ""},
        {{"new.dat"},
         "\n\n- 1 file in \"game\" is not in the listing, so not in the archive: "
         "new.dat."},
        {{"z.dat", "sub/x.dat", "a.dat", "sub/deeper/y.dat", "b.dat", "c.dat", "d.dat"},
         "\n\n- 7 files in \"game\" are not in the listing, so not in the archive: a.dat, b.dat, "
         "c.dat, d.dat, " +
             native("sub/deeper/y.dat") + " and 2 more."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        for (const std::string& added : c.added) write(root / "game" / added, "added");
        const tool_run run = run_tool({"game.QOR"}, root);
        EXPECT_EQ(run.status, 0) << run.output;
        const std::string end = c.line + success;
        EXPECT_EQ(run.output.substr(run.output.size() - std::min(end.size(), run.output.size())),
                  end);
        EXPECT_EQ(unpack(read(root / "game.VEK")), expected);
        for (const std::string& added : c.added) fs::remove(root / "game" / added);
    }
}

// Members of sizes around the size from which the system copies them and around the pieces
// they go in where it does not, in an order that puts small members after large ones. They
// pack exactly into a new archive (copied by the system on Linux), over a previous one and
// from another file system (/dev/shm), which the system won't copy from (in pieces); Windows
// always copies in pieces. Memory stays the same whatever the sizes.
TEST_F(PackerTest, MembersOfSizesAroundTheCopySizesPackExactly) {
    const std::int64_t from = vek::system_copy_from, piece = vek::copy_piece_size;
    const std::int64_t sizes[] = {7,         from - 1, from, 0,         from + 1,      3,
                                  piece - 1, piece,    5,    piece + 1, 2 * piece + 3, 1};
    std::string listing;
    std::vector<packed_member> expected;
    for (std::size_t i = 0; i < std::size(sizes); ++i) {
        const std::string name = "m" + std::to_string(i) + ".bin";
        listing += name + "\r\n";
        expected.push_back({name, patterned(static_cast<std::size_t>(sizes[i]), unsigned(i))});
    }
    struct Setup {
        const char* what;
        fs::path members_in;
        bool previous_archive;
    };
    std::vector<Setup> setups = {{"members beside a new archive", root / "game", false},
                                 {"members beside an archive they replace", root / "game", true}};
#ifndef _WIN32
    char shm_folder[] = "/dev/shm/vek_packer_XXXXXX";
    const bool other_file_system = mkdtemp(shm_folder) != nullptr;
    struct stat here {
    }, there{};
    if (other_file_system && stat(root.c_str(), &here) == 0 && stat(shm_folder, &there) == 0 &&
        here.st_dev != there.st_dev) {
        setups.push_back({"members on another file system", fs::path(shm_folder) / "game", false});
    }
#endif
    for (const Setup& setup : setups) {
        SCOPED_TRACE(setup.what);
        fs::remove_all(root);
        fs::create_directories(root);
        write(root / "game.QOR", listing);
        for (const packed_member& member : expected)
            write(setup.members_in / member.name, member.bytes);
        if (setup.members_in != root / "game")
            fs::create_directory_symlink(setup.members_in, root / "game");
        if (setup.previous_archive) write(root / "game.VEK", "an older archive");

        run_options measured;
        measured.measure_peak_memory = true;
        const tool_run run = run_tool({"game.QOR"}, root, measured);

        EXPECT_EQ(run.status, 0) << run.output;
        EXPECT_EQ(unpack(read(root / "game.VEK")), expected);
        expect_small_peak_memory(run);
    }
#ifndef _WIN32
    if (other_file_system) fs::remove_all(shm_folder);
    if (setups.size() < 3) GTEST_SKIP() << "no other file system at /dev/shm to copy from";
#endif
}

}  // namespace
