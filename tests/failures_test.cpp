// Runs that fail: each leaves everything as it was and tells every problem it met.
#include "archive_layout.h"
#include "packer_test.h"

namespace {

// The end-to-end tests of failed runs.
class Failures : public PackerTest {};

// Each failure prints one "ERROR: " line, ends with status 1 and leaves the folder exactly as
// it was: no archive if there was none, a previous archive byte for byte, no temporary file.
TEST_F(Failures, FailuresLeaveEverythingAsItWas) {
    struct Case {
        const char* what;
        std::vector<std::string> arguments;
        // "name/" makes a folder, "name|" a FIFO
        std::vector<std::pair<std::string, std::string>> files;
        std::string error;
        bool before_any_member = true;  // no member is opened before the error
        run_options options{};
    };
#ifdef _WIN32
    const std::string drive = root.string().substr(0, 2);  // "Z:" under Wine
#endif
    const std::string not_found = ": " + no_such_file() + ".";
    std::vector<Case> cases = {
        {"missing listing", {"missing.QOR"}, {}, "Unable to open \"missing.QOR\"" + not_found},
        {"listing is a folder",
         {"folder.QOR"},
         {{"folder.QOR/", ""}},
         "\"folder.QOR\" is a folder; give a QOR listing."},
        {"the member folder instead of its listing",
         {"game"},
         {{"game.QOR", "one.dat\r\n"}},
         "\"game\" is a folder; give its listing, such as \"game.QOR\"."},
        {"listing without extension",
         {"pack"},
         {{"pack", "one.dat\r\n"}},
         "\"pack\" has no extension, so no archive name can be made from it."},
        {"listing with only a leading dot",
         {".QOR"},
         {{".QOR", "one.dat\r\n"}},
         "\".QOR\" has no name before its extension, so no archive name can be made from it; "
         "name the listing, such as \"pack.QOR\"."},
        // No listing is suggested that the tool would not take.
        {"the current folder given", {"."}, {}, "\".\" is a folder; give a QOR listing."},
        {"the folder above given",
         {native("sub/..")},
         {{"sub/", ""}},
         "\"" + native("sub/..") + "\" is a folder; give a QOR listing."},
        {"listing is the archive",
         {"game.VEK"},
         {{"game.VEK", "one.dat\r\n"}},
         "The archive \"game.VEK\" would replace the listing itself."},
        {"missing member",
         {"game.QOR"},
         {{"game.QOR", "one.dat\r\nnope.dat\r\n"}},
         "Unable to open \"" + native("game/nope.dat") + "\"" + not_found,
         false},
        {"blank line",
         {"game.QOR"},
         {{"game.QOR", "one.dat\r\n\r\n"}},
         "Line 2 of \"game.QOR\" is blank; a member needs a name."},
        {"member is a folder",
         {"game.QOR"},
         {{"game.QOR", "sub\r\n"}, {"game/sub/", ""}},
         "Unable to open \"" + native("game/sub") + "\": it is a folder.",
         false},
        {"parent folder",
         {"game.QOR"},
         {{"game.QOR", "one.dat\r\n../secret\r\n"}, {"secret", "s"}},
         "\"../secret\" (line 2 of \"game.QOR\") points outside \"game\"; refused."},
        {"parent behind a backslash",
         {"game.QOR"},
         {{"game.QOR", "sub\\..\\..\\secret\r\n"}, {"secret", "s"}},
         "\"sub\\..\\..\\secret\" (line 1 of \"game.QOR\") points outside \"game\"; refused."},
        {"absolute name",
         {"game.QOR"},
         {{"game.QOR", "/etc/hostname\r\n"}},
         "\"/etc/hostname\" (line 1 of \"game.QOR\") points outside \"game\"; refused."},
        {"drive name",
         {"game.QOR"},
         {{"game.QOR", "C:x\r\n"}},
         "\"C:x\" (line 1 of \"game.QOR\") points outside \"game\"; refused."},
        {"trailing space",
         {"game.QOR"},
         {{"game.QOR", "one.dat\r\na.txt \r\n"}},
         "\"a.txt \" (line 2 of \"game.QOR\") has a part that ends in a space or a dot, which "
         "Windows drops when it opens a file; refused."},
        {"trailing dots in a sub-folder",
         {"game.QOR"},
         {{"game.QOR", "sub..\\one.dat\r\n"}},
         "\"sub..\\one.dat\" (line 1 of \"game.QOR\") has a part that ends in a space or a dot, "
         "which Windows drops when it opens a file; refused."},
        {"over-long line",
         {"game.QOR"},
         {{"game.QOR", "one.dat\r\n" + std::string(300, 'x') + "\r\n"}},
         "Line 2 of \"game.QOR\" is longer than 255 bytes."},
        {"listing that leaves \".\" for the member folder",
         {"..QOR"},
         {{"..QOR", "one.dat\r\n"}},
         "\"..QOR\" would name its member folder \".\", which is no folder of its own; rename "
         "the listing."},
        {"UTF-16 listing",
         {"game.QOR"},
         {{"game.QOR", std::string("\xFF\xFEo\0n\0e\0", 8)}},
         "\"game.QOR\" is UTF-16 text; a listing must be 8-bit text."},
        {"old Mac line ends",
         {"game.QOR"},
         {{"game.QOR", "one.dat\r" + std::string(300, 'x') + "\r"}},
         "\"game.QOR\" ends its lines in CR alone (old Mac text); save it with CR LF or LF line "
         "ends."},
        {"UTF-16 listing without its mark",
         {"game.QOR"},
         {{"game.QOR", std::string("o\0n\0e\0.\0d\0a\0t\0\r\0\n\0", 18)}},
         "\"game.QOR\" is UTF-16 text; a listing must be 8-bit text."},
        {"UTF-16 listing, big-endian",
         {"game.QOR"},
         {{"game.QOR", std::string("\xFE\xFF\0o", 4)}},
         "\"game.QOR\" is UTF-16 text; a listing must be 8-bit text."},
        {"UTF-16 listing of Chinese names without its mark",
         {"game.QOR"},
         {{"game.QOR", std::string("\xE5\x65\x2C\x67\r\0\n\0", 8)}},
         "\"game.QOR\" is UTF-16 text; a listing must be 8-bit text."},
        {"UTF-32 listing",
         {"game.QOR"},
         {{"game.QOR", std::string("\xFF\xFE\0\0o\0\0\0\r\0\0\0\n\0\0\0", 16)}},
         "\"game.QOR\" is UTF-32 text; a listing must be 8-bit text."},
        {"a final Ctrl-Z",
         {"game.QOR"},
         {{"game.QOR", "one.dat\r\n\x1A"}},
         "Line 2 of \"game.QOR\" is a Ctrl-Z, the end mark of old DOS text, not a member's name; "
         "remove it."},
#ifdef _WIN32  // elsewhere a CR is a byte of a file's name like any other
        {"CR LF line ends, then CR alone",
         {"game.QOR"},
         {{"game.QOR", "one.dat\r\ntwo.dat\rthree.dat\r\n"}},
         "Line 2 of \"game.QOR\" holds a CR inside it, as where some lines end in CR alone; save "
         "the listing with CR LF or LF line ends."},
#endif
        // On Linux too: the archive goes to Windows, where no such member could be unpacked.
        {"device name",
         {"game.QOR"},
         {{"game.QOR", "one.dat\r\nCON\r\n"}},
         "\"CON\" (line 2 of \"game.QOR\") names the system's device CON, not a file; refused."},
        {"device name with an extension, below a folder",
         {"game.QOR"},
         {{"game.QOR", "sub\\nul.txt\r\n"}},
         "\"sub\\nul.txt\" (line 1 of \"game.QOR\") names the system's device NUL, not a file; "
         "refused."},
        {"archive path is a folder",
         {"game.QOR"},
         {{"game.QOR", "one.dat\r\n"}, {"game.VEK/", ""}},
         "Unable to open \"game.VEK\": " + is_a_folder + "."},
#ifdef _WIN32
        {"listing is the archive but for case",
         {"GAME.vek"},
         {{"GAME.vek", "one.dat\r\n"}},
         "The archive \"GAME.VEK\" would replace the listing itself."},
        {"drive but no file name before the extension",
         {drive + ".QOR"},
         {{".QOR", "one.dat\r\n"}},
         "\"" + drive +
             ".QOR\" has no name before its extension, so no archive name can be made from it; "
             "name the listing, such as \"pack.QOR\"."},
#else
        {"a folder whose name ends in a dot given",
         {"..."},
         {{".../", ""}},
         "\"...\" is a folder; give a QOR listing."},
        // Opened ahead of its turn, a FIFO must neither hold the run up nor be read.
        {"member is a FIFO",
         {"game.QOR"},
         {{"game.QOR", "one.dat\r\nfifo\r\n"}, {"game/fifo|", ""}},
         "Unable to open \"game/fifo\": it is not a regular file.",
         false},
        {"listing named ...",
         {"..."},
         {{"...", "one.dat\r\n"}},
         "\"...\" would name its member folder \"..\", which is no folder of its own; rename "
         "the listing."},
        {"listing named sub/...",
         {"sub/..."},
         {{"sub/...", "one.dat\r\n"}},
         "\"sub/...\" would name its member folder \"sub/..\", which is no folder of its own; "
         "rename the listing."},
        {"listing is a FIFO",
         {"game.QOR"},
         {{"game.QOR|", ""}},
         "Unable to open \"game.QOR\": it is not a regular file."},
#ifndef VEK_TESTS_SANITIZED  // a sanitizer's shadow memory won't fit an address space limit
        // 10 million names don't fit in 256 MiB.
        {"memory runs out while the listing is indexed",
         {"game.QOR"},
         {{"game.QOR", repeated("a\r\n", 10000000)}},
         "Not enough memory to pack \"game.QOR\".",
         true,
         {0, 256 << 20, false}},
        // Every line takes at least 20 bytes of the tables: 108 million lines can't fit, and
        // are refused before 108 million names (3.4 GB of them) would be taken.
        {"more lines than the tables can hold",
         {"game.QOR"},
         {{"game.QOR", std::string(108000000, '\n')}},
         "\"game.QOR\" names too many members for a VEK archive.",
         true,
         {0, 512 << 20, false}},
#endif
        // A real file size limit, with SIGXFSZ at its default action as a shell leaves it:
        // told before any member is read, with what the archive would be.
        {"a file size limit the archive would pass",
         {"game.QOR"},
         {{"game.QOR", "one.dat\r\nbig.dat\r\n"}, {"game/big.dat", std::string(20000, 'b')}},
         "\"game.VEK\" would be 20,104 bytes, more than the 8,192 bytes a file this run writes "
         "may have (ulimit -f).",
         true,
         {8192, 0, false}},
        // The archive would be 64 bytes: the member ends at 60, the padding goes past it.
        {"a file size limit the final padding would pass",
         {"game.QOR"},
         {{"game.QOR", "one.dat\r\n"}},
         "\"game.VEK\" would be 64 bytes, more than the 60 bytes a file this run writes may "
         "have (ulimit -f).",
         true,
         {60, 0, false}},
#endif
    };
    for (const Case& c : cases) {
        for (const bool with_previous_archive : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (with_previous_archive ? ", previous archive" : ""));
            fs::remove_all(root);
            fs::create_directories(root);
            write(root / "game" / "one.dat", "first member");
            for (const auto& [name, bytes] : c.files) {
                if (name.back() == '/') fs::create_directories(root / name);
#ifndef _WIN32
                else if (name.back() == '|')
                    mkfifo((root / name.substr(0, name.size() - 1)).c_str(), 0600);
#endif
                else
                    write(root / name, bytes);
            }
            if (with_previous_archive && !fs::exists(root / "game.VEK")) {
                write(root / "game.VEK", "an older archive");
            }
            const std::set<std::string> before = snapshot(root);

            const tool_run run = run_tool(c.arguments, root, c.options);

            EXPECT_EQ(run.status, 1);
            const std::string line = "ERROR: " + c.error + "\n";
            // The error line is the last, but for the line of files left out, where the
            // listing does not name the one file every case has.
            const auto ends_with_error = [&line](const std::string& output) {
                for (const std::string& end :
                     {line, line + "  1 file in \"game\" is not in the listing: one.dat.\n"}) {
                    if (output.size() >= end.size() &&
                        output.compare(output.size() - end.size(), end.size(), end) == 0)
                        return true;
                }
                return false;
            };
            EXPECT_TRUE(ends_with_error(run.output)) << run.output;
            EXPECT_EQ(run.output.find("ERROR: "), run.output.rfind("ERROR: ")) << run.output;
            // The error starts its own line, or follows the "Working on" of its member.
            const std::string before_error = run.output.substr(0, run.output.find("ERROR: "));
            EXPECT_TRUE(before_error.back() == '\n' ||
                        before_error.compare(before_error.size() - 4, 4, "... ") == 0)
                << run.output;
            if (c.before_any_member) {
                EXPECT_EQ(run.output.find("Working on"), std::string::npos) << run.output;
            }
            EXPECT_EQ(snapshot(root), before);

            // A check of the listing meets the same problem, and changes nothing either.
            std::vector<std::string> checking = c.arguments;
            checking.insert(checking.begin(), "--check");
            const tool_run checked = run_tool(checking, root, c.options);
            EXPECT_EQ(checked.status, 1);
            EXPECT_TRUE(ends_with_error(checked.output)) << checked.output;
            EXPECT_EQ(checked.output.find("ERROR: "), checked.output.rfind("ERROR: "))
                << checked.output;
            EXPECT_EQ(snapshot(root), before);
        }
    }
}

