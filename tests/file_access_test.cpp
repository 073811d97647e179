#include "file_access.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "packing_rules.h"
#include "run_tool.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace {

int this_process() {
#ifdef _WIN32
    return static_cast<int>(GetCurrentProcessId());
#else
    return static_cast<int>(getpid());
#endif
}

class FileAccessTest : public ::testing::Test {
protected:
    void SetUp() override { folder = make_scratch_folder(); }
    void TearDown() override { remove_scratch_folder(folder); }
    std::string path(const std::string& name) const { return (folder / name).string(); }
    static void write(const std::string& file, const std::string& bytes) {
        std::ofstream(fs::u8path(file), std::ios::binary) << bytes;
    }
    static std::string read(const std::string& file) {
        std::ifstream in(fs::u8path(file), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    std::set<std::string> names() const {
        std::set<std::string> found;
        for (const auto& entry : fs::directory_iterator(folder)) {
            found.insert(entry.path().filename().string());
        }
        return found;
    }
    fs::path folder;
};

TEST_F(FileAccessTest, TemporaryFilesAreNewAndNamedAfterTheArchive) {
    const std::string archive = path("game.VEK");
    const std::string prefix = vek::temporary_name_prefix(archive);
    const std::string taken = prefix + std::to_string(this_process()) + "-0.tmp";
    write(path(taken), "keep me");

    std::string first_path, second_path;
    std::FILE* first = vek::create_temporary(archive, first_path);
    std::FILE* second = vek::create_temporary(archive, second_path);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(read(path(taken)), "keep me") << "an existing file is never opened";
    EXPECT_NE(first_path, second_path);
    for (const std::string& made : {first_path, second_path}) {
        const std::string name = fs::path(made).filename().string();
        EXPECT_EQ(fs::path(made).parent_path(), folder);
        EXPECT_EQ(name.compare(0, prefix.size(), prefix), 0) << name;
        EXPECT_EQ(name.substr(name.size() - 4), ".tmp") << name;
    }
    EXPECT_EQ(std::fwrite("a\nb", 1, 3, first), 3u);
    EXPECT_TRUE(vek::flush_to_disk(first));
    EXPECT_EQ(vek::close_and_replace(first, first_path, archive), vek::replace_result::replaced);
    EXPECT_EQ(read(archive), "a\nb") << "binary mode: no CR added";
    vek::discard_temporary(second, second_path);
    EXPECT_EQ(names(), (std::set<std::string>{"game.VEK", taken}));

    // The name's length does not grow with the archive's, so any legal archive name works.
    const std::string long_archive = path(std::string(200, 'n') + ".VEK");
    std::string long_path;
    std::FILE* with_long_name = vek::create_temporary(long_archive, long_path);
    ASSERT_NE(with_long_name, nullptr);
    EXPECT_EQ(fs::path(long_path).filename().string().size(),
              fs::path(second_path).filename().string().size());
    vek::discard_temporary(with_long_name, long_path);

    std::string nowhere = "unchanged";
    EXPECT_EQ(vek::create_temporary(path("no/such/folder.VEK"), nowhere), nullptr);
    EXPECT_TRUE(nowhere.empty());
}

// Only what ended runs left for this archive goes: not a file a running run holds, not another
// archive's, not a file that merely looks alike.
TEST_F(FileAccessTest, LeftoversGoOnlyWhenNoRunHoldsThem) {
    const std::string archive = path("game.VEK");
    const std::string prefix = vek::temporary_name_prefix(archive);
    const std::string other_prefix = vek::temporary_name_prefix(path("other.VEK"));
    write(path(prefix + "999999-0.tmp"), "left by a killed run");
    write(path(prefix + "999999-1.tmp"), "and another");
    const std::set<std::string> kept = {
        other_prefix + "999999-0.tmp", prefix + "notes.txt", "game.VEK.1234-0.tmp", "game.VEK",
    };
    for (const std::string& name : kept) write(path(name), "keep");
    std::string held_path;
    std::FILE* held = vek::create_temporary(archive, held_path);
    ASSERT_NE(held, nullptr);

    vek::remove_leftover_temporaries(archive);

    std::set<std::string> expected = kept;
    expected.insert(fs::path(held_path).filename().string());
    EXPECT_EQ(names(), expected);
    vek::discard_temporary(held, held_path);
    EXPECT_FALSE(fs::exists(held_path));
}

#ifdef _WIN32
// One file to Windows whatever the letter case, in any script: the leftovers of Пак.VEK are
// those of ПАК.VEK.
TEST_F(FileAccessTest, LeftoversAreFoundWhateverTheLetterCase) {
    const auto utf8_path = [this](const char* name) { return (folder / fs::u8path(name)).u8string(); };
    std::string held_path;
    std::FILE* held = vek::create_temporary(utf8_path("Пак.VEK"), held_path);
    ASSERT_NE(held, nullptr);
    vek::discard_temporary(held, held_path);
    const std::string leftover = fs::u8path(held_path).filename().u8string();
    write(utf8_path((leftover.substr(0, leftover.size() - 4) + "9.tmp").c_str()), "left by a killed run");
    ASSERT_EQ(names().size(), 1u);

    vek::remove_leftover_temporaries(utf8_path("ПАК.VEK"));

    EXPECT_TRUE(names().empty());
}
#endif

TEST_F(FileAccessTest, RegularFileSizeTellsFilesFromFolders) {
    write(path("five"), "12345");
    const int file = vek::open_for_reading(path("five"));
    ASSERT_GE(file, 0);
    EXPECT_EQ(vek::regular_file_size(file), 5);
    char buffer[8];
    EXPECT_EQ(vek::read_up_to(file, buffer, 8), 5) << "stops at the end";
    vek::close_file(file);
    EXPECT_LT(vek::open_for_reading(path("missing")), 0);
    // A folder either can't be opened (Windows) or is not a regular file (POSIX).
    const int folder_fd = vek::open_for_reading(folder.string());
    if (folder_fd >= 0) {
        EXPECT_EQ(vek::regular_file_size(folder_fd), -1);
        vek::close_file(folder_fd);
    }
}

TEST_F(FileAccessTest, SameFileComparesFilesNotSpellings) {
    write(path("game.QOR"), "x");
    write(path("other.QOR"), "x");
    const std::string again = (folder / "." / "game.QOR").string();
    EXPECT_TRUE(vek::same_file(path("game.QOR"), again));
    EXPECT_FALSE(vek::same_file(path("game.QOR"), path("other.QOR")));
    EXPECT_FALSE(vek::same_file(path("game.QOR"), path("missing")));
#ifdef _WIN32
    EXPECT_TRUE(vek::same_file(path("game.QOR"), path("GAME.qor")));
#endif
}

#ifndef _WIN32
TEST_F(FileAccessTest, FinalTargetFollowsSymbolicLinksToTheirEnd) {
    fs::create_directories(folder / "install" / "deep");
    write(path("install/deep/real.VEK"), "r");
    fs::create_symlink("deep/real.VEK", folder / "install" / "hop.VEK");
    fs::create_symlink("install/hop.VEK", folder / "relative.VEK");
    fs::create_symlink(path("install/deep/real.VEK"), folder / "absolute.VEK");
    fs::create_symlink("install/not-yet.VEK", folder / "dangling.VEK");
    fs::create_symlink("loop2.VEK", folder / "loop1.VEK");
    fs::create_symlink("loop1.VEK", folder / "loop2.VEK");
    struct Case { std::string path; std::string target; vek::replace_check check; };
    const Case cases[] = {
        {path("plain.VEK"), path("plain.VEK"), vek::replace_check::nothing_there},
        {path("relative.VEK"), path("install/deep/real.VEK"), vek::replace_check::replaceable},
        {path("absolute.VEK"), path("install/deep/real.VEK"), vek::replace_check::replaceable},
        {path("dangling.VEK"), path("install/not-yet.VEK"), vek::replace_check::nothing_there},
        {path("install"), path("install"), vek::replace_check::refused},
    };
    for (const Case& c : cases) {
        const std::string target = vek::final_target(c.path).value_or("refused");
        EXPECT_EQ(fs::path(target).lexically_normal(), fs::path(c.target)) << c.path;
        EXPECT_EQ(vek::check_replace(target), c.check) << c.path;
    }
    EXPECT_EQ(vek::check_replace(*vek::final_target(path("loop1.VEK"))), vek::replace_check::refused);
}
#endif

}  // namespace
