// A listing for a folder that has none (--new-listing), and the rules of the names it holds.
#include "new_listing.h"

#include "packer_test.h"

namespace {

// The end-to-end tests of new listings.
class NewListing : public PackerTest {};

TEST(WhyNoListingNames, RefusesWhatALineOrTheArchiveCanNotHold) {
    struct Case {
        std::vector<std::string> parts;
        bool named;
    };
    const Case cases[] = {
        {{"one.dat"}, true},
        {{"sub", "two.dat"}, true},
        {{std::string(253, 'n')}, true},
        {{std::string(254, 'n')}, false},  // with CR LF past a line's 255 bytes
        {{"sub", std::string(249, 'n')}, true},
        {{"sub", std::string(250, 'n')}, false},
        {{"a\\b.dat"}, false},  // a '\' in a name would be read as a folder's end
        {{"line\nend.dat"}, false},
        {{"dot.dat."}, false},
        {{"sub.", "x.dat"}, false},
        {{"space "}, false},
        // Names Windows can't give back, on every system: an archive goes to Windows.
        {{"nul.txt"}, false},
        {{"sub", "CON"}, false},
        {{"C:x.dat"}, false},  // a drive-relative path
        {{"sub", "C:x.dat"}, true},
        {{"\x1A"}, false},  // a listing's last line would be taken for the end of DOS text
        {{"\xEF\xBB\xBFmarked.dat"}, false},  // a listing's first line would lose its mark
        {{"sub", "\xEF\xBB\xBFmarked.dat"}, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(vek::why_no_listing_names(c.parts).empty(), c.named) << c.parts.back();
    }
}

// The modder's round trip for a folder without a listing: the new listing names every regular
// file below the folder in name order, with '\' and CR LF, and packs; links are not followed,
// and are told.
TEST_F(NewListing, NamesEveryFileBelowTheFolderAndPacks) {
    write(root / "pack" / "b.dat", "b");
    write(root / "pack" / "a.dat", "a");
    write(root / "pack" / "sub" / "z.dat", "z");
    write(root / "pack" / "sub" / "deeper" / "y.dat", "y");
    write(root / "pack" / "a" / "x.dat", "x");
    fs::create_directories(root / "pack" / "empty");
    std::string told = "\n\n- \"pack.QOR\" is written: it names the 5 files in \"pack\".\n";
#ifndef _WIN32  // Wine makes no links of Windows' own
    ASSERT_TRUE(make_symlink(root, "pack/lnk.dat", "a.dat", false));
    ASSERT_TRUE(make_symlink(root, "pack/to_sub", "sub", false));
    told =
        "\n- 2 links in \"pack\" are not followed, so not in the listing: lnk.dat, to_sub." + told;
#endif
    const tool_run run = run_tool({"--new-listing", "pack"}, root);
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(read(root / "pack.QOR"),
              "a\\x.dat\r\na.dat\r\nb.dat\r\nsub\\deeper\\y.dat\r\nsub\\z.dat\r\n");
    EXPECT_EQ(run.output, banner + told);
    EXPECT_TRUE(temporaries(root).empty());

    const tool_run packed = run_tool({"pack.QOR"}, root);
    EXPECT_EQ(packed.status, 0) << packed.output;
    const std::vector<packed_member> expected = {{"a\\x.dat", "x"},
                                                 {"a.dat", "a"},
                                                 {"b.dat", "b"},
                                                 {"sub\\deeper\\y.dat", "y"},
                                                 {"sub\\z.dat", "z"}};
    EXPECT_EQ(unpack(read(root / "pack.VEK")), expected);
}

// A listing that is there already is never replaced, whatever it is; the folder given by a
// path with a separator at its end, or deeper in, is found as any other.
TEST_F(NewListing, AnExistingListingIsNeverReplaced) {
    write(root / "mods" / "pack" / "a.dat", "a");
    write(root / "mods" / "pack.QOR", "mine\r\n");
    const std::string refused = banner + "ERROR: \"" + native("mods/pack.QOR") +
                                "\" is there already, and is never replaced; rename or remove "
                                "it to write a new listing.\n";
    const std::set<std::string> before = snapshot(root);
    for (const std::string given : {"mods/pack", "mods/pack/"}) {
        const tool_run run = run_tool({"--new-listing", native(given)}, root);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.output, refused);
        EXPECT_EQ(snapshot(root), before);
    }
    // A link at the listing's name is there too, whether or not it leads anywhere: nothing is
    // written through it.
    fs::remove(root / "mods" / "pack.QOR");
#ifdef _WIN32
    const bool dangling_links_show = !under_wine();  // Wine shows no link that leads nowhere
#else
    const bool dangling_links_show = true;
#endif
    if (dangling_links_show && make_symlink(root, "mods/pack.QOR", "elsewhere.QOR", false)) {
        const tool_run run = run_tool({"--new-listing", native("mods/pack")}, root);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.output, refused);
        EXPECT_FALSE(fs::exists(root / "mods" / "elsewhere.QOR"));
        fs::remove(root / "mods" / "pack.QOR");
    }
    EXPECT_EQ(run_tool({"--new-listing", native("mods/pack/")}, root).status, 0);
    EXPECT_EQ(read(root / "mods" / "pack.QOR"), "a.dat\r\n");
}