// One run tells every problem: every listing line that can't name a member, before anything
// is touched, and every member that can't be packed, once the first one stops the copying;
// the first is the "ERROR: " line, each further one a line of its own, 20 at the most.
TEST_F(Failures, OneRunTellsEveryProblem) {
    std::string listing = "one.dat\r\n\r\n" + std::string(300, 'x') + "\r\n../up\r\n";
    for (int i = 0; i < 25; ++i) listing += "\r\n";
    write(root / "game.QOR", listing);
    write(root / "game" / "one.dat", "1");
    std::set<std::string> before = snapshot(root);

    tool_run run = run_tool({"game.QOR"}, root);

    EXPECT_EQ(run.status, 1);
    std::string expected =
        "ERROR: Line 2 of \"game.QOR\" is blank; a member needs a name.\n"
        "  Line 3 of \"game.QOR\" is longer than 255 bytes.\n"
        "  \"../up\" (line 4 of \"game.QOR\") points outside \"game\"; refused.\n";
    for (int line = 5; line <= 22; ++line) {
        expected += "  Line " + std::to_string(line) +
                    " of \"game.QOR\" is blank; a member needs a name.\n";
    }
    expected += "  ... and 7 more\n";
    EXPECT_EQ(run.output, banner + "\n- game.QOR opened with success.\n" + expected);
    EXPECT_EQ(snapshot(root), before);

    write(root / "game.QOR", "one.dat\r\nmissing1\r\ntwo.dat\r\nmissing2\r\nsub\r\nthree.dat\r\n");
    write(root / "game" / "two.dat", "2");
    write(root / "game" / "three.dat", "3");
    fs::create_directories(root / "game" / "sub");
    write(root / "game.VEK", "an older archive");
    before = snapshot(root);

    run = run_tool({"game.QOR"}, root);

    EXPECT_EQ(run.status, 1);
    const std::string missing = ": " + no_such_file() + ".\n";
    EXPECT_EQ(run.output.substr(run.output.find("Working on")),
              "Working on " + native("game/one.dat") + "... OK!\n" + "Working on " +
                  native("game/missing1") + "... ERROR: Unable to open \"" +
                  native("game/missing1") + "\"" + missing + "  Unable to open \"" +
                  native("game/missing2") + "\"" + missing + "  Unable to open \"" +
                  native("game/sub") + "\": it is a folder.\n");
    EXPECT_EQ(snapshot(root), before);
}

