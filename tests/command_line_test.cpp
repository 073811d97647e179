// The command line: the rules that read its words, and, end to end, the argument count, help
// and version, and the paths a listing may be given by.
#include "command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "packer_test.h"

namespace {

TEST(SplitCommandLine, FormsTheArgumentsAsTheRuntimeDoes) {
    using words = std::vector<std::pair<std::string, bool>>;
    struct Case {
        const char* line;
        words expected;
    };
    const Case cases[] = {
        {"vek_packer.exe game.QOR", {{"vek_packer.exe", false}, {"game.QOR", false}}},
        {"\"C:\\Program Files\\vek_packer.exe\" \"C:\\My mods\\game.QOR\"",
         {{"C:\\Program Files\\vek_packer.exe", true}, {"C:\\My mods\\game.QOR", true}}},
        {"p  \t a\\b\\c  ", {{"p", false}, {"a\\b\\c", false}}},
        {"p \"*.QOR\" *.QOR", {{"p", false}, {"*.QOR", true}, {"*.QOR", false}}},
        {"p a\"*\"b", {{"p", false}, {"a*b", true}}},
        {"p a\\\"b", {{"p", false}, {"a\"b", false}}},         // 1 backslash: a quote
        {"p a\\\\\"b c\"", {{"p", false}, {"a\\b c", true}}},  // 2 backslashes: one, and quotes
        {"p a\\\\\\\"b", {{"p", false}, {"a\\\"b", false}}},   // 3: one and a quote
        {"p \"a \"\"b\"\" c\"", {{"p", false}, {"a \"b\" c", true}}},
        {"p \"\"", {{"p", false}, {"", true}}},  // an empty argument
        {"p \"/?\"", {{"p", false}, {"/?", true}}},
        {"\"a b\\\"c", {{"a b\\c", true}}},  // no escapes in the program name
        {"p", {{"p", false}}},
        {"", {{"", false}}},
    };
    for (const Case& c : cases) {
        words got;
        for (const vek::command_word& w : vek::split_command_line(c.line))
            got.emplace_back(w.text, w.quoted);
        EXPECT_EQ(got, c.expected) << c.line;
    }
}

// The words of the tool's own, in any letter case; a word merely like them names a path.
TEST(OptionNamedBy, TakesOnlyItsOwnWords) {
    using vek::option_word;
    const std::pair<const char*, option_word> words[] = {
        {"/?", option_word::help},
        {"-H", option_word::help},
        {"--HELP", option_word::help},
        {"/Help", option_word::help},
        {"-v", option_word::version},
        {"/V", option_word::version},
        {"--version", option_word::version},
        {"-Version", option_word::version},
        {"/version", option_word::version},
        {"-q", option_word::quiet},
        {"/Q", option_word::quiet},
        {"--quiet", option_word::quiet},
        {"-Quiet", option_word::quiet},
        {"/quiet", option_word::quiet},
        {"--NEW-LISTING", option_word::new_listing},
        {"-new-listing", option_word::new_listing},
        {"/new-listing", option_word::new_listing},
        {"--CHECK", option_word::check},
        {"-n", option_word::check},
        {"/N", option_word::check},
        {"--", option_word::end_of_options},
        {"/a", option_word::none},
        {"-", option_word::none},
        {"?", option_word::none},
        {"help", option_word::none},
        {"--helps", option_word::none},
        {"/??", option_word::none},
        {"-vv", option_word::none},
        {"---", option_word::none},
        {"--new", option_word::none},
    };
    for (const auto& [word, means] : words) {
        EXPECT_EQ(vek::option_named_by(word), means) << word;
        EXPECT_EQ(vek::asks_about_the_tool(word), means != option_word::none) << word;
    }
    EXPECT_FALSE(vek::asks_for_help("--version"));
}

// What the words ask for, whatever their order: one path, options before or after it, "--"
// before a path that looks like an option; help and the version only alone; every other count
// of paths is told before the usage text. A pattern (Windows) names what it matches.
TEST(ReadCommandLine, TellsWhatTheWordsAskFor) {
    using vek::asked_for;
    const auto word = [](const char* text) { return vek::command_argument{text, false, {text}}; };
    const auto pattern = [](const char* text, std::vector<std::string> names) {
        return vek::command_argument{text, true, std::move(names)};
    };
    struct Case {
        std::vector<vek::command_argument> words;  // after the program's name
        asked_for what;
        std::string path;
        bool quiet;
        std::string problem;
    };
    const Case cases[] = {
        {{word("game.QOR")}, asked_for::pack, "game.QOR", false, ""},
        {{word("-q"), word("game.QOR")}, asked_for::pack, "game.QOR", true, ""},
        {{word("game.QOR"), word("/Q")}, asked_for::pack, "game.QOR", true, ""},
        {{word("--new-listing"), word("pack")}, asked_for::new_listing, "pack", false, ""},
        {{word("pack"), word("-new-listing"), word("--quiet")},
         asked_for::new_listing,
         "pack",
         true,
         ""},
        {{word("--check"), word("game.QOR")}, asked_for::check, "game.QOR", false, ""},
        {{word("game.QOR"), word("-q"), word("-n")}, asked_for::check, "game.QOR", true, ""},
        {{word("-n"), word("--new-listing"), word("pack")},
         asked_for::wrong_words,
         "",
         false,
         "--new-listing and --check ask for two runs; give one of them.\n"},
        {{word("--"), word("-q.QOR")}, asked_for::pack, "-q.QOR", false, ""},
        {{word("--"), word("--"), word("--help")},
         asked_for::wrong_words,
         "",
         false,
         "2 arguments given: --, --help; give one listing.\n"},
        {{word("-V")}, asked_for::version, "", false, ""},
        {{word("/?")}, asked_for::help, "", false, ""},
        // Help or the version wherever it stands, the first of them where both are given.
        {{word("-q"), word("-v")}, asked_for::version, "", true, ""},
        {{word("-q"), word("--help")}, asked_for::help, "", true, ""},
        {{word("game.QOR"), word("-h")}, asked_for::help, "", false, ""},
        {{word("--version"), word("--help")}, asked_for::version, "", false, ""},
        // A word that looks like an option and is none.
        {{word("--frobnicate"), word("game.QOR")},
         asked_for::wrong_words,
         "",
         false,
         "Unknown option --frobnicate; a listing that starts with \"-\" goes after \"--\".\n"},
        {{word("-x"), word("-q"), word("-y"), word("game.QOR")},
         asked_for::wrong_words,
         "",
         true,
         "Unknown options -x, -y; a listing that starts with \"-\" goes after \"--\".\n"},
        {{word("--new-listing"), word("-pack")},
         asked_for::wrong_words,
         "",
         false,
         "Unknown option -pack; a folder that starts with \"-\" goes after \"--\".\n"},
        {{word("--"), word("-x.QOR")}, asked_for::pack, "-x.QOR", false, ""},
        {{word("-")}, asked_for::pack, "-", false, ""},
        {{}, asked_for::wrong_words, "", false, ""},
        {{word("a.QOR"), word("b.QOR")},
         asked_for::wrong_words,
         "",
         false,
         "2 arguments given: a.QOR, b.QOR; give one listing.\n"},
        {{word("")},
         asked_for::wrong_words,
         "",
         false,
         "No listing given: the argument is empty.\n"},
        {{word("-q")}, asked_for::wrong_words, "", true, "No listing given.\n"},
        {{word("--new-listing")}, asked_for::wrong_words, "", false, "No folder given.\n"},
        {{pattern("p*.QOR", {"pack.QOR"})}, asked_for::pack, "pack.QOR", false, ""},
        {{pattern("pa*.QOR", {"pa1.QOR", "pa2.QOR"})},
         asked_for::wrong_words,
         "",
         false,
         "pa*.QOR matches 2 listings: pa1.QOR, pa2.QOR; give one.\n"},
        {{pattern("zz*.QOR", {})}, asked_for::nothing, "", false, ""},
        // A pattern is never an option, whatever it matches.
        {{pattern("-q*", {"-q1.QOR"})}, asked_for::pack, "-q1.QOR", false, ""},
    };
    for (const Case& c : cases) {
        std::vector<vek::command_argument> arguments = {word("vek_packer")};
        arguments.insert(arguments.end(), c.words.begin(), c.words.end());
        std::string shown;
        for (const vek::command_argument& argument : c.words) shown += "[" + argument.word + "]";
        SCOPED_TRACE(shown);
        const vek::command_request asked = vek::read_command_line(arguments);
        EXPECT_EQ(asked.what, c.what);
        EXPECT_EQ(asked.path, c.path);
        EXPECT_EQ(asked.quiet, c.quiet);
        EXPECT_EQ(asked.problem, c.problem);
        EXPECT_EQ(asked.refused.has_value(), c.what == asked_for::nothing);
        if (asked.refused) {
            EXPECT_EQ(asked.refused->problems,
                      std::vector<std::string>{"Unable to open \"zz*.QOR\": no file matches.\n"});
        }
    }
}

// The end-to-end tests of the command line.
class CommandLine : public PackerTest {};

// No listing gets the usage text; several get the count and the names first (a drop of
// several files on the .exe gives their full paths), and an empty one (an unset variable in a
// script) or options alone say that none was given. Each is an error: where standard output
// is silenced, standard error shows it.
TEST_F(CommandLine, WrongArgumentCountPrintsUsageAndTouchesNothing) {
    write(root / "a.QOR", "x\r\n");
    write(root / "b.QOR", "x\r\n");
    const std::set<std::string> before = snapshot(root);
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
        {{""}, banner + "No listing given: the argument is empty.\n" + usage_lines},
        {{"--"}, banner + "No listing given.\n" + usage_lines},
        {{"-q"}, "No listing given.\n" + usage_lines},
        {{"--new-listing"}, banner + "No folder given.\n" + usage_lines},
        {{"--new-listing", "a", "b"},
         banner + "2 arguments given: a, b; give one folder.\n" + usage_lines},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments.empty() ? std::string("no argument") : c.arguments.front());
        const tool_run run = run_tool(c.arguments, root);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.output, c.output);
        run_options silenced;
        silenced.output_to = null_device;
        const tool_run apart = run_tool(c.arguments, root, silenced);
        EXPECT_EQ(apart.status, 1);
        const std::size_t banner_end = c.output.rfind(banner, 0) == 0 ? banner.size() : 0;
        EXPECT_EQ(apart.output, c.output.substr(banner_end));
        EXPECT_EQ(snapshot(root), before);
    }
}

