// Listings and the archives they give, byte for byte.
#include "console_rules.h"
#include "packer_test.h"

namespace {

// The end-to-end tests of listings and the archives made of them.
class Listings : public PackerTest {};

TEST_F(Listings, PacksTheTwoMemberExampleByteForByte) {
    write(root / "game.QOR", "one.dat\r\nup\r\n");
    write(root / "game" / "one.dat", "xyz");
    write(root / "game" / "up", "");

    const tool_run run = run_tool({"game.QOR"}, root);

    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(with_time_as_t(run.output), banner + "\n- game.QOR opened with success.\n" +
                                              "\nWorking on " + native("game/one.dat") + "... OK!" +
                                              "\nWorking on " + native("game/up") + "... OK!" +
                                              packed_ending("2 members, 3 bytes", "game.VEK"));
    EXPECT_EQ(read(root / "game.VEK"), two_member_example());
    EXPECT_EQ(names_below(root),
              (std::set<std::string>{"game.QOR", "game/", "game/one.dat", "game/up", "game.VEK"}))
        << "no temporary file is left";
}

TEST_F(Listings, EmptyListingGivesTheEmptyArchive) {
    write(root / "empty.QOR", "");
    const tool_run run = run_tool({"empty.QOR"}, root);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(with_time_as_t(run.output), banner + "\n- empty.QOR opened with success.\n" +
                                              packed_ending("0 members, 0 bytes", "empty.VEK"));
    EXPECT_EQ(read(root / "empty.VEK"), std::string("VEKF\x02", 5) + std::string(19, '\0'));
}

TEST_F(Listings, ListingLinesBecomeNamesStoredAsListed) {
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
// in one line before the success line, the first five of them, in name order, with the
// separator the listing's names use most; the run packs what the listing names, with status
// 0, as it would without them. A listed name in any of its forms ("sub\\x", "./x") names its
// file; a name that starts with "./" is kept so, and the run says that once.
TEST_F(Listings, FilesTheListingLeavesOutAreMentioned) {
    write(root / "game.QOR", "./one.dat\r\nsub\\two.dat\r\nsub/two.dat\r\n");
    write(root / "game" / "one.dat", "1");
    write(root / "game" / "sub" / "two.dat", "2");
    const std::vector<packed_member> expected = {
        {"./one.dat", "1"}, {"sub\\two.dat", "2"}, {"sub/two.dat", "2"}};
    const std::string success = packed_ending("3 members, 3 bytes", "game.VEK");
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
         "c.dat, d.dat, sub/deeper/y.dat and 2 more."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        for (const std::string& added : c.added) write(root / "game" / added, "added");
        const tool_run run = run_tool({"game.QOR"}, root);
        EXPECT_EQ(run.status, 0) << run.output;
        const std::string end = c.line + success;
        const std::string shown = with_time_as_t(run.output);
        EXPECT_EQ(shown.substr(shown.size() - std::min(end.size(), shown.size())), end);
        EXPECT_EQ(unpack(read(root / "game.VEK")), expected);
        EXPECT_NE(shown.find("\n- game.QOR opened with success.\n\n- The name on line 1 of "
                             "\"game.QOR\" starts with \"./\"; the archive keeps it so, as "
                             "listed.\n\nWorking on "),
                  std::string::npos)
            << shown;
        for (const std::string& added : c.added) fs::remove(root / "game" / added);
    }
}

// A left-out file nested as deep as the walk goes (the member folder and 63 folders below it,
// each held open while the ones below it are walked) is named; one folder deeper, the walk is
// cut short there (Linux) and names that folder and why, and still walks the folders after
// that one, whose files are named.
TEST_F(Listings, AWalkCutShortByItsDepthSaysSoAndWalksOn) {
    struct Case {
        int levels;  // folders nested below the member folder, a left-out file in the last
        bool cut_short;
    };
#ifdef _WIN32
    const Case cases[] = {{63, false}, {64, false}};  // Windows walks by path, to any depth
#else
    const Case cases[] = {{63, false}, {64, true}};
#endif
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.levels) + " levels");
        fs::remove_all(root);
        write(root / "game.QOR", "one.dat\r\n");
        write(root / "game" / "one.dat", "1");
        std::string deep = "a";
        for (int i = 1; i < c.levels; ++i) deep += "/a";
        write(root / "game" / deep / "x.dat", "x");
        write(root / "game" / "b" / "new.dat", "y");
        const tool_run run = run_tool({"game.QOR"}, root);
        EXPECT_EQ(run.status, 0) << run.output;
        const std::string line =
            c.cut_short
                ? "\n\n- 1 file in \"game\" is not in the listing, so not in the "
                  "archive: " +
                      native("b/new.dat") + "; and perhaps more: \"" + native("game/" + deep) +
                      "\" could not be walked: it is nested deeper than the 63 "
                      "folders the walk goes.\n"
                : "\n\n- 2 files in \"game\" are not in the listing, so not in the "
                  "archive: " +
                      native(deep + "/x.dat") + ", " + native("b/new.dat") + ".\n";
        EXPECT_NE(run.output.find(line), std::string::npos) << run.output;
    }
}

