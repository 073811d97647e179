// The command line: the argument count, help and version, and the paths a listing may be given by.
#include "packer_test.h"

namespace {

// No listing gets the usage text; several get the count and the names first (a drop of
// several files on the .exe gives their full paths).
TEST_F(PackerTest, WrongArgumentCountPrintsUsageAndTouchesNothing) {
    write(root / "a.QOR", "x\r\n");
    write(root / "b.QOR", "x\r\n");
    const std::set<std::string> before = snapshot(root);
    const std::string usage_lines = usage_text.substr(banner.size());
    struct Case {
        std::vector<std::string> arguments;
        std::string output;
    };
    std::vector<std::string> many;
    for (int i = 1; i <= 12; ++i) many.push_back("p" + std::to_string(i) + ".QOR");
    const Case cases[] = {
        {{}, usage_text},
        {{"a.QOR", "b.QOR"},
         banner + "2 arguments given: a.QOR, b.QOR; give one listing.\n" + usage_lines},
        {many, banner +
                   "12 arguments given: p1.QOR, p2.QOR, p3.QOR, p4.QOR, p5.QOR, p6.QOR, p7.QOR, "
                   "p8.QOR, p9.QOR, p10.QOR and 2 more; give one listing.\n" +
                   usage_lines},
    };
    for (const Case& c : cases) {
        const tool_run run = run_tool(c.arguments, root);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.output, c.output);
        EXPECT_EQ(snapshot(root), before);
    }
}

// The arguments that ask about the tool: the usage text with status 0, or the version. They
// have no extension, so the tool could never pack a listing of that name; a file of that
// name changes nothing, and folders are left as they are.
TEST_F(PackerTest, AskingForHelpOrTheVersion) {
    const std::string& usage = usage_text;
    struct Case {
        const char* argument;
        std::string output;
    };
    const Case cases[] = {
        {"--help", usage}, {"-h", usage},
        {"/?", usage},     {"-?", usage},
        {"/h", usage},     {"/HELP", usage},
        {"-help", usage},  {"--version", std::string("VEK Packer ") + VEK_PACKER_VERSION + "\n"},
    };
    write(root / "--help", "one.dat\r\n");
    const std::set<std::string> before = snapshot(root);
    for (const Case& c : cases) {
        const tool_run run = run_tool({c.argument}, root);
        EXPECT_EQ(run.status, 0) << c.argument;
        EXPECT_EQ(run.output, c.output) << c.argument;
        EXPECT_EQ(snapshot(root), before);
    }
    const tool_run two = run_tool({"--help", "--version"}, root);
    EXPECT_EQ(two.status, 1);
    EXPECT_EQ(two.output, banner + "2 arguments given: --help, --version; give one listing.\n" +
                              usage.substr(banner.size()));
}

TEST_F(PackerTest, ArchiveAndMemberFolderAreNamedAfterTheListing) {
    struct Case {
        const char* run_in;
        std::string argument;
        const char* listing;
        const char* stem;
    };
    std::vector<Case> cases = {
        {"", "game.QOR", "game.QOR", "game"},
        {"", "data/game.QOR", "data/game.QOR", "data/game"},
        {"", "./game.QOR", "game.QOR", "game"},
        {"sub", "../game.QOR", "game.QOR", "game"},
        {"", "my.mods/game.QOR", "my.mods/game.QOR", "my.mods/game"},
        {"", "game.list", "game.list", "game"},
        {"", "game.a", "game.a", "game"},
        {"", "v1.2/pack.tar.QOR", "v1.2/pack.tar.QOR", "v1.2/pack.tar"},
        {"", native("data/game.QOR"), "data/game.QOR", "data/game"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.argument);
        fs::remove_all(root);
        write(root / c.listing, "m.bin\r\n");
        write(root / (std::string(c.stem) + "/m.bin"), "member of " + std::string(c.stem));
        fs::create_directories(root / c.run_in);

        const tool_run run = run_tool({c.argument}, root / c.run_in);

        EXPECT_EQ(run.status, 0) << run.output;
        const std::string argument_stem = c.argument.substr(0, c.argument.rfind('.'));
        EXPECT_NE(run.output.find("Working on " + argument_stem + native("/m.bin") + "... OK!"),
                  std::string::npos)
            << run.output;
        EXPECT_NE(run.output.find("okay, " + argument_stem + ".VEK should"), std::string::npos);
        const std::vector<packed_member> expected = {{"m.bin", "member of " + std::string(c.stem)}};
        EXPECT_EQ(unpack(read(root / (std::string(c.stem) + ".VEK"))), expected);
    }
}

// A listing that its own archive would replace is refused before it is taken as opened: the
// run never packs it.
TEST_F(PackerTest, AListingThatIsItsOwnArchiveIsNotTakenAsOpened) {
    write(root / "game.VEK", "one.dat\r\n");
    write(root / "game" / "one.dat", "1");
    const std::set<std::string> before = snapshot(root);
    const tool_run run = run_tool({"game.VEK"}, root);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.output,
              banner + "ERROR: The archive \"game.VEK\" would replace the listing itself.\n");
    EXPECT_EQ(snapshot(root), before);
}

TEST_F(PackerTest, AbsoluteListingPathAsFromADropOntoTheProgram) {
    write(root / "game.QOR", "m.bin\r\n");
    write(root / "game" / "m.bin", "abc");
    const tool_run run = run_tool({(root / "game.QOR").string()}, fs::temp_directory_path());
    EXPECT_EQ(run.status, 0) << run.output;
    const std::vector<packed_member> expected = {{"m.bin", "abc"}};
    EXPECT_EQ(unpack(read(root / "game.VEK")), expected);
}

}  // namespace
