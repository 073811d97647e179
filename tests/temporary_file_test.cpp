// The temporary file: its names, the leftovers of killed runs, and its target found and
// checked.
#include "temporary_file.h"

#include <cstdlib>

#include "paths.h"
#include "run_tool.h"
#include "scratch_folder_test.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

int this_process() {
#ifdef _WIN32
    return static_cast<int>(GetCurrentProcessId());
#else
    return static_cast<int>(getpid());
#endif
}

class TemporaryFileTest : public ScratchFolderTest {};

TEST_F(TemporaryFileTest, TemporaryFilesAreNewAndNamedAfterTheArchive) {
    const vek::file_target archive = vek::find_target(here(), "game.VEK");
    ASSERT_EQ(archive.check, vek::replace_check::nothing_there);
    const std::string prefix = vek::temporary_name_prefix("game.VEK");
    const std::string taken = prefix + std::to_string(this_process()) + "-0.tmp";
    write(path(taken), "keep me");

    std::FILE* first = vek::create_temporary_file(archive);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(vek::create_temporary_file(archive), nullptr) << "one at a time";
    EXPECT_EQ(read(path(taken)), "keep me") << "an existing file is never opened";
    // An unnamed file (Linux) shows no name at all; a named one shows its own, made after the
    // archive's, until it is renamed or discarded.
    const std::string first_name = vek::temporary_file_name();
    std::set<std::string> shown = {taken};
    if (!first_name.empty()) {
        shown.insert(first_name);
        EXPECT_EQ(first_name.compare(0, prefix.size(), prefix), 0) << first_name;
        EXPECT_EQ(first_name.substr(first_name.size() - 4), ".tmp") << first_name;
    }
    EXPECT_EQ(names(), shown);
    EXPECT_EQ(std::fwrite("a\nb", 1, 3, first), 3u);
    EXPECT_TRUE(vek::flush_to_disk(first));
    EXPECT_EQ(vek::complete_temporary_file(archive), vek::replace_result::replaced);
    EXPECT_EQ(read(path("game.VEK")), "a\nb") << "binary mode: no CR added";
    EXPECT_TRUE(vek::temporary_file_name().empty()) << "its name is the archive's now";

    // Discarded, the next one leaves nothing behind.
    ASSERT_NE(vek::create_temporary_file(archive), nullptr);
    std::string left;
    EXPECT_TRUE(vek::discard_temporary_file(left));
    EXPECT_EQ(names(), (std::set<std::string>{"game.VEK", taken}));

    // The name's length does not grow with the archive's, so any legal archive name works.
    const vek::file_target long_archive = vek::find_target(here(), std::string(200, 'n') + ".VEK");
    ASSERT_NE(vek::create_temporary_file(long_archive), nullptr);
    EXPECT_EQ(vek::complete_temporary_file(long_archive), vek::replace_result::replaced);
    EXPECT_TRUE(fs::exists(path(long_archive.name)));

    const vek::folder no_folder = vek::open_folder(path("no/such/"));
    EXPECT_EQ(vek::create_temporary_file(vek::find_target(no_folder, "folder.VEK")), nullptr);
    EXPECT_TRUE(vek::temporary_file_name().empty());
}

// Only what ended runs left for this archive goes: not a file a running run holds, not another
// archive's, not a file that merely looks alike.
TEST_F(TemporaryFileTest, LeftoversGoOnlyWhenNoRunHoldsThem) {
    const vek::file_target archive = vek::find_target(here(), "game.VEK");
    const std::string prefix = vek::temporary_name_prefix("game.VEK");
    const std::string other_prefix = vek::temporary_name_prefix("other.VEK");
    write(path(prefix + "999999-0.tmp"), "left by a killed run");
    write(path(prefix + "0123456789abcdef.tmp"), "and another");
    const std::set<std::string> kept = {
        other_prefix + "999999-0.tmp",
        prefix + "notes.txt",
        "game.VEK.1234-0.tmp",
        "game.VEK",
    };
    for (const std::string& name : kept) write(path(name), "keep");
    ASSERT_NE(vek::create_temporary_file(archive), nullptr);
    const std::string held_name = vek::temporary_file_name();

    vek::remove_leftover_temporaries(archive);

    std::set<std::string> expected = kept;
    if (!held_name.empty()) expected.insert(held_name);
    EXPECT_EQ(names(), expected);
    std::string left;
    EXPECT_TRUE(vek::discard_temporary_file(left));
    EXPECT_EQ(names(), kept);
}