// A listing with problems of its own still has the members of its other lines looked at, so
// that one round of fixes is enough: every problem, of lines and members alike, in listing
// order, and nothing touched.
TEST_F(Failures, ProblemsOfLinesAndMembersInOneRun) {
    write(root / "game.QOR", "one.dat\r\nmissing.dat\r\n\r\n../up\r\nsub\r\ntwo.dat\r\n" +
                                 std::string(300, 'x') + "\r\nlast.dat\r\n");
    write(root / "game" / "one.dat", "1");
    write(root / "game" / "two.dat", "2");
    fs::create_directories(root / "game" / "sub");
    write(root / "game.VEK", "an older archive");
    const std::set<std::string> before = snapshot(root);

    const tool_run run = run_tool({"game.QOR"}, root);

    EXPECT_EQ(run.status, 1);
    const std::string missing = ": " + no_such_file() + ".\n";
    EXPECT_EQ(run.output,
              banner + "\n- game.QOR opened with success.\n" + "ERROR: Unable to open \"" +
                  native("game/missing.dat") + "\"" + missing +
                  "  Line 3 of \"game.QOR\" is blank; a member needs a name.\n" +
                  "  \"../up\" (line 4 of \"game.QOR\") points outside \"game\"; refused.\n" +
                  "  Unable to open \"" + native("game/sub") + "\": it is a folder.\n" +
                  "  Line 7 of \"game.QOR\" is longer than 255 bytes.\n" + "  Unable to open \"" +
                  native("game/last.dat") + "\"" + missing);
    EXPECT_EQ(snapshot(root), before);

    // An archive that can't take its place stops a run before any member is read; the
    // members' problems are told with it, and those of the lines, whether or not there are any.
    fs::remove(root / "game.VEK");
    fs::create_directories(root / "game.VEK");
    const std::string archive_refused = "Unable to open \"game.VEK\": " + is_a_folder + ".\n";
    const std::set<std::string> with_folder = snapshot(root);
    const tool_run refused = run_tool({"game.QOR"}, root);
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.output, run.output + "  " + archive_refused);
    EXPECT_EQ(snapshot(root), with_folder);
    write(root / "game.QOR", "one.dat\r\nmissing.dat\r\n");
    const std::set<std::string> members_listed = snapshot(root);
    const tool_run members_only = run_tool({"game.QOR"}, root);
    EXPECT_EQ(members_only.status, 1);
    // The line of files the listing leaves out comes after every problem.
    EXPECT_EQ(members_only.output, banner + "\n- game.QOR opened with success.\n" +
                                       "ERROR: Unable to open \"" + native("game/missing.dat") +
                                       "\"" + missing + "  " + archive_refused +
                                       "  1 file in \"game\" is not in the listing: two.dat.\n");
    EXPECT_EQ(snapshot(root), members_listed);
}