// After "--" every word names a listing, one that looks like an option too.
TEST_F(CommandLine, WordsAfterTwoDashesAreListings) {
    write(root / "-q.QOR", "m.bin\r\n");
    write(root / "-q" / "m.bin", "m");
    const tool_run run = run_tool({"--", "-q.QOR"}, root);
    EXPECT_EQ(run.status, 0) << run.output;
    const std::vector<packed_member> expected = {{"m.bin", "m"}};
    EXPECT_EQ(unpack(read(root / "-q.VEK")), expected);
    const tool_run named = run_tool({"--", "--help"}, root);
    EXPECT_EQ(named.status, 1);
    EXPECT_NE(named.output.find("ERROR: Unable to open \"--help\": " + no_such_file() + "."),
              std::string::npos)
        << named.output;
}

// The arguments that ask about the tool: the usage text with status 0, or the version. They
// have no extension, so the tool could never pack a listing of that name; a file of that
// name changes nothing, and folders are left as they are.
TEST_F(CommandLine, AskingForHelpOrTheVersion) {
    const std::string& usage = usage_text;
    struct Case {
        const char* argument;
        std::string output;
    };
    const std::string version = std::string("VEK Packer ") + VEK_PACKER_VERSION + "\n";
    const Case cases[] = {
        {"--help", usage}, {"-h", usage},    {"/?", usage},         {"-?", usage},
        {"/h", usage},     {"/HELP", usage}, {"-help", usage},      {"--version", version},
        {"-v", version},   {"/v", version},  {"/Version", version}, {"-VERSION", version},
    };
    write(root / "--help", "one.dat\r\n");
    const std::set<std::string> before = snapshot(root);
    // They are answers, not errors: standard error of its own gets nothing.
    run_options error_apart;
    error_apart.error_to = (aside() / "error.txt").string();
    for (const Case& c : cases) {
        const tool_run run = run_tool({c.argument}, root);
        EXPECT_EQ(run.status, 0) << c.argument;
        EXPECT_EQ(run.output, c.output) << c.argument;
        const tool_run apart = run_tool({c.argument}, root, error_apart);
        EXPECT_EQ(apart.output, c.output) << c.argument;
        EXPECT_EQ(read(error_apart.error_to), "") << c.argument;
        EXPECT_EQ(snapshot(root), before);
    }
    // Together with other words, in any order: the first of them is the answer, and a quiet
    // run shows no banner before the usage text.
    struct Together {
        std::vector<std::string> arguments;
        std::string output;
    };
    const Together together[] = {
        {{"--help", "--version"}, usage},
        {{"-v", "--help"}, version},
        {{"-q", "--help"}, usage.substr(banner.size())},
        {{"-q", "-v"}, version},
        {{"game.QOR", "/?"}, usage},
    };
    for (const Together& t : together) {
        const tool_run run = run_tool(t.arguments, root);
        EXPECT_EQ(run.status, 0) << t.arguments.front();
        EXPECT_EQ(run.output, t.output) << t.arguments.front();
    }
    // An unknown option is told as one, before the usage text.
    const tool_run unknown = run_tool({"--frobnicate", "game.QOR"}, root);
    EXPECT_EQ(unknown.status, 1);
    EXPECT_EQ(unknown.output, banner +
                                  "Unknown option --frobnicate; a listing that starts with \"-\" "
                                  "goes after \"--\".\n" +
                                  usage.substr(banner.size()));
}