#ifdef _WIN32
// One file to Windows whatever the letter case, in any script: the leftovers of Пак.VEK are
// those of ПАК.VEK.
TEST_F(TemporaryFileTest, LeftoversAreFoundWhateverTheLetterCase) {
    const auto utf8_name = [](const char* name) { return fs::u8path(name).u8string(); };
    const auto utf8_path = [this](const char* name) {
        return (folder / fs::u8path(name)).u8string();
    };
    const vek::file_target lower = vek::find_target(here(), utf8_name("Пак.VEK"));
    ASSERT_NE(vek::create_temporary_file(lower), nullptr);
    const std::string held_name = vek::temporary_file_name();
    std::string left;
    EXPECT_TRUE(vek::discard_temporary_file(left));
    write(utf8_path((held_name.substr(0, held_name.size() - 4) + "9.tmp").c_str()),
          "left by a killed run");
    ASSERT_EQ(names().size(), 1u);

    vek::remove_leftover_temporaries(vek::find_target(here(), utf8_name("ПАК.VEK")));

    EXPECT_TRUE(names().empty());
}
#endif

#ifndef _WIN32
// Links are followed to their end, each hop read from the link that was opened; what is at the
// end is checked there. Links and files of other users are refused where following or
// replacing them could let those users take the archive; as root, the cases with another user.
TEST_F(TemporaryFileTest, FindTargetFollowsLinksToTheirEndAndChecksWhatIsThere) {
    fs::create_directories(folder / "install" / "deep");
    write(path("install/deep/real.VEK"), "r");
    fs::create_symlink("deep/real.VEK", folder / "install" / "hop.VEK");
    fs::create_symlink("install/hop.VEK", folder / "relative.VEK");
    fs::create_symlink(path("install/deep/real.VEK"), folder / "absolute.VEK");
    fs::create_symlink("install/not-yet.VEK", folder / "dangling.VEK");
    fs::create_symlink("nowhere/not-yet.VEK", folder / "no-folder.VEK");
    fs::create_symlink("loop2.VEK", folder / "loop1.VEK");
    fs::create_symlink("loop1.VEK", folder / "loop2.VEK");
    fs::create_symlink("install/", folder / "to-folder.VEK");
    const bool root_user = geteuid() == 0;
    fs::create_directories(folder / "shared");
    ASSERT_EQ(chmod(path("shared").c_str(), 01777), 0);
    write(path("shared/mine.VEK"), "m");
    if (root_user) {
        fs::create_symlink(path("install/deep/real.VEK"), folder / "others-link.VEK");
        ASSERT_EQ(lchown(path("others-link.VEK").c_str(), unprivileged_id, unprivileged_id), 0);
        write(path("shared/planted.VEK"), "p");
        ASSERT_EQ(chown(path("shared/planted.VEK").c_str(), unprivileged_id, unprivileged_id), 0);
    }
    struct Case {
        std::string name;
        std::string target;  // relative to the scratch folder
        vek::replace_check check;
        bool needs_root;
    };
    using check = vek::replace_check;
    const Case cases[] = {
        {"plain.VEK", "plain.VEK", check::nothing_there, false},
        {"relative.VEK", "install/deep/real.VEK", check::replaceable, false},
        {"absolute.VEK", "install/deep/real.VEK", check::replaceable, false},
        {"dangling.VEK", "install/not-yet.VEK", check::nothing_there, false},
        {"no-folder.VEK", "nowhere/not-yet.VEK", check::refused, false},
        {"install", "install", check::refused, false},
        {"loop1.VEK", "loop1.VEK", check::refused, false},
        {"to-folder.VEK", "install/", check::refused, false},
        {"shared/mine.VEK", "shared/mine.VEK", check::replaceable, false},
        {"others-link.VEK", "others-link.VEK", check::others_link, true},
        {"shared/planted.VEK", "shared/planted.VEK", check::others_file, true},
    };
    for (const Case& c : cases) {
        if (c.needs_root && !root_user) continue;
        SCOPED_TRACE(c.name);
        const std::string in_folder(vek::folder_of(c.name));
        const vek::folder start = vek::open_folder(path(in_folder) + "/");
        const vek::file_target target = vek::find_target(start, c.name.substr(in_folder.size()));
        EXPECT_EQ(target.check, c.check);
        if (c.check == check::nothing_there || c.check == check::replaceable) {
            EXPECT_EQ(fs::path(target.path).lexically_normal(),
                      fs::path(path(c.target)).lexically_normal());
        }
    }
}

// A file that something else is mounted on can be neither renamed over nor removed.
TEST_F(TemporaryFileTest, FindTargetRefusesAMountPoint) {
    write(path("game.VEK"), "under");
    write(path("other"), "mounted");
    if (geteuid() != 0 ||
        std::system(("mount --bind '" + path("other") + "' '" + path("game.VEK") + "' 2>/dev/null")
                        .c_str()) != 0) {
        GTEST_SKIP() << "needs root and bind mounts";
    }
    {
        const vek::file_target target = vek::find_target(here(), "game.VEK");
        EXPECT_EQ(target.check, vek::replace_check::mount_point);
    }  // the file is held from the check until the target goes
    EXPECT_EQ(std::system(("umount '" + path("game.VEK") + "'").c_str()), 0);
}
#endif

}  // namespace