// A missing member folder is one line, not one a member; so is a missing sub-folder that
// several members are listed in, in the place of its first member. One member below a
// missing folder keeps its own line.
TEST_F(Failures, AMissingFolderIsOneLine) {
    std::string many;
    for (int i = 1; i <= 25; ++i) many += "sub\\" + std::to_string(i) + ".dat\r\n";
    const std::string missing = ": " + no_such_file();
    // Windows tells a file below a missing folder by another error than a missing file.
#ifdef _WIN32
    SetLastError(ERROR_PATH_NOT_FOUND);
    const std::string no_folder = ": " + vek::last_error_text();
#else
    const std::string no_folder = missing;
#endif
    struct Case {
        const char* what;
        std::string listing;
        bool member_folder;
        std::string error;
    };
    const Case cases[] = {
        {"no member folder", "one.dat\r\n" + many, false,
         "ERROR: Unable to open the member folder \"game\"" + missing + ".\n"},
        {"no member folder, and a blank line", "\r\n" + many, false,
         "ERROR: Line 1 of \"game.QOR\" is blank; a member needs a name.\n"
         "  Unable to open the member folder \"game\"" +
             missing + ".\n"},
        {"a sub-folder missing, however it is spelled",
         "one.dat\r\nd2/a.dat\r\n./d2/c.dat\r\nd2//d.dat\r\n.\\d2\\e.dat\r\n", true,
         "- 2 names in \"game.QOR\" start with \"./\" (the first on line 3); the archive keeps "
         "them so, as listed.\n\nWorking on " +
             native("game/one.dat") + "... OK!\nWorking on " + native("game/") + "d2/a.dat" +
             "... ERROR: Unable to open the folder \"" + native("game/d2") + "\"" + no_folder +
             "; 4 listed members are in it.\n"},
        {"no sub-folder", "one.dat\r\n" + many + "gone.dat\r\nother\\x.dat\r\n", true,
         "Working on " + native("game/one.dat") + "... OK!\nWorking on " +
             native("game/sub/1.dat") + "... ERROR: Unable to open the folder \"" +
             native("game/sub") + "\"" + no_folder +
             "; 25 listed members are in it.\n  Unable to open \"" + native("game/gone.dat") +
             "\"" + missing + ".\n  Unable to open \"" + native("game/other/x.dat") + "\"" +
             no_folder + ".\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(root);
        write(root / "game.QOR", c.listing);
        if (c.member_folder) write(root / "game" / "one.dat", "1");
        const std::set<std::string> before = snapshot(root);
        const tool_run run = run_tool({"game.QOR"}, root);
        EXPECT_EQ(run.status, 1);
        const std::string opened = banner + "\n- game.QOR opened with success.\n";
        EXPECT_EQ(run.output, c.member_folder ? opened + "\n" + c.error : opened + c.error);
        EXPECT_EQ(snapshot(root), before);
    }
}

// A failed run names what the listing leaves out as well: a member not found that is a typing
// slip from a file the listing leaves out is told with that file, and the other files left out
// follow the error lines, so that one round of fixes is enough. A check says the same.
TEST_F(Failures, AFailedRunPointsToTheFileATypoMissed) {
    write(root / "game.QOR", "one.dat\r\nsub\\tow.dat\r\ntextre.dat\r\nmissing.dat\r\n");
    for (const char* file : {"one.dat", "sub/two.dat", "texture.dat", "extra.dat"})
        write(root / "game" / file, file);
    const std::string missing = ": " + no_such_file();
    const std::string told = "ERROR: Unable to open \"" + native("game/sub/tow.dat") + "\"" +
                             missing + "; perhaps it is \"" + native("game/sub/two.dat") +
                             "\", which is there but not in the listing.\n"
                             "  Unable to open \"" +
                             native("game/textre.dat") + "\"" + missing + "; perhaps it is \"" +
                             native("game/texture.dat") +
                             "\", which is there but not in the listing.\n"
                             "  Unable to open \"" +
                             native("game/missing.dat") + "\"" + missing + ".\n" +
                             "  1 other file in \"game\" is not in the listing: extra.dat.\n";
    for (const char* option : {"-q", "--check"}) {
        SCOPED_TRACE(option);
        const tool_run run = run_tool({option, "game.QOR"}, root);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.output.substr(std::min(run.output.find("ERROR: "), run.output.size())), told);
    }
    EXPECT_FALSE(fs::exists(root / "game.VEK"));
}

#ifndef _WIN32
// A listing made on Windows may name a file in other letter case than it has here: the error
// says which file is there, whichever part of the path differs.
TEST_F(Failures, AMemberInOtherLetterCaseIsPointedOut) {
    write(root / "game.QOR", "Bonus2\\eu.po\r\nbonus2\\README.TXT\r\n");
    write(root / "game" / "bonus2" / "eu.po", "po");
    write(root / "game" / "bonus2" / "readme.txt", "r");
    const tool_run run = run_tool({"game.QOR"}, root);
    EXPECT_EQ(run.status, 1);
    const std::string missing = ": " + no_such_file();
    EXPECT_EQ(run.output.substr(run.output.find("ERROR: ")),
              "ERROR: Unable to open \"game/Bonus2/eu.po\"" + missing +
                  "; \"game/bonus2/eu.po\" is there, in other letter case.\n"
                  "  Unable to open \"game/bonus2/README.TXT\"" +
                  missing + "; \"game/bonus2/readme.txt\" is there, in other letter case.\n");

    // Many members below a folder in other letter case: one line for the folder.
    std::string listing;
    for (int i = 0; i < 30; ++i) {
        listing += "Data\\Units\\u" + std::to_string(i) + ".dat\r\n";
        write(root / "case" / "data" / "units" / ("u" + std::to_string(i) + ".dat"), "u");
    }
    write(root / "case.QOR", listing);
    const tool_run folder = run_tool({"case.QOR"}, root);
    EXPECT_EQ(folder.status, 1);
    EXPECT_EQ(folder.output.substr(folder.output.find("ERROR: ")),
              "ERROR: Unable to open the folder \"case/Data\"" + missing +
                  "; \"case/data\" is there, in other letter case; 30 listed members are in "
                  "it.\n");
}
#endif