TEST_F(CommandLine, ArchiveAndMemberFolderAreNamedAfterTheListing) {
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
TEST_F(CommandLine, AListingThatIsItsOwnArchiveIsNotTakenAsOpened) {
    write(root / "game.VEK", "one.dat\r\n");
    write(root / "game" / "one.dat", "1");
    const std::set<std::string> before = snapshot(root);
    const tool_run run = run_tool({"game.VEK"}, root);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.output,
              banner + "ERROR: The archive \"game.VEK\" would replace the listing itself.\n");
    EXPECT_EQ(snapshot(root), before);
}

TEST_F(CommandLine, AbsoluteListingPathAsFromADropOntoTheProgram) {
    write(root / "game.QOR", "m.bin\r\n");
    write(root / "game" / "m.bin", "abc");
    const tool_run run = run_tool({(root / "game.QOR").string()}, fs::temp_directory_path());
    EXPECT_EQ(run.status, 0) << run.output;
    const std::vector<packed_member> expected = {{"m.bin", "abc"}};
    EXPECT_EQ(unpack(read(root / "game.VEK")), expected);
}

#ifdef _WIN32

// The .exe carries its version, as Explorer's properties show it, and its manifest.
TEST_F(CommandLine, TheExeDescribesItself) {
    const std::wstring exe = fs::u8path(tool_path()).wstring();
    const std::string exe_folder(vek::folder_of(tool_path()));
    DWORD ignored = 0;
    std::vector<char> info(GetFileVersionInfoSizeW(exe.c_str(), &ignored));
    ASSERT_FALSE(info.empty()) << "no version resource";
    ASSERT_TRUE(GetFileVersionInfoW(exe.c_str(), 0, static_cast<DWORD>(info.size()), info.data()));
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    ASSERT_TRUE(VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
    const std::string version = std::to_string(HIWORD(fixed->dwFileVersionMS)) + "." +
                                std::to_string(LOWORD(fixed->dwFileVersionMS)) + "." +
                                std::to_string(HIWORD(fixed->dwFileVersionLS));
    EXPECT_EQ(version, VEK_PACKER_VERSION);
    for (const wchar_t* field : {L"ProductVersion", L"FileVersion"}) {
        wchar_t* text = nullptr;
        ASSERT_TRUE(VerQueryValueW(info.data(),
                                   (std::wstring(L"\\StringFileInfo\\040904B0\\") + field).c_str(),
                                   reinterpret_cast<void**>(&text), &length));
        EXPECT_EQ(fs::path(text).u8string(), VEK_PACKER_VERSION);
    }
    wchar_t* description = nullptr;
    ASSERT_TRUE(VerQueryValueW(info.data(), L"\\StringFileInfo\\040904B0\\FileDescription",
                               reinterpret_cast<void**>(&description), &length));
    EXPECT_GT(length, 10u);

    const HMODULE image = LoadLibraryExW(exe.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(image, nullptr);
    const HRSRC found = FindResourceW(image, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));
    ASSERT_NE(found, nullptr) << "no manifest";
    const std::string manifest(static_cast<const char*>(LockResource(LoadResource(image, found))),
                               SizeofResource(image, found));
    FreeLibrary(image);
    // The very manifest the build made: what it asks for (no elevation, long paths) shows in
    // the runs of the other tests, the long paths among them.
    EXPECT_EQ(manifest, read(fs::u8path(exe_folder + "vek_packer.manifest")));
}

// Unquoted patterns name the listings whose long names they match: one is packed; several
// are named, with the usage text after them; none is told so. Quoted patterns and the words
// that ask about the tool are never expanded.
TEST_F(CommandLine, WildcardsAreExpandedBeforeTheArgumentCount) {
    write(root / "game.QOR", "m.bin\r\n");
    write(root / "game" / "m.bin", "m");
    write(root / "other.QOR", "m.bin\r\n");
    write(root / "package.QORX", "m.bin\r\n");  // its short name, PACKAG~1.QOR, ends in .QOR

    const tool_run two = run_tool({"*.QOR"}, root);
    EXPECT_EQ(two.status, 1);
    EXPECT_EQ(two.output, banner + "*.QOR matches 2 listings: game.QOR, other.QOR; give one.\n" +
                              usage_text.substr(banner.size()));

    const tool_run one = run_tool({"ga*.QOR"}, root);
    EXPECT_EQ(one.status, 0) << one.output;
    const std::vector<packed_member> expected = {{"m.bin", "m"}};
    EXPECT_EQ(unpack(read(root / "game.VEK")), expected);

    struct Case {
        const char* argument;
        bool quoted;
        std::string why;
    };
    const Case cases[] = {
        {"p*.QOR", false, "no file matches"},
        {"zz*.QOR", false, "no file matches"},
        {"*.QOR", true,
         [] {
             SetLastError(ERROR_INVALID_NAME);
             return vek::last_error_text();
         }()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.argument);
        run_options options;
        options.quote_arguments = c.quoted;
        const tool_run taken = run_tool({c.argument}, root, options);
        EXPECT_EQ(taken.status, 1);
        EXPECT_NE(taken.output.find("ERROR: Unable to open \"" + std::string(c.argument) +
                                    "\": " + c.why + ".\n"),
                  std::string::npos)
            << taken.output;
    }
}

// "/?" asks for the usage text even where the drive's root holds files of one letter, which
// "/?" would match as a pattern.
TEST_F(CommandLine, AskingForHelpIsNoPattern) {
    wchar_t drive_root[MAX_PATH];
    const DWORD length = GetFullPathNameW(L"\\", MAX_PATH, drive_root, nullptr);
    ASSERT_GT(length, 0u);
    std::vector<std::wstring> made;
    for (wchar_t letter = L'q'; letter <= L'z' && made.size() < 2; ++letter) {
        const std::wstring path = std::wstring(drive_root) + letter;
        if (GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES) {
            made.push_back(L"");  // one there already
            continue;
        }
        const HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                        FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE) continue;
        CloseHandle(file);
        made.push_back(path);
    }
    if (made.empty()) GTEST_SKIP() << "no file can be made in the drive's root here";
    for (const char* word : {"/?", "-?", "-h", "--help"}) {
        const tool_run asked = run_tool({word}, root);
        EXPECT_EQ(asked.status, 0) << word << asked.output;
        EXPECT_EQ(asked.output, usage_text) << word;
    }
    for (const std::wstring& path : made) {
        if (!path.empty()) DeleteFileW(path.c_str());
    }
}

#endif

}  // namespace