// A folder below the member folder that the walk can't open (Linux: one the runner may not
// read; Windows: one whose name ends in a dot, which Windows drops) is named, with why, in the
// line of files left out, after the files found elsewhere; a new listing of the folder is not
// written, since it would not name every file, and says why.
TEST_F(Listings, AFolderTheWalkCanNotOpenIsNamed) {
    write(root / "game.QOR", "one.dat\r\n");
    write(root / "game" / "one.dat", "1");
    write(root / "game" / "ok" / "new.dat", "2");
    run_options options;
#ifdef _WIN32
    if (!under_wine()) GTEST_SKIP() << "makes its folder with Linux's mkdir, under Wine";
    const std::string closed = "sub.";
    run_linux("/bin/mkdir", {linux_path(root / "game") + "/sub."}, root);
    for (int tries = 0; tries < 500 && !fs::exists(root / "game" / "sub."); ++tries) Sleep(10);
    const std::string why =
        "its name ends in a dot or a space, which Windows drops when it opens "
        "a folder";
#else
    const std::string closed = "sub";
    write(root / "game" / "sub" / "x.dat", "x");
    ASSERT_EQ(chmod((root / "game" / "sub").c_str(), 0), 0);
    struct readable_again {  // so that the scratch folder can go, whatever fails
        fs::path folder;
        ~readable_again() { chmod(folder.c_str(), 0700); }
    } again{root / "game" / "sub"};
    // Root reads any folder: its run is another user's, where that user can run the tool here.
    if (geteuid() == 0) {
        if (const std::string cannot = another_user_cannot_run_in(root); !cannot.empty())
            GTEST_SKIP() << cannot;
        fs::permissions(root, fs::perms::all);
        for (const auto& entry : fs::recursive_directory_iterator(root)) {
            if (entry.path().filename() != "sub")
                fs::permissions(entry.path(), fs::perms::all, fs::perm_options::add);
        }
        options.unprivileged = true;
    }
    const std::string why = std::strerror(EACCES);
#endif
    const tool_run run = run_tool({"game.QOR"}, root, options);
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("\n\n- 1 file in \"game\" is not in the listing, so not in the "
                              "archive: " +
                              native("ok/new.dat") + "; and perhaps more: \"" +
                              native("game/" + closed) + "\" could not be walked: " + why + ".\n"),
              std::string::npos)
        << run.output;
    fs::remove(root / "game.QOR");
    const tool_run listed = run_tool({"--new-listing", "game"}, root, options);
    EXPECT_EQ(listed.status, 1) << listed.output;
    EXPECT_NE(listed.output.find("ERROR: \"" + native("game/" + closed) +
                                 "\" could not be walked: " + why + ". Nothing was written.\n"),
              std::string::npos)
        << listed.output;
    EXPECT_FALSE(fs::exists(root / "game.QOR"));
}