// With standard output silenced (> /dev/null, as scripts quiet the member lines), the error
// line and the lines after it still show, on standard error; a run that packs says nothing
// there. Where both go to one place the error shows once (FailuresLeaveEverythingAsItWas).
TEST_F(Failures, ErrorsShowWithOutputSilenced) {
    write(root / "game" / "one.dat", "1");
    run_options silenced;
#ifdef _WIN32
    silenced.output_to = "NUL";
#else
    silenced.output_to = "/dev/null";
#endif
    write(root / "game.QOR", "one.dat\r\n");
    const tool_run packed = run_tool({"game.QOR"}, root, silenced);
    EXPECT_EQ(packed.status, 0);
    EXPECT_EQ(packed.output, "");

    write(root / "game.QOR", "one.dat\r\nmissing1\r\nmissing2\r\n");
    const tool_run failed = run_tool({"game.QOR"}, root, silenced);
    EXPECT_EQ(failed.status, 1);
    const std::string missing = ": " + no_such_file() + ".\n";
    EXPECT_EQ(failed.output, "ERROR: Unable to open \"" + native("game/missing1") + "\"" + missing +
                                 "  Unable to open \"" + native("game/missing2") + "\"" + missing);
}

// Members that add up past the format's limit are told once, with what they would make and
// that the listing must be split, not each one after the limit; other problems still show.
TEST_F(Failures, MembersPastTheLimitAreToldOnceWithTheirTotal) {
    constexpr std::int64_t gib = std::int64_t{1} << 30;
    if (fs::space(root).available < static_cast<std::uintmax_t>(2 * gib)) {
        GTEST_SKIP() << "not enough free disk space to write 1 GiB";
    }
    const char* const names[] = {"a.bin", "b.bin", "c.bin"};
    std::string listing;
    for (const char* name : names) {
        write(root / "game" / name, "");
        fs::resize_file(root / "game" / name, static_cast<std::uintmax_t>(gib));
        listing += std::string(name) + "\r\n";
    }
    // A member too large on its own counts in what all of them would make, too (sparse).
    write(root / "game" / "huge.bin", "");
    fs::resize_file(root / "game" / "huge.bin", static_cast<std::uintmax_t>(5 * gib / 2));
    write(root / "game.QOR", listing + "missing\r\nhuge.bin\r\n");
    const std::set<std::string> before = snapshot(root);

    const tool_run run = run_tool({"game.QOR"}, root);

    EXPECT_EQ(run.status, 1);
    // The tables end at 144: three records of 20 bytes and two of 24 after the header, and
    // five offsets; each member starts on the next 8-byte boundary.
    std::int64_t end = 144;
    for (int i = 0; i < 3; ++i) end = vek::member_start_after(end) + gib;
    end = vek::member_start_after(vek::member_start_after(end) + 5 * gib / 2);
    const std::int64_t limit = 2147483647;
    EXPECT_EQ(run.output.substr(run.output.find("Working on " + native("game/b.bin"))),
              "Working on " + native("game/b.bin") + "... ERROR: \"" + native("game/b.bin") +
                  "\" would make the archive 2 GiB or more, more than a VEK archive holds.\n"
                  "  All the members listed would make an archive of " +
                  std::to_string(end) + " bytes, " + std::to_string(end - limit) +
                  " more than the " + std::to_string(limit) +
                  " a VEK archive holds; split the listing into parts that each stay below "
                  "that.\n  Unable to open \"" +
                  native("game/missing") + "\": " + no_such_file() + ".\n  \"" +
                  native("game/huge.bin") + "\" is 2 GiB or more, too large for a VEK archive.\n");
    EXPECT_EQ(snapshot(root), before);
}

// Sizes are checked before a member is read, so sparse files stand in for huge members.
TEST_F(Failures, HugeMembersAreRefusedBeforeReading) {
    constexpr std::uintmax_t gib = 1u << 30;
    const char* const too_large[] = {"\"", "\" is 2 GiB or more, too large for a VEK archive.\n"};
    const char* const past_the_limit[] = {
        "\"", "\" would make the archive 2 GiB or more, more than a VEK archive holds.\n"};
    struct Case {
        const char* what;
        std::vector<std::pair<const char*, std::uintmax_t>> members;
        const char* refused;
        const char* const* error;  // the error line's text before and after the member path
    };
    std::vector<Case> cases = {
        {"a 2 GiB member", {{"huge.bin", 2 * gib}}, "huge.bin", too_large},
        {"a member one byte short of 2 GiB",
         {{"huge.bin", 2 * gib - 1}},
         "huge.bin",
         past_the_limit},
        {"two members of 1 GiB", {{"a.bin", gib}, {"b.bin", gib}}, "b.bin", past_the_limit},
        // Starts at 48 and ends 8 bytes before 2 GiB, so the padding ends the archive at
        // exactly 2 GiB: one byte more than a 32-bit field can point to.
        {"a member that makes the archive exactly 2 GiB",
         {{"huge.bin", 2 * gib - 56}},
         "huge.bin",
         past_the_limit},
    };
    // The members before the refused one are copied into the temporary archive first.
    std::uintmax_t most_written = 0;
    for (const Case& c : cases) {
        std::uintmax_t written = 0;
        for (const auto& [name, size] : c.members) {
            if (std::string(name) != c.refused) written += size;
        }
        most_written = std::max(most_written, written);
    }
    if (fs::space(root).available < most_written + gib) {
        GTEST_SKIP() << "not enough free disk space to write " << most_written << " bytes";
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(root);
        std::string listing;
        for (const auto& [name, size] : c.members) {
            write(root / "game" / name, "");
            fs::resize_file(root / "game" / name, size);
            listing += std::string(name) + "\r\n";
        }
        write(root / "game.QOR", listing);
        write(root / "game.VEK", "an older archive");
        const std::set<std::string> before = snapshot(root);

        const tool_run run = run_tool({"game.QOR"}, root);

        EXPECT_EQ(run.status, 1);
        const std::string path = native("game/" + std::string(c.refused));
        const std::string line = "ERROR: " + std::string(c.error[0]) + path + c.error[1];
        EXPECT_NE(run.output.find("Working on " + path + "... " + line), std::string::npos)
            << run.output;
        EXPECT_EQ(snapshot(root), before);
    }
}

#ifndef _WIN32

