// The file layer: files told from folders, read, and compared by what they are.
#include "file_access.h"

#include <gtest/gtest.h>

#include "scratch_folder_test.h"

#include <thread>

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

// A run's lock on its listing: held against every other open of the listing, as another run
// has, until its descriptor is closed; a run that waits for it gets it then; and a program that
// only reads the listing is never held by it.
TEST_F(FileAccessTest, AListingsLockIsOneRunsAtATime) {
    write(path("game.QOR"), "one.dat\r\n");
    vek::owned_fd first(vek::open_for_reading(here(), "game.QOR"));
    vek::owned_fd second(vek::open_for_reading(here(), "game.QOR"));
    ASSERT_GE(first.get(), 0);
    ASSERT_GE(second.get(), 0);
    ASSERT_EQ(vek::lock_listing(first.get(), false), vek::listing_lock::held);
    EXPECT_EQ(vek::lock_listing(second.get(), false), vek::listing_lock::busy);
    char bytes[16];
    EXPECT_EQ(vek::read_up_to(second.get(), bytes, sizeof bytes), 9) << "a reader is held";
    vek::listing_lock waited = vek::listing_lock::none;
    std::thread waiter([&] { waited = vek::lock_listing(second.get(), true); });
    first.reset();  // before or after the waiter waits: either way it gets the lock
    waiter.join();
    EXPECT_EQ(waited, vek::listing_lock::held);
    vek::owned_fd third(vek::open_for_reading(here(), "game.QOR"));
    EXPECT_EQ(vek::lock_listing(third.get(), false), vek::listing_lock::busy);
    second.reset();
    EXPECT_EQ(vek::lock_listing(third.get(), false), vek::listing_lock::held);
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