// Names a listing can't hold are all told in one run, and nothing is written; so is a folder
// that is not there.
TEST_F(NewListing, NamesNoListingCanHoldAreToldAndNothingIsWritten) {
    write(root / "pack" / "good.dat", "g");
    write(root / "pack" / std::string(254, 'n'), "n");
    write(root / "pack" / "sub" / std::string(250, 'n'), "n");
    std::string error = "ERROR: \"" + native("pack/" + std::string(254, 'n')) +
                        "\" is longer than 253 bytes, the most a listing line holds with its CR "
                        "LF; rename it. Nothing was written.\n  \"" +
                        native("pack/sub/" + std::string(250, 'n')) +
                        "\" is longer than 253 bytes, the most a listing line holds with its CR "
                        "LF; rename it.\n";
#ifndef _WIN32  // Windows makes no such names; an archive of them could not be unpacked there
    for (const char* name :
         {"dot.dat.", "C:x.dat", "CON", "sub/aux.txt", "\x1A", "\xEF\xBB\xBFmarked.dat"})
        write(root / "pack" / name, "d");
    error =
        "ERROR: \"pack/\\x1A\" is a Ctrl-Z, which a listing's last line reads as the end of DOS "
        "text; rename it. Nothing was written.\n"
        "  \"pack/C:x.dat\" starts with a drive, which a listing reads as a path outside the "
        "folder; rename it.\n"
        "  \"pack/CON\" names the system's device CON, not a file; rename it.\n"
        "  \"pack/dot.dat.\" has a part that ends in a space or a dot, which Windows "
        "drops when it opens a file; rename it.\n  \"pack/" +
        std::string(254, 'n') +
        "\" is longer than 253 bytes, the most a listing line holds with its CR LF; rename "
        "it.\n  \"pack/sub/aux.txt\" names the system's device AUX, not a file; rename it.\n"
        "  \"pack/sub/" +
        std::string(250, 'n') +
        "\" is longer than 253 bytes, the most a listing line holds with its CR LF; rename "
        "it.\n  \"pack/\xEF\xBB\xBFmarked.dat\" starts with the UTF-8 mark, which a listing's "
        "first line reads as its text form; rename it.\n";
#endif
    const std::set<std::string> before = snapshot(root);
    const tool_run run = run_tool({"--new-listing", "pack"}, root);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.output, banner + error);
    EXPECT_EQ(snapshot(root), before);
    const tool_run missing = run_tool({"--new-listing", "gone"}, root);
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.output,
              banner + "ERROR: Unable to open the folder \"gone\": " + no_such_file() + ".\n");
    EXPECT_EQ(snapshot(root), before);
}

}  // namespace