// A listing that is refused changes nothing in the archive's folder: strace shows no file
// created, renamed or removed there; the folder is only looked through for what killed runs
// left (none here), which every run clears before it reads its listing (see
// Replacing.TheNextRunRemovesWhatAKilledRunLeft).
TEST_F(Failures, ARefusedListingTouchesNothingInTheFolder) {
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
            EXPECT_EQ(line.find("unlink"), std::string::npos) << line;
            EXPECT_EQ(line.find("rename"), std::string::npos) << line;
        }
        std::remove(trace.c_str());
    }
}

// The reasons on the error lines, made the real way: a member this user may not read, and a
// folder the user can't create files in while the archive there is writable. As root the
// runs drop to the user nobody, since root may read and write anything.
TEST_F(Failures, ErrorLinesSayWhy) {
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

#endif

#ifndef _WIN32
// A file system mounted for a test, unmounted however the test ends, before the scratch folder
// is removed.
struct unmounted_at_end {
    fs::path at;
    ~unmounted_at_end() {
        started_tool unmounting = start_program("/bin/umount", {at.string()}, "/");
        finish(unmounting);
    }
};

// A disk without room for the new archive (beside the previous one, which stays until the new
// one is complete) is told before any member is read, with what the archive needs and what
// the disk has; with room it packs. The disk is a small tmpfs of the test's own.
TEST_F(Failures, ADiskWithoutRoomIsToldBeforeAnyMemberIsRead) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a small file system";
    const fs::path disk = root / "disk";
    fs::create_directories(disk);
    started_tool mounting = start_program(
        "/bin/mount", {"-t", "tmpfs", "-o", "size=12m", "tmpfs", disk.string()}, root);
    if (finish(mounting).status != 0) GTEST_SKIP() << "no file system can be mounted here";
    const unmounted_at_end unmount{disk};
    write(disk / "game.QOR", "a.dat\r\nb.dat\r\n");
    write(disk / "game" / "a.dat", patterned(2500000, 1));
    // A member that is a link of the runner's counts as the file it leads to.
    write(disk / "data" / "b.bin", patterned(2500000, 2));
    fs::create_symlink("../data/b.bin", disk / "game" / "b.dat");
    write(disk / "game.VEK", patterned(4000000, 3));
    const std::set<std::string> before = snapshot(disk);
    const tool_run refused = run_tool({"game.QOR"}, disk);
    EXPECT_EQ(refused.status, 1);
    const std::string start = banner +
                              "\n- game.QOR opened with success.\nERROR: Unable to make "
                              "room for \"game.VEK\": it needs 5,000,088 bytes and the "
                              "disk has ";
    const std::string end = " free; the previous archive stays until the new one is complete.\n";
    EXPECT_EQ(refused.output.substr(0, std::min(start.size(), refused.output.size())), start);
    EXPECT_EQ(
        refused.output.substr(refused.output.size() - std::min(end.size(), refused.output.size())),
        end);
    EXPECT_EQ(snapshot(disk), before);
    // A check tells the same, and sets nothing aside.
    const tool_run checked = run_tool({"--check", "game.QOR"}, disk);
    EXPECT_EQ(checked.status, 1);
    EXPECT_EQ(checked.output.substr(checked.output.find("ERROR: ")),
              refused.output.substr(refused.output.find("ERROR: ")));
    EXPECT_EQ(snapshot(disk), before);

    fs::remove(disk / "game.VEK");
    const tool_run packed = run_tool({"game.QOR"}, disk);
    EXPECT_EQ(packed.status, 0) << packed.output;
    const std::vector<packed_member> expected = {{"a.dat", patterned(2500000, 1)},
                                                 {"b.dat", patterned(2500000, 2)}};
    EXPECT_EQ(unpack(read(disk / "game.VEK")), expected);

    // A disk that can't say what it has free is no disk without room: the run packs.
    if (!strace_path().empty()) {
        fs::remove(disk / "game.VEK");
        started_tool traced =
            start_traced({"-o", "/dev/null", "-e", "inject=fstatfs:error=EIO"}, {"game.QOR"}, disk);
        const tool_run unknown = finish(traced);
        EXPECT_EQ(unknown.status, 0) << unknown.output;
        EXPECT_EQ(unpack(read(disk / "game.VEK")), expected);
    }
}

// Root may take the blocks a file system keeps for it (ext4's reserved blocks), as the system
// lets it: an archive that fits only in those is made for root, and told as too large for the
// disk to another user, before any member is read.
TEST_F(Failures, RootHasTheBlocksTheFileSystemKeepsForIt) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a file system of its own";
    const fs::path image = aside() / "disk.ext4";
    const fs::path disk = root / "disk";
    fs::create_directories(disk);
    { std::ofstream(image, std::ios::binary).flush(); }
    fs::resize_file(image, 64 << 20);
    started_tool making =
        start_program("/sbin/mkfs.ext4", {"-q", "-m", "50", image.string()}, root);
    if (finish(making).status != 0) GTEST_SKIP() << "no ext4 file system can be made here";
    started_tool mounting =
        start_program("/bin/mount", {"-o", "loop", image.string(), disk.string()}, root);
    if (finish(mounting).status != 0) GTEST_SKIP() << "no loop device can be mounted here";
    const unmounted_at_end unmount{disk};
    fs::permissions(disk, fs::perms::all);
    // Half the disk is kept for root: with the members on it, an archive of them fits in what
    // root may take, not in what others may.
    write(disk / "game.QOR", "a.dat\r\nb.dat\r\n");
    write(disk / "game" / "a.dat", patterned(12000000, 1));
    write(disk / "game" / "b.dat", patterned(12000000, 2));
    const tool_run packed = run_tool({"game.QOR"}, disk);
    EXPECT_EQ(packed.status, 0) << packed.output;
    EXPECT_EQ(unpack(read(disk / "game.VEK")).size(), 2u);
    fs::remove(disk / "game.VEK");
    if (another_user_cannot_run_in(disk).empty()) {
        run_options as_nobody;
        as_nobody.unprivileged = true;
        const tool_run refused = run_tool({"game.QOR"}, disk, as_nobody);
        EXPECT_EQ(refused.status, 1);
        EXPECT_NE(refused.output.find("ERROR: Unable to make room for \"game.VEK\": it needs "
                                      "24,000,088 bytes and the disk has "),
                  std::string::npos)
            << refused.output;
        EXPECT_FALSE(fs::exists(disk / "game.VEK"));
    }
}
#endif