#ifndef _WIN32
// Links in the member folder are told apart from files: a link that a listed member is
// reached through is no link left out, nor is one listed itself; the others are named after
// the files. Names are written with the listing's own separator, so that they can be pasted
// into it.
TEST_F(Listings, LinksLeftOutAreToldApartFromFiles) {
    write(root / "game.QOR", "real\\x.dat\r\nlnk\\x.dat\r\nlisted.dat\r\n");
    write(root / "game" / "real" / "x.dat", "x");
    write(root / "game" / "sub" / "new.dat", "new");
    ASSERT_TRUE(make_symlink(root, "game/lnk", "real", false));
    ASSERT_TRUE(make_symlink(root, "game/listed.dat", "real/x.dat", false));
    ASSERT_TRUE(make_symlink(root, "game/sub/other.dat", "../real/x.dat", false));
    const std::string success = packed_ending("3 members, 3 bytes", "game.VEK");
    tool_run run = run_tool({"game.QOR"}, root);
    EXPECT_EQ(run.status, 0) << run.output;
    run.output = with_time_as_t(run.output);
    const std::string end =
        "\n\n- 1 file in \"game\" is not in the listing, so not in the archive: sub\\new.dat; and "
        "1 link: sub\\other.dat." +
        success;
    EXPECT_EQ(run.output.substr(run.output.size() - std::min(end.size(), run.output.size())), end);
    const std::vector<packed_member> expected = {
        {"real\\x.dat", "x"}, {"lnk\\x.dat", "x"}, {"listed.dat", "x"}};
    EXPECT_EQ(unpack(read(root / "game.VEK")), expected);

    fs::remove(root / "game" / "sub" / "new.dat");
    tool_run links_only = run_tool({"game.QOR"}, root);
    links_only.output = with_time_as_t(links_only.output);
    const std::string only =
        "\n\n- 1 link in \"game\" is not in the listing, so not in the archive: sub\\other.dat." +
        success;
    EXPECT_EQ(links_only.output.substr(links_only.output.size() -
                                       std::min(only.size(), links_only.output.size())),
              only);
}
#endif

#ifndef _WIN32
// In a member folder anyone may write, another user swaps a folder of it with a link of its
// own to a root-only folder, over and over, while root packs: the walk that names the files
// the listing leaves out opens each folder, the folders below the swapped one too, from the
// one it found it in and never follows a link put in its place, so no run names what the
// root-only folder holds.
TEST_F(Listings, AFolderSwappedForALinkWhileWalkedNamesNothingBehindIt) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to race as another user";
    if (const std::string why = another_user_cannot_run_in(root); !why.empty()) GTEST_SKIP() << why;
    fs::permissions(root, fs::perms::all);
    write(root / "game.QOR", "one.dat\r\n");
    write(root / "game" / "one.dat", "1");
    write(root / "game" / "sub" / "keys" / "extra.dat", "extra");
    write(root / "vault" / "keys" / "id_private_name_of_root", "root's key");
    ASSERT_EQ(chmod((root / "vault").c_str(), 0700), 0);
    fs::permissions(root / "game", fs::perms::all);
    for (const char* name : {"game/sub", "game/sub/keys", "game/sub/keys/extra.dat"}) {
        ASSERT_EQ(chown((root / name).c_str(), unprivileged_id, unprivileged_id), 0);
    }
    fs::create_directory_symlink(root / "vault", root / "game" / "decoy");
    ASSERT_EQ(lchown((root / "game" / "decoy").c_str(), unprivileged_id, unprivileged_id), 0);
    started_tool swapper = swap_as_another_user(root / "game", "sub", "decoy");
    const std::vector<packed_member> expected = {{"one.dat", "1"}};
    std::string bad;
    for (int i = 0; i < 100 && bad.empty(); ++i) {
        const tool_run run = run_tool({"game.QOR"}, root);
        if (run.status != 0) bad = "status " + std::to_string(run.status) + ": " + run.output;
        if (run.output.find("id_private") != std::string::npos) bad = run.output;
        if (bad.empty() && unpack(read(root / "game.VEK")) != expected) bad = "a wrong archive";
    }
    stop_now(swapper);
    finish(swapper);
    EXPECT_EQ(bad, "");
}
#endif

