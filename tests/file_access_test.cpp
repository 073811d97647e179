#include "file_access.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace fs = std::filesystem;

namespace {

class FileAccessTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder = fs::temp_directory_path() / "vek_packer_file_access";
        fs::remove_all(folder);
        fs::create_directories(folder);
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }
    std::string path(const char* name) const { return (folder / name).string(); }
    static void write(const std::string& file, const std::string& bytes) {
        std::ofstream(file, std::ios::binary) << bytes;
    }
    static std::string read(const std::string& file) {
        std::ifstream in(file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    fs::path folder;
};

TEST_F(FileAccessTest, CreateNewFileNeverOpensAnExistingFile) {
    write(path("taken.tmp"), "keep me");
    bool already_exists = false;
    EXPECT_EQ(vek::create_new_file(path("taken.tmp"), already_exists), nullptr);
    EXPECT_TRUE(already_exists);
    EXPECT_EQ(read(path("taken.tmp")), "keep me");

    std::FILE* fresh = vek::create_new_file(path("fresh.tmp"), already_exists);
    ASSERT_NE(fresh, nullptr);
    EXPECT_FALSE(already_exists);
    EXPECT_EQ(std::fwrite("a\nb", 1, 3, fresh), 3u);
    EXPECT_TRUE(vek::flush_to_disk(fresh));
    EXPECT_EQ(std::fclose(fresh), 0);
    EXPECT_EQ(read(path("fresh.tmp")), "a\nb") << "binary mode: no CR added";

    EXPECT_EQ(vek::create_new_file(path("no/such/folder.tmp"), already_exists), nullptr);
    EXPECT_FALSE(already_exists);
}

TEST_F(FileAccessTest, ReplaceFileTakesThePlaceOfAnExistingFile) {
    write(path("new"), "new bytes");
    write(path("old"), "old bytes");
    EXPECT_TRUE(vek::replace_file(path("new"), path("old")));
    EXPECT_EQ(read(path("old")), "new bytes");
    EXPECT_FALSE(fs::exists(path("new")));
    EXPECT_FALSE(vek::replace_file(path("gone"), path("old")));
}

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

}  // namespace