#if !defined(_WIN32) && !defined(VEK_TESTS_SANITIZED)  // a sanitizer's shadow memory won't fit

// Address space limits as `ulimit -v` sets them, swept from the smallest at which a run shows
// its banner up through those at which its threads' stacks start to fit: whatever the limit,
// the run packs the exact archive, or says `Not enough memory` in its one error line with
// status 1 and leaves the folder as it was. Never a wrong reason, an abort or a crash, on
// whichever thread memory runs out (the run's, a worker's, the walk's; a thread that can't be
// made leaves its work to the run's thread). And more memory never makes a run fail: above
// the smallest limit at which it packs, every limit packs.
struct memory_case {
    const char* name;
    bool static_build;  // the tar.gz's binary, linked statically
    int cores;
    bool replacing;
};

// Shown by its name.
void PrintTo(const memory_case& c, std::ostream* out) { *out << c.name; }

class MemoryLimits : public PackerTest, public ::testing::WithParamInterface<memory_case> {};

TEST_P(MemoryLimits, EachPacksOrSaysNotEnoughMemory) {
    const memory_case& c = GetParam();
    const std::string program =
        c.static_build ? (fs::path(tool_path()).parent_path() / "portable" / "vek_packer").string()
                       : tool_path();
    if (!fs::exists(program)) GTEST_SKIP() << "no static build beside the tests";
    std::string listing;
    for (int i = 0; i < 1000; ++i) {
        listing += "m" + std::to_string(i) + "\r\n";
        write(root / "game" / ("m" + std::to_string(i)),
              std::string(static_cast<std::size_t>(i % 7), 'x'));
    }
    write(root / "game.QOR", listing);
    ASSERT_EQ(run_tool({"game.QOR"}, root).status, 0);
    const std::string archive = read(root / "game.VEK");
    ASSERT_EQ(unpack(archive).size(), 1000u);
    const auto run_at = [&](std::int64_t kib) {
        fs::remove(root / "game.VEK");
        if (c.replacing) write(root / "game.VEK", "an older archive");
        run_options limited;
        limited.memory_limit = kib << 10;
        limited.cores = c.cores;
        started_tool started = start_program(program, {"game.QOR"}, root, limited);
        return finish(started);
    };
    if (c.replacing) write(root / "game.VEK", "an older archive");
    const std::set<std::string> before = [&] {
        fs::remove(root / "game.VEK");
        if (c.replacing) write(root / "game.VEK", "an older archive");
        return snapshot(root);
    }();
    // The smallest limit at which the banner shows, to 64 KiB.
    std::int64_t low = 1024, high = 256 * 1024;
    ASSERT_NE(run_at(high).output.find(banner), std::string::npos);
    while (high - low > 64) {
        const std::int64_t middle = (low + high) / 2;
        (run_at(middle).output.find(banner) != std::string::npos ? high : low) = middle;
    }
    const std::string not_enough = "ERROR: Not enough memory to pack \"game.QOR\".\n";
    int packed = 0, short_of_memory = 0;
    std::int64_t packed_from = 0;  // the smallest limit swept that packed
    std::vector<std::string> violations;
    for (std::int64_t kib = high; kib <= high + (40 << 10); kib += 128) {
        const tool_run run = run_at(kib);
        const std::size_t error = run.output.find("ERROR: ");
        if (run.status == 0 && error == std::string::npos && read(root / "game.VEK") == archive &&
            temporaries(root).empty()) {
            ++packed;
            if (packed_from == 0) packed_from = kib;
        } else if (run.status == 1 && error != std::string::npos &&
                   run.output.substr(error) == not_enough && snapshot(root) == before) {
            ++short_of_memory;
            if (packed_from != 0) {
                violations.push_back(std::to_string(kib) + " KiB: not enough memory, though " +
                                     std::to_string(packed_from) + " KiB was enough");
            }
        } else {
            violations.push_back(
                std::to_string(kib) + " KiB: status " + std::to_string(run.status) + ", " +
                run.output.substr(std::min(
                    error, run.output.size() - std::min<std::size_t>(run.output.size(), 200))));
        }
    }
    for (std::size_t i = 0; i < std::min<std::size_t>(violations.size(), 10); ++i)
        ADD_FAILURE() << violations[i];
    EXPECT_GT(packed, 0) << "no limit swept packed";
    EXPECT_GT(short_of_memory, 0) << "no limit swept ran out of memory after the banner";
}

INSTANTIATE_TEST_SUITE_P(
    Failures, MemoryLimits,
    ::testing::Values(memory_case{"dynamic_one_core_new_archive", false, 1, false},
                      memory_case{"dynamic_one_core_replacing", false, 1, true},
                      memory_case{"dynamic_four_cores_new_archive", false, 4, false},
                      memory_case{"dynamic_four_cores_replacing", false, 4, true},
                      memory_case{"static_one_core_new_archive", true, 1, false},
                      memory_case{"static_one_core_replacing", true, 1, true},
                      memory_case{"static_four_cores_new_archive", true, 4, false},
                      memory_case{"static_four_cores_replacing", true, 4, true}),
    [](const ::testing::TestParamInfo<memory_case>& info) { return std::string(info.param.name); });