#ifndef _WIN32
// The walk that looks for files the listing leaves out never holds the run: where it is slow
// (here every folder it reads takes a while, as on cores that are busy with other users' work
// while the walk has the lowest priority), the run waits for it only a moment once the members
// are copied, and then says that the folder was not walked to its end. The archive is whole.
TEST_F(Listings, ASlowWalkOfTheMemberFolderNeverHoldsTheRun) {
    if (strace_path().empty()) GTEST_SKIP() << "strace is missing or may not trace here";
    write(root / "game.QOR", "one.dat\r\n");
    write(root / "game" / "one.dat", "1");
    for (int i = 0; i < 300; ++i) write(root / "game" / ("d" + std::to_string(i)) / "x.dat", "x");
    started_tool traced = start_traced(
        {"-o", "/dev/null", "-e", "inject=getdents64:delay_enter=10000"}, {"game.QOR"}, root);
    const tool_run run = finish(traced);
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("not walked to its end"), std::string::npos) << run.output;
    const std::vector<packed_member> expected = {{"one.dat", "1"}};
    EXPECT_EQ(unpack(read(root / "game.VEK")), expected);
}
#endif

// Members of sizes around the size from which each is copied on its own and around the pieces
// it goes in, in an order that puts small members after large ones. They pack exactly into a
// new archive (its blocks reserved first on Linux), over a previous one and from another file
// system (/dev/shm). Memory stays the same whatever the sizes.
TEST_F(Listings, MembersOfSizesAroundTheCopySizesPackExactly) {
    const std::int64_t from = vek::copied_alone_from, piece = vek::copy_piece_size;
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

#ifdef _WIN32

// A listing given by its short 8.3 name (as old launchers and some drops pass it) names the
// archive and the member folder by its long name; so does a folder on its way.
TEST_F(Listings, AListingGivenByItsShortNameIsNamedByItsLongOne) {
    write(root / "package listing.QOR", "one.dat\r\n");
    write(root / "package listing" / "one.dat", "1");
    wchar_t short_path[MAX_PATH];
    const DWORD length =
        GetShortPathNameW((root / "package listing.QOR").wstring().c_str(), short_path, MAX_PATH);
    ASSERT_GT(length, 0u);
    const std::string short_name = fs::path(short_path).filename().u8string();
    if (short_name == "package listing.QOR") GTEST_SKIP() << "this volume has no short names";
    const tool_run run = run_tool({short_name}, root);
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("package listing.VEK should be correct"), std::string::npos)
        << run.output;
    const std::vector<packed_member> expected = {{"one.dat", "1"}};
    EXPECT_EQ(unpack(read(root / "package listing.VEK")), expected);
    EXPECT_EQ(names_below(root),
              (std::set<std::string>{"package listing.QOR", "package listing/",
                                     "package listing/one.dat", "package listing.VEK"}));

    write(root / "mods of mine" / "game.QOR", "one.dat\r\n");
    write(root / "mods of mine" / "game" / "one.dat", "1");
    wchar_t short_folder[MAX_PATH];
    ASSERT_GT(GetShortPathNameW((root / "mods of mine").wstring().c_str(), short_folder, MAX_PATH),
              0u);
    const std::string folder_short = fs::path(short_folder).filename().u8string();
    const tool_run in_short = run_tool({folder_short + "\\game.QOR"}, root);
    EXPECT_EQ(in_short.status, 0) << in_short.output;
    EXPECT_NE(in_short.output.find("Working on mods of mine\\game\\one.dat... OK!"),
              std::string::npos)
        << in_short.output;
    EXPECT_NE(in_short.output.find("mods of mine\\game.VEK should be correct"), std::string::npos)
        << in_short.output;
}

// Output to a file or a pipe shows every letter of the run's paths: in UTF-8 where the ANSI
// code page lacks one of them, also for a listing of plain ASCII names.
TEST_F(Listings, RedirectedOutputShowsEveryLetterOfThePaths) {
    const std::string folder = "\xE6\x97\xA5\xE6\x9C\xAC mods";  // 日本 mods
    write(root / fs::u8path(folder) / "game.QOR", "one.dat\r\n");
    write(root / fs::u8path(folder) / "game" / "one.dat", "1");
    const tool_run run = run_tool({folder + "\\game.QOR"}, root);
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("\n- " + folder + "\\game.QOR opened with success.\n"),
              std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find("Working on " + folder + "\\game\\one.dat... OK!"), std::string::npos)
        << run.output;
}

