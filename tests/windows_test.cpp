// What only Windows has: programs that hold the archive, console events, attributes and streams,
// the version resource, wildcards, code pages and long paths.
#include "console.h"
#include "packer_test.h"

namespace {

// Another program holds the archive open: held at the start, whatever it shares, or mapped
// into its memory with its handle closed, the run stops before any member with the in-use
// line; held for a moment while it replaces the archive, the run waits it out; held
// throughout, it gives up after about a second with the same line. The previous archive
// stays as it was and no temporary file stays.
TEST_F(PackerTest, AnArchiveInUseByAnotherProgram) {
    write_busy_listing(root, "game", 2000);
    write(root / "game.VEK", "an older archive");
    const std::set<std::string> before = snapshot(root);
    const std::string archive = (root / "game.VEK").u8string();
    const std::string helper = program_beside_tests("windows_helper");
    const std::string in_use =
        "ERROR: \"game.VEK\" is in use by another program; close it and run again.\n";

    const std::vector<std::vector<std::string>> holds = {
        {"hold", archive, "60000", "read"},       {"hold", archive, "60000", "none"},
        {"hold", archive, "60000", "read-write"}, {"hold", archive, "60000", "all"},
        {"hold", archive, "60000", "delete"},     {"map", archive, "60000"},
    };
    for (const std::vector<std::string>& hold : holds) {
        SCOPED_TRACE(hold[0] + " " + (hold.size() > 3 ? hold[3] : ""));
        started_tool holder = start_program(helper, hold, root);
        ASSERT_NE(read_until(holder, "held").find("held"), std::string::npos);
        const tool_run at_start = run_tool({"game.QOR"}, root);
        EXPECT_EQ(at_start.status, 1);
        EXPECT_EQ(at_start.output, banner + "\n- game.QOR opened with success.\n" + in_use);
        stop_now(holder);
        finish(holder);
        // A mapped view may keep the system from removing the second name the run tried the
        // replace on; the next run that packs removes it (below).
        std::set<std::string> after = snapshot(root);
        if (hold[0] == "map") {
            for (auto entry = after.begin(); entry != after.end();) {
                const bool link = entry->rfind(".vek_packer-", 0) == 0 &&
                                  entry->find("-link-") != std::string::npos;
                entry = link ? after.erase(entry) : std::next(entry);
            }
        }
        EXPECT_EQ(after, before);
    }

    struct Case {
        const char* what;
        const char* hold_for;
        bool packs;
    };
    const Case cases[] = {{"held for a moment", "400", true}, {"held throughout", "5000", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        started_tool run = start_tool({"game.QOR"}, root);  // waits for its output to be read
        ASSERT_TRUE(copies_members(run));
        started_tool held = start_program(helper, {"hold", archive, c.hold_for}, root);
        ASSERT_NE(read_until(held, "held").find("held"), std::string::npos);
        const tool_run ended = finish(run);
        if (c.packs) {
            EXPECT_EQ(ended.status, 0) << ended.output.substr(ended.output.size() - 200);
            EXPECT_EQ(unpack(read(root / "game.VEK")).size(), 2000u);
        } else {
            EXPECT_EQ(ended.status, 1);
            EXPECT_EQ(ended.output.substr(ended.output.size() - in_use.size() - 4),
                      "OK!\n" + in_use);
            EXPECT_EQ(snapshot(root), before);
        }
        EXPECT_TRUE(temporaries(root).empty());
        finish(held);
        write(root / "game.VEK", "an older archive");
    }
}

// Ctrl-C and Ctrl-Break in the run's console remove its temporary file before the run ends
// with the status of an interrupted console program; the previous archive stays.
TEST_F(PackerTest, CtrlCAndCtrlBreakLeaveNothingBehind) {
    write_busy_listing(root, "game", 2000);
    write(root / "game.VEK", "an older archive");
    const std::set<std::string> before = snapshot(root);
    for (const char* event : {"c", "break"}) {
        SCOPED_TRACE(event);
        run_options own;
        own.own_console = true;
        started_tool run = start_tool({"game.QOR"}, root, own);
        ASSERT_TRUE(temporaries_appear(root));
        const DWORD pid = GetProcessId(reinterpret_cast<HANDLE>(run.process));
        started_tool sender = start_program(program_beside_tests("windows_helper"),
                                            {"console-event", std::to_string(pid), event}, root);
        const int sent = finish(sender).status;
        if (sent != 0) {
            stop_now(run);
            finish(run);
            GTEST_SKIP() << "no console event could be sent to the run here (status " << sent
                         << ")";
        }
        const tool_run ended = finish(run);
        EXPECT_EQ(static_cast<DWORD>(ended.status), static_cast<DWORD>(STATUS_CONTROL_C_EXIT));
        EXPECT_EQ(snapshot(root), before);
    }
}

// Started with a console of its own, as for a listing dropped on the .exe, the run ends by
// waiting for a key, and its last lines and the prompt are on the window's screen while it
// waits, whether it packed or failed; the key ends it with its status.
TEST_F(PackerTest, AWindowOfItsOwnShowsThePromptWhileItWaits) {
    write(root / "game.QOR", "one.dat\r\n");
    write(root / "game" / "one.dat", "1");
    write(root / "x.QOR", "m\r\n");  // its error line fits the window's 80 columns
    fs::create_directories(root / "x");
    struct Case {
        const char* listing;
        std::string last_line;
        int status;
    };
    const Case cases[] = {
        {"game.QOR", "- Everything went okay, game.VEK should be correct.", 0},
        {"x.QOR", "ERROR: Unable to open \"x\\m\": " + no_such_file() + ".", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.listing);
        run_options explorer;
        explorer.own_console = true;
        explorer.console_handles = true;
        started_tool run = start_tool({c.listing}, root, explorer);
        const DWORD pid = GetProcessId(reinterpret_cast<HANDLE>(run.process));
        started_tool looker = start_program(
            program_beside_tests("windows_helper"),
            {"screen", std::to_string(pid), "Press any key to close this window.", "20000"}, root);
        const tool_run screen = finish(looker);
        if (screen.status == 6) {
            stop_now(run);
            finish(run);
            GTEST_SKIP() << "no console window here (Wine shows one under a display: run the "
                            "suite under xvfb-run)";
        }
        EXPECT_NE(screen.status, 7) << "the run ended without waiting for a key";
        EXPECT_EQ(screen.status, 0) << "no prompt on the screen:\n" << screen.output;
        EXPECT_NE(screen.output.find(c.last_line + "\n\nPress any key to close this window.\n"),
                  std::string::npos)
            << screen.output;
        if (screen.status != 0) stop_now(run);
        EXPECT_EQ(finish(run).status, screen.status == 0 ? c.status : 1);
    }
}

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

// A full volume is told as such, whether the archive's file can't be made or its bytes can't
// all be written, and the folder is named as the user knows it (no \\?\ form); the previous
// archive stays.
TEST_F(PackerTest, AFullVolumeIsToldAsSuch) {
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
        {"the bytes don't fit", "size=1m", "ERROR: Unable to write \"game.VEK\": "},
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
}

// A listing given by its short 8.3 name (as old launchers and some drops pass it) names the
// archive and the member folder by its long name.
TEST_F(PackerTest, AListingGivenByItsShortNameIsNamedByItsLongOne) {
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
}

// What the archive becomes while the run packs (read-only, a folder) is no other program's
// hold: the run ends with the system's reason, and the archive's path is left as it is.
TEST_F(PackerTest, AnArchiveMadeUnwritableWhilePackingIsNotInUse) {
    write_busy_listing(root, "game", 2000);
    SetLastError(ERROR_ACCESS_DENIED);
    const std::string denied =
        "ERROR: Unable to write \"game.VEK\": " + vek::last_error_text() + ".\n";
    const std::wstring archive = (root / "game.VEK").wstring();
    struct Case {
        const char* what;
        void (*change)(const std::wstring&);
        void (*undo)(const std::wstring&);
    };
    const Case cases[] = {
        {"made read-only",
         [](const std::wstring& a) { SetFileAttributesW(a.c_str(), FILE_ATTRIBUTE_READONLY); },
         [](const std::wstring& a) { SetFileAttributesW(a.c_str(), FILE_ATTRIBUTE_NORMAL); }},
        {"made a folder",
         [](const std::wstring& a) {
             DeleteFileW(a.c_str());
             CreateDirectoryW(a.c_str(), nullptr);
         },
         [](const std::wstring& a) { RemoveDirectoryW(a.c_str()); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write(root / "game.VEK", "an older archive");
        started_tool run = start_tool({"game.QOR"}, root);  // waits for its output to be read
        ASSERT_TRUE(copies_members(run));
        c.change(archive);
        const std::set<std::string> changed = snapshot(root);
        const tool_run ended = finish(run);
        EXPECT_EQ(ended.status, 1);
        EXPECT_EQ(ended.output.substr(ended.output.size() -
                                      std::min(ended.output.size(), denied.size() + 4)),
                  "OK!\n" + denied);
        std::set<std::string> after = snapshot(root);
        for (const std::string& entry : changed) {
            if (entry.rfind(".vek_packer-", 0) == 0) after.insert(entry);  // the run's own, gone
        }
        EXPECT_EQ(after, changed);
        EXPECT_TRUE(temporaries(root).empty());
        c.undo(archive);
    }
}

// A launcher or scheduler that starts the tool with DETACHED_PROCESS gives it no standard
// handles at all: the run packs, its messages going nowhere.
TEST_F(PackerTest, ARunWithoutStandardHandlesPacks) {
    write(root / "game.QOR", "one.dat\r\n");
    write(root / "game" / "one.dat", "1");
    started_tool detached =
        start_program(program_beside_tests("windows_helper"),
                      {"detached", root.u8string(), tool_path(), "game.QOR"}, root);
    const tool_run ended = finish(detached);
    EXPECT_EQ(ended.status, 0);
    const std::vector<packed_member> expected = {{"one.dat", "1"}};
    EXPECT_EQ(unpack(read(root / "game.VEK")), expected);
}

// Replacing gives the new archive what the previous one had beyond its bytes, where the file
// system keeps it: here its creation time and an alternate data stream.
TEST_F(PackerTest, ReplacingKeepsTheCreationTimeAndStreams) {
    write(root / "game.QOR", "one.dat\r\n");
    write(root / "game" / "one.dat", "1");
    write(root / "game.VEK", "an older archive");
    const std::wstring archive = (root / "game.VEK").wstring();
    const FILETIME created{0x12345600, 0x01c00000};  // in 2001
    const auto creation_time = [&archive] {
        const HANDLE file = CreateFileW(archive.c_str(), FILE_READ_ATTRIBUTES, 7, nullptr,
                                        OPEN_EXISTING, 0, nullptr);
        FILETIME time{};
        GetFileTime(file, &time, nullptr, nullptr);
        CloseHandle(file);
        return (std::uint64_t{time.dwHighDateTime} << 32) | time.dwLowDateTime;
    };
    const HANDLE file =
        CreateFileW(archive.c_str(), FILE_WRITE_ATTRIBUTES, 7, nullptr, OPEN_EXISTING, 0, nullptr);
    SetFileTime(file, &created, nullptr, nullptr);
    CloseHandle(file);
    const bool keeps_time =
        creation_time() == ((std::uint64_t{created.dwHighDateTime} << 32) | created.dwLowDateTime);
    const auto has_stream = [&archive] {
        WIN32_FIND_STREAM_DATA stream;
        const HANDLE search = FindFirstStreamW(archive.c_str(), FindStreamInfoStandard, &stream, 0);
        bool found = false;
        for (bool more = search != INVALID_HANDLE_VALUE; more;
             more = FindNextStreamW(search, &stream)) {
            found = found || std::wstring(stream.cStreamName) == L":notes:$DATA";
        }
        if (search != INVALID_HANDLE_VALUE) FindClose(search);
        return found;
    };
    write(fs::path(archive + L":notes"), "the user's notes");
    const bool keeps_streams = has_stream();
    if (!keeps_streams)
        fs::remove(fs::path(archive + L":notes"));  // a plain file where streams are missing
    if (!keeps_time && !keeps_streams) {
        GTEST_SKIP() << "this file system keeps neither a creation time set nor alternate streams";
    }
    const tool_run run = run_tool({"game.QOR"}, root);
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(unpack(read(root / "game.VEK")).size(), 1u);
    if (keeps_time) {
        EXPECT_EQ(creation_time(),
                  (std::uint64_t{created.dwHighDateTime} << 32) | created.dwLowDateTime);
    }
    if (keeps_streams) {
        EXPECT_TRUE(has_stream());
    }
    EXPECT_TRUE(temporaries(root).empty());
    if (!keeps_time || !keeps_streams) {
        GTEST_SKIP() << "checked only what this file system keeps: "
                     << (keeps_time ? "the creation time" : "alternate streams");
    }
}

// A run cut off while the system swapped its archive in can leave the previous archive under
// its own temporary name and none at the archive's path: the next run puts it back before it
// reads the listing, so that even a run of its own that fails, on a member or on the listing
// itself, leaves the previous archive where it was.
TEST_F(PackerTest, ThePreviousArchiveLeftAsideIsPutBack) {
    write(root / "game" / "one.dat", "1");
    const std::string aside = vek::temporary_name_prefix("GAME.VEK") + "4242-0.old.tmp";
    for (const char* listing : {"one.dat\r\nmissing.dat\r\n", "one.dat\r\n\r\n", "\xFF\xFEo\0"}) {
        SCOPED_TRACE(listing);
        fs::remove(root / "game.VEK");
        write(root / "game.QOR", listing);
        write(root / aside, "an older archive");
        const tool_run failed = run_tool({"game.QOR"}, root);
        EXPECT_EQ(failed.status, 1);
        EXPECT_EQ(read(root / "game.VEK"), "an older archive");
        EXPECT_TRUE(temporaries(root).empty());
    }
}

// The new archive keeps the previous one's attributes, and has the archive bit set.
TEST_F(PackerTest, ReplacingKeepsTheHiddenAttributeAndSetsTheArchiveBit) {
    write(root / "game.QOR", "one.dat\r\n");
    write(root / "game" / "one.dat", "1");
    write(root / "game.VEK", "an older archive");
    const std::string archive = (root / "game.VEK").string();
    ASSERT_TRUE(SetFileAttributesA(archive.c_str(), FILE_ATTRIBUTE_HIDDEN));
    if ((GetFileAttributesA(archive.c_str()) & FILE_ATTRIBUTE_HIDDEN) == 0) {
        GTEST_SKIP() << "this file system does not keep the hidden attribute";
    }
    const tool_run run = run_tool({"game.QOR"}, root);
    EXPECT_EQ(run.status, 0) << run.output;
    const DWORD attributes = GetFileAttributesA(archive.c_str());
    EXPECT_NE(attributes & FILE_ATTRIBUTE_HIDDEN, 0u);
    // The previous archive had been backed up (no archive bit); the new contents have not.
    EXPECT_NE(attributes & FILE_ATTRIBUTE_ARCHIVE, 0u);
    SetFileAttributesA(archive.c_str(), FILE_ATTRIBUTE_NORMAL);
}

// A read-only archive is refused before any member is read.
TEST_F(PackerTest, AReadOnlyArchiveIsRefused) {
    write(root / "game.QOR", "one.dat\r\n");
    write(root / "game" / "one.dat", "1");
    write(root / "game.VEK", "an older archive");
    const std::string archive = (root / "game.VEK").string();
    ASSERT_TRUE(SetFileAttributesA(archive.c_str(), FILE_ATTRIBUTE_READONLY));
    const std::set<std::string> before = snapshot(root);
    const tool_run refused = run_tool({"game.QOR"}, root);
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.output, banner + "\n- game.QOR opened with success.\n" +
                                  "ERROR: Unable to open \"game.VEK\": it is read-only.\n");
    EXPECT_EQ(snapshot(root), before);
    SetFileAttributesA(archive.c_str(), FILE_ATTRIBUTE_NORMAL);
}

// The .exe carries its version, as Explorer's properties show it, and its manifest.
TEST_F(PackerTest, TheExeDescribesItself) {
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
TEST_F(PackerTest, WildcardsAreExpandedBeforeTheArgumentCount) {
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
TEST_F(PackerTest, AskingForHelpIsNoPattern) {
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

// Notepad saves UTF-8, with the mark or (by default) without it. Marked, every name is UTF-8;
// unmarked, a name not found under its ANSI form is opened under its UTF-8 form. The archive
// stores the names as listed either way, and output to a file or a pipe is UTF-8, so that no
// letter is lost; a name found under no form is shown in the letters it was typed in.
TEST_F(PackerTest, ListingsSavedAsUtf8) {
    const std::string listed =
        "donn\xC3\xA9"
        "es\\niveau \xC3\xA9.dat";  // données\niveau é.dat
    write(root / "game" / fs::u8path("données") / fs::u8path("niveau é.dat"), "level");
    write(root / "game" / "plain.dat", "plain");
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

// Folders named in any script and paths past the classic 260-character limit, as Explorer
// passes them (the full path) or as typed in a console (relative to a deep current folder).
TEST_F(PackerTest, FoldersInAnyScriptAndLongPaths) {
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

// In the Japanese code page (932, Shift-JIS) the second byte of many letters is the byte of
// '\\': the name checks see the letters, not the bytes, so ソ.dat (83 5C 2E ...) and 表示.dat
// (95 5C 8E A6 ...) are names below the member folder, stored as listed; ソ.. is one name that
// ends in dots, not a folder ソ and "..", while ..\\secret is still refused. Run with a
// Japanese locale (the suite has an entry for it).
TEST_F(PackerTest, NamesInTheJapaneseCodePage) {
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

// Every form of a path a user can type or paste packs the same archive from the same
// listing, whose names use '/' and '\\' and "." components: relative, full, with '/', with a
// "." component, and in the \\?\ and \\.\ forms, also past 260 characters.
TEST_F(PackerTest, EveryPathFormPacksTheSameArchive) {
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
        const fs::path whole =
            L"\\\\?\\" + (root / fs::u8path(c.archive)).make_preferred().wstring();
        const std::string archive = read(whole);
        if (first.empty()) first = archive;
        EXPECT_TRUE(archive == first) << "another archive than from the relative path";
        EXPECT_EQ(unpack(archive).size(), 5u);
        fs::remove(whole);
    }
}

// The listing holds names in the ANSI code page (here 1252, Western): each is opened under the
// file name it stands for, stored exactly as listed, and shown as the console shows it.
TEST_F(PackerTest, NamesInTheAnsiCodePage) {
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

}  // namespace