// Memory that runs out on the run's own thread at any one of its allocations, on one core and
// with workers beside it (which the run's thread helps while it waits for them): the run packs
// the exact archive (where what failed was work it can do without, given back and done
// again), or it says `Not enough memory` in its one error line, with status 1 and nothing left
// behind; once the archive is at its name, that line says it is complete, and it is. Never an
// abort, a hang, another reason or a wrong archive.
TEST_F(Failures, AnAllocationThatFailsOnTheRunsThreadPacksOrSaysTheOneLine) {
    const std::string failer = program_beside_tests("liballocation_failer.so");
    if (!fs::exists(failer)) GTEST_SKIP() << "no allocation failer beside the tests";
    std::string listing;
    for (int i = 0; i < 40; ++i) {
        listing += "d" + std::to_string(i % 3) + "/m" + std::to_string(i) + "\r\n";
        write(root / "game" / ("d" + std::to_string(i % 3)) / ("m" + std::to_string(i)),
              patterned(static_cast<std::size_t>(i) * 997, static_cast<unsigned>(i)));
    }
    write(root / "game.QOR", listing);
    ASSERT_EQ(run_tool({"game.QOR"}, root).status, 0);
    const std::string archive = read(root / "game.VEK");
    fs::remove(root / "game.VEK");
    const std::set<std::string> before = snapshot(root);
    const std::string counted = aside().string() + "/count";
    const auto run_failing_at = [&](long at, int cores) {
        run_options limited;
        limited.cores = cores;
        started_tool started =
            start_program("/usr/bin/env",
                          {"LD_PRELOAD=" + failer, "VEK_FAIL_NEW_AT=" + std::to_string(at),
                           "VEK_COUNT_NEW_TO=" + counted, tool_path(), "game.QOR"},
                          root, limited);
        return finish(started);
    };
    // Before the command line is read, the run can't name the listing yet.
    const std::string not_enough = "ERROR: Not enough memory to pack \"game.QOR\".\n";
    const std::string not_enough_yet = "ERROR: Not enough memory.\n";
    const std::string not_enough_at_the_end =
        "ERROR: Not enough memory to tell the rest of the run; game.VEK is complete.\n";
    for (const int cores : {1, 4}) {
        SCOPED_TRACE(std::to_string(cores) + " cores");
        // How many allocations the run's thread makes, counted by a run in which none fails.
        ASSERT_EQ(run_failing_at(0, cores).status, 0);
        const long allocations = std::stol(read(counted));
        ASSERT_GT(allocations, 0);
        fs::remove(root / "game.VEK");
        int short_of_memory = 0;
        for (long at = 1; at <= allocations; ++at) {
            const tool_run run = run_failing_at(at, cores);
            const std::size_t error = run.output.find("ERROR: ");
            const bool complete = fs::exists(root / "game.VEK") &&
                                  read(root / "game.VEK") == archive && temporaries(root).empty();
            if (run.status == 0 && error == std::string::npos && complete) {
            } else if (run.status == 1 && error != std::string::npos &&
                       run.output.substr(error) == not_enough_at_the_end && complete) {
            } else if (run.status == 1 && error != std::string::npos &&
                       (run.output.substr(error) == not_enough ||
                        run.output.substr(error) == not_enough_yet) &&
                       snapshot(root) == before) {
                ++short_of_memory;
            } else {
                ADD_FAILURE() << "allocation " << at << " of " << allocations << ": status "
                              << run.status << ", "
                              << (error == std::string::npos ? "no error line"
                                                             : run.output.substr(error));
                break;
            }
            fs::remove(root / "game.VEK");
        }
        EXPECT_GT(short_of_memory, 0) << "no allocation that failed was told";
    }
}

#endif

#ifdef _WIN32

// Under Wine, run as root: a small file system of its own (Linux's tmpfs with `options`)
// mounted on the empty folder `at`, as a nearly full stick or share is met. False where none
// can be mounted.
bool mount_small_volume(const fs::path& at, const std::string& options) {
    fs::create_directories(at);
    std::ofstream(at / "marker") << "hidden by the mount";
    run_linux("/bin/mount", {"-t", "tmpfs", "-o", options, "tmpfs", linux_path(at)},
              at.parent_path());
    for (int tries = 0; tries < 500 && fs::exists(at / "marker"); ++tries) Sleep(10);
    return !fs::exists(at / "marker");
}

void unmount_small_volume(const fs::path& at) {
    run_linux("/bin/umount", {linux_path(at)}, at.parent_path());
    for (int tries = 0; tries < 500 && !fs::exists(at / "marker"); ++tries) Sleep(10);
}

// A full volume is told as such: where the archive's file can't be made, and where its bytes
// don't fit, before any member is read; the folder is named as the user knows it (never in
// the \\?\ form); the previous archive stays.
TEST_F(Failures, AFullVolumeIsToldAsSuch) {
    if (!under_wine()) GTEST_SKIP() << "a full volume is made with Linux's tmpfs, under Wine";
    SetLastError(ERROR_DISK_FULL);
    const std::string disk_full = vek::last_error_text();
    struct Case {
        const char* what;
        const char* options;
        std::string error_start;
    };
    const Case cases[] = {
        // The root, the listing, the member folder, its member and the archive take them all.
        {"no file can be made", "size=4m,nr_inodes=5", "ERROR: Unable to create the archive in \""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path volume = root / "stick";
        if (!mount_small_volume(volume, c.options))
            GTEST_SKIP() << "no file system can be mounted here (needs root)";
        write(volume / "game.QOR", "one.dat\r\n");
        write(volume / "game" / "one.dat", patterned(600000, 1));
        write(volume / "game.VEK", "an older archive");
        const std::set<std::string> before = snapshot(volume);
        const tool_run run = run_tool({"game.QOR"}, volume);
        EXPECT_EQ(run.status, 1);
        const std::string error =
            run.output.substr(std::min(run.output.find("ERROR: "), run.output.size()));
        EXPECT_EQ(error.rfind(c.error_start, 0), 0u) << run.output;
        EXPECT_EQ(error.find("\\\\?\\"), std::string::npos) << run.output;
        const std::string end = ": " + disk_full + ".\n";
        EXPECT_TRUE(error.size() > end.size() && error.substr(error.size() - end.size()) == end)
            << run.output;
        EXPECT_EQ(snapshot(volume), before);
        unmount_small_volume(volume);
        fs::remove_all(volume);
    }
    // The bytes don't fit: told before any member is read, with what they need.
    const fs::path volume = root / "stick";
    if (!mount_small_volume(volume, "size=1m"))
        GTEST_SKIP() << "no file system can be mounted here";
    write(volume / "game.QOR", "one.dat\r\n");
    write(volume / "game" / "one.dat", patterned(600000, 1));
    write(volume / "game.VEK", "an older archive");
    const std::set<std::string> before = snapshot(volume);
    const tool_run run = run_tool({"game.QOR"}, volume);
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.output.find("\nERROR: Unable to make room for \"game.VEK\": it needs 600,056 "
                              "bytes and the disk has "),
              std::string::npos)
        << run.output;
    EXPECT_EQ(run.output.find("Working on"), std::string::npos) << run.output;
    EXPECT_EQ(snapshot(volume), before);
    unmount_small_volume(volume);
}

#endif

}  // namespace