// Notepad saves UTF-8, with the mark or (by default) without it. Marked, every name is UTF-8;
// unmarked, a name not found under its ANSI form is opened under its UTF-8 form. The archive
// stores the names as listed either way, and output to a file or a pipe is UTF-8, so that no
// letter is lost; a name found under no form is shown in the letters it was typed in.
TEST_F(Listings, ListingsSavedAsUtf8) {
    const std::string listed =
        "donn\xC3\xA9"
        "es\\niveau \xC3\xA9.dat";  // données\niveau é.dat
    write(root / "game" / fs::u8path("données") / fs::u8path("niveau é.dat"), "level");
    write(root / "game" / "plain.dat", "plain");
    write(root / "game" / "extra.dat", "not listed");
    struct Case {
        const char* what;
        std::string mark;
    };
    for (const Case& c : {Case{"with the mark", "\xEF\xBB\xBF"}, Case{"without the mark", ""}}) {
        SCOPED_TRACE(c.what);
        write(root / "game.QOR", c.mark + listed + "\r\nplain.dat\r\n");
        const tool_run run = run_tool({"game.QOR"}, root);
        EXPECT_EQ(run.status, 0) << run.output;
        const std::vector<packed_member> expected = {{listed, "level"}, {"plain.dat", "plain"}};
        EXPECT_EQ(unpack(read(root / "game.VEK")), expected);
        EXPECT_NE(run.output.find("Working on game\\" + listed + "... OK!"), std::string::npos)
            << run.output;
        // Only the file the listing leaves out is called left out, not one packed under the
        // UTF-8 form of its name.
        EXPECT_NE(run.output.find("\n- 1 file in \"game\" is not in the listing, so not in the "
                                  "archive: extra.dat.\n"),
                  std::string::npos)
            << run.output;
        // A name refused before anything is read is shown in the letters it was typed in.
        write(root / "game.QOR", c.mark + "Ni\xC3\xB1o\\CON\r\n");
        const tool_run refused = run_tool({"game.QOR"}, root);
        EXPECT_EQ(refused.status, 1);
        EXPECT_NE(refused.output.find("ERROR: \"Ni\xC3\xB1o\\CON\" (line 1 of \"game.QOR\") names "
                                      "the system's device CON"),
                  std::string::npos)
            << refused.output;

        const std::string missing[] = {"donn\xC3\xA9\xC3\xA9s.dat", "\xE6\x97\xA5\xE6\x9C\xAC.dat"};
        for (const std::string& name : missing) {
            write(root / "game.QOR", c.mark + name + "\r\n");
            const tool_run failed = run_tool({"game.QOR"}, root);
            EXPECT_EQ(failed.status, 1);
            EXPECT_NE(failed.output.find("ERROR: Unable to open \"game\\" + name +
                                         "\": " + no_such_file() + ".\n"),
                      std::string::npos)
                << failed.output;
        }
    }
    // Marked, a name that is no UTF-8 does not convert.
    write(root / "bad.QOR",
          "\xEF\xBB\xBF"
          "donn\xE9"
          "es.dat\r\n");
    write(root / "bad" / "x", "");
    const tool_run bad = run_tool({"bad.QOR"}, root);
    EXPECT_EQ(bad.status, 1);
    EXPECT_NE(bad.output.find("\": the name does not convert.\n"), std::string::npos) << bad.output;
}

// In the Japanese code page (932, Shift-JIS) the second byte of many letters is the byte of
// '\\': the name checks see the letters, not the bytes, so ソ.dat (83 5C 2E ...) and 表示.dat
// (95 5C 8E A6 ...) are names below the member folder, stored as listed; ソ.. is one name that
// ends in dots, not a folder ソ and "..", while ..\\secret is still refused. Run with a
// Japanese locale (the suite has an entry for it).
TEST_F(Listings, NamesInTheJapaneseCodePage) {
    if (GetACP() != 932) GTEST_SKIP() << "needs the Japanese ANSI code page, not " << GetACP();
    const std::string so = "\x83\x5C.dat", display = "\x95\x5C\x8E\xA6.dat";
    write(root / "game.QOR", so + "\r\n" + display + "\r\n");
    write(root / "game" / fs::u8path("ソ.dat"), "so");
    write(root / "game" / fs::u8path("表示.dat"), "display");
    const tool_run run = run_tool({"game.QOR"}, root);
    EXPECT_EQ(run.status, 0) << run.output;
    const std::vector<packed_member> expected = {{so, "so"}, {display, "display"}};
    EXPECT_EQ(unpack(read(root / "game.VEK")), expected);

    struct Case {
        std::string line, problem;
    };
    const Case refused[] = {{"..\x5Csecret", "points outside"},
                            {"\x83\x5C..", "ends in a space or a dot"}};
    for (const Case& c : refused) {
        write(root / "bad.QOR", c.line + "\r\n");
        const tool_run bad = run_tool({"bad.QOR"}, root);
        EXPECT_EQ(bad.status, 1);
        EXPECT_NE(bad.output.find(c.problem), std::string::npos) << bad.output;
    }
    // The system's reason, in Japanese, ends in its own stop; the line adds no second one.
    write(root / "gone.QOR", "gone.dat\r\n");
    fs::create_directories(root / "gone");
    const tool_run gone = run_tool({"gone.QOR"}, root);
    EXPECT_EQ(gone.status, 1);
    const std::string reason = gone.output.substr(gone.output.rfind("\": ") + 3);
    EXPECT_EQ(reason, vek::without_final_stops(reason) + ".\n") << gone.output;
}

