// The file layer: files told from folders, read, and compared by what they are.
#include "file_access.h"

#include <gtest/gtest.h>

#include "scratch_folder_test.h"

namespace {

class FileAccessTest : public ScratchFolderTest {};

TEST_F(FileAccessTest, RegularFileSizeTellsFilesFromFolders) {
    write(path("five"), "12345");
    const int file = vek::open_for_reading(here(), "five");
    ASSERT_GE(file, 0);
    EXPECT_EQ(vek::regular_file_size(file), 5);
    char buffer[8];
    EXPECT_EQ(vek::read_up_to(file, buffer, 8), 5) << "stops at the end";
    vek::close_file(file);
    EXPECT_LT(vek::open_for_reading(here(), "missing"), 0);
    // A folder either can't be opened (Windows) or is not a regular file (POSIX).
    fs::create_directory(folder / "sub");
    const int folder_fd = vek::open_for_reading(here(), "sub");
    if (folder_fd >= 0) {
        EXPECT_EQ(vek::regular_file_size(folder_fd), -1);
        vek::close_file(folder_fd);
    }
}

TEST_F(FileAccessTest, SameFileComparesFilesNotSpellings) {
    write(path("game.QOR"), "x");
    write(path("other.QOR"), "x");
    const vek::folder& in = here();
    EXPECT_TRUE(vek::same_file(in, "game.QOR", "./game.QOR"));
    EXPECT_FALSE(vek::same_file(in, "game.QOR", "other.QOR"));
    EXPECT_FALSE(vek::same_file(in, "game.QOR", "missing"));
#ifdef _WIN32
    EXPECT_TRUE(vek::same_file(in, "game.QOR", "GAME.qor"));
#endif
}

#ifndef _WIN32
// The file whose name differs only in letter case is looked for in the folder asked about,
// whichever folder another lookup listed before.
TEST_F(FileAccessTest, NameInOtherCaseLooksInTheFolderItIsGiven) {
    fs::create_directories(folder / "one" / "sub");
    fs::create_directories(folder / "two" / "sub");
    write(path("one/sub/Alpha.dat"), "1");
    write(path("two/sub/Beta.dat"), "2");
    const vek::folder one = vek::open_folder_in(here(), "one");
    const vek::folder two = vek::open_folder_in(here(), "two");
    EXPECT_EQ(vek::name_in_other_case(one, "sub/alpha.dat"), "sub/Alpha.dat");
    EXPECT_EQ(vek::name_in_other_case(two, "sub/beta.dat"), "sub/Beta.dat");
    EXPECT_EQ(vek::name_in_other_case(two, "sub/alpha.dat"), "");
}
#endif

}  // namespace