// Output to a file or a pipe is in the ANSI code page until text holds a letter it lacks: a
// file the listing leaves out, found late by the walk, is named in its own letters (UTF-8 from
// there on) where everything before was ASCII. Where names in the code page's own letters went
// out already, the log stays in the code page, one encoding throughout.
TEST_F(Listings, ANameFoundLateKeepsItsLettersInALog) {
    if (GetACP() != 1252) GTEST_SKIP() << "needs the Western ANSI code page, not " << GetACP();
    const std::string late = "\xE6\x97\xA5\xE6\x9C\xAC.dat";  // 日本.dat, in UTF-8
    write(root / "game" / fs::u8path(late), "left out");
    write(root / "game" / "one.dat", "1");
    write(root / "game" / fs::u8path("caf\xC3\xA9.dat"), "2");  // café.dat
    struct Case {
        const char* what;
        std::string listing;  // in the ANSI code page
        std::string left_out_line;
    };
    const Case cases[] = {
        {"an ASCII listing", "one.dat\r\n",
         "- 2 files in \"game\" are not in the listing, so not in the archive: caf\xC3\xA9.dat, " +
             late + ".\n"},
        {"a listing in the code page's letters", "caf\xE9.dat\r\n",
         "- 2 files in \"game\" are not in the listing, so not in the archive: one.dat, ??.dat.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write(root / "game.QOR", c.listing);
        const tool_run run = run_tool({"game.QOR"}, root);
        EXPECT_EQ(run.status, 0) << run.output;
        EXPECT_NE(run.output.find(c.left_out_line), std::string::npos) << run.output;
    }
}

// The listing holds names in the ANSI code page (here 1252, Western): each is opened under the
// file name it stands for, stored exactly as listed, and shown as the console shows it.
TEST_F(Listings, NamesInTheAnsiCodePage) {
    if (GetACP() != 1252) GTEST_SKIP() << "needs the Western ANSI code page, not " << GetACP();
    const std::string listed =
        "donn\xE9"
        "es\\niveau \xE9.dat";
    write(root / "game.QOR", listed + "\r\n");
    write(root / "game" / fs::u8path("données") / fs::u8path("niveau é.dat"), "level");
    write(root / fs::u8path("données.QOR"), "one.dat\r\n");
    write(root / fs::u8path("données") / "one.dat", "1");

    const tool_run run = run_tool({"game.QOR"}, root);
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("Working on game\\" + listed + "... OK!"), std::string::npos)
        << "redirected output is in the ANSI code page: " << run.output;
    const std::vector<packed_member> expected = {{listed, "level"}};
    EXPECT_EQ(unpack(read(root / "game.VEK")), expected);

    const tool_run folder_run = run_tool({(root / fs::u8path("données.QOR")).u8string()}, root);
    EXPECT_EQ(folder_run.status, 0) << folder_run.output;
    EXPECT_NE(folder_run.output.find("donn\xE9"
                                     "es.VEK should be correct."),
              std::string::npos)
        << folder_run.output;
    EXPECT_EQ(unpack(read(root / fs::u8path("données.VEK"))).size(), 1u);
}

#endif

}  // namespace
