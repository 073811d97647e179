// Runs the built tool in scratch folders and checks what a user sees: the archive's bytes,
// the console text, the exit status and what is left on disk.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "run_tool.h"

#ifndef _WIN32
#include <csignal>
#include <sys/stat.h>
#endif

namespace fs = std::filesystem;

namespace {

const std::string banner =
    "\nVEK Packer\n----------\n"
    "Packs the files a QOR listing names into one VEK archive.\n\n";

// A path as the tool prints it: '/' becomes the native separator.
std::string native(std::string path) {
#ifdef _WIN32
    std::replace(path.begin(), path.end(), '/', '\\');
#endif
    return path;
}

std::uint32_t u32_at(const std::string& bytes, std::size_t at) {
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

bool all_zero(const std::string& bytes, std::size_t from, std::size_t to) {
    return std::all_of(bytes.begin() + from, bytes.begin() + to, [](char c) { return c == 0; });
}

std::size_t aligned_after(std::size_t position, std::size_t step) {
    return position + (step - position % step);
}

struct packed_member {
    std::string name;
    std::string bytes;
    bool operator==(const packed_member& other) const {
        return name == other.name && bytes == other.bytes;
    }
};

std::ostream& operator<<(std::ostream& out, const packed_member& member) {
    return out << '{' << member.name << ", " << member.bytes.size() << " bytes}";
}

// Reads an archive the way an extractor would, checking every layout rule on the way.
std::vector<packed_member> unpack(const std::string& archive) {
    std::vector<packed_member> members;
    if (archive.size() < 24 || archive.size() % 8 != 0) {
        ADD_FAILURE() << "archive length " << archive.size();
        return members;
    }
    EXPECT_EQ(archive.substr(0, 5), std::string("VEKF\x02", 5));
    EXPECT_TRUE(all_zero(archive, 5, 8));
    const std::size_t count = u32_at(archive, 8), table_length = u32_at(archive, 12);
    const std::size_t offsets = 16 + table_length, data_start = offsets + 4 * count;
    if (table_length % 4 != 0 || data_start > archive.size()) {
        ADD_FAILURE() << "N " << count << ", L " << table_length;
        return members;
    }
    std::size_t record = 16, expected_data = aligned_after(data_start, 8);
    EXPECT_TRUE(all_zero(archive, data_start, std::min(expected_data, archive.size())));
    for (std::size_t i = 0; i < count; ++i) {
        EXPECT_EQ(u32_at(archive, offsets + 4 * i), record - 16) << "offset table entry " << i;
        const std::size_t data = u32_at(archive, record), length = u32_at(archive, record + 4);
        EXPECT_EQ(u32_at(archive, record + 8), 0u) << "reserved field of record " << i;
        const std::size_t name_end = archive.find('\0', record + 12);
        const std::size_t next = aligned_after(name_end + 1, 4);
        if (name_end >= offsets || next > offsets || data != expected_data ||
            data + length > archive.size()) {
            ADD_FAILURE() << "record " << i << " at " << record << ": data " << data << " length "
                          << length << ", data expected at " << expected_data;
            return members;
        }
        EXPECT_TRUE(all_zero(archive, name_end, next)) << "alignment after record " << i;
        members.push_back({archive.substr(record + 12, name_end - record - 12),
                           archive.substr(data, length)});
        expected_data = aligned_after(data + length, 8);
        EXPECT_TRUE(all_zero(archive, data + length, std::min(expected_data, archive.size())));
        record = next;
    }
    EXPECT_EQ(record, offsets) << "name table length";
    EXPECT_EQ(expected_data, archive.size()) << "archive end";
    return members;
}

class PackerTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
        root = fs::temp_directory_path() / (std::string("vek_packer_") + test->name());
        fs::remove_all(root);
        fs::create_directories(root);
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }

    void write(const fs::path& file, const std::string& bytes) {
        if (file.has_parent_path()) fs::create_directories(file.parent_path());
        std::ofstream out(file, std::ios::binary);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        ASSERT_TRUE(out.good()) << file;
    }

    static std::string read(const fs::path& file) {
        std::ifstream in(file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // Every file and folder below `folder`, with its content, to tell what a run changed.
    static std::set<std::string> snapshot(const fs::path& folder) {
        std::set<std::string> entries;
        for (const auto& entry : fs::recursive_directory_iterator(folder)) {
            const std::string where = fs::relative(entry.path(), folder).generic_string();
            if (!entry.is_regular_file()) {
                entries.insert(where + "/");
            } else if (entry.file_size() > (1u << 20)) {  // the sparse stand-ins for huge members
                entries.insert(where + " of " + std::to_string(entry.file_size()) + " bytes");
            } else {
                entries.insert(where + "=" + read(entry.path()));
            }
        }
        return entries;
    }

    fs::path root;
};

TEST_F(PackerTest, PacksTheTwoMemberExampleByteForByte) {
    write(root / "game.QOR", "one.dat\r\nup\r\n");
    write(root / "game" / "one.dat", "xyz");
    write(root / "game" / "up", "");

    const tool_run run = run_tool({"game.QOR"}, root);

    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.output, banner + "\n- game.QOR opened with success.\n" + "\nWorking on " +
                              native("game/one.dat") + "... OK!" + "\nWorking on " +
                              native("game/up") + "... OK!" +
                              "\n\n- Everything went okay, game.VEK should be correct.\n");
    const unsigned char expected[88] = {
        'V', 'E', 'K', 'F', 2, 0, 0, 0, 2, 0, 0, 0, 40, 0, 0, 0,          // header
        72, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0,                              // record 1
        'o', 'n', 'e', '.', 'd', 'a', 't', 0, 0, 0, 0, 0,                 //
        80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 'u', 'p', 0, 0,              // record 2
        0, 0, 0, 0, 24, 0, 0, 0,                                          // offset table
        0, 0, 0, 0, 0, 0, 0, 0,                                           // gap
        'x', 'y', 'z', 0, 0, 0, 0, 0,                                     // one.dat
        0, 0, 0, 0, 0, 0, 0, 0,                                           // up, then the end
    };
    EXPECT_EQ(read(root / "game.VEK"), std::string(reinterpret_cast<const char*>(expected), 88));
    EXPECT_EQ(snapshot(root).size(), 5u) << "no temporary file is left";
}

TEST_F(PackerTest, EmptyListingGivesTheEmptyArchive) {
    write(root / "empty.QOR", "");
    const tool_run run = run_tool({"empty.QOR"}, root);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.output, banner + "\n- empty.QOR opened with success.\n" +
                              "\n\n- Everything went okay, empty.VEK should be correct.\n");
    EXPECT_EQ(read(root / "empty.VEK"), std::string("VEKF\x02", 5) + std::string(19, '\0'));
}

TEST_F(PackerTest, WrongArgumentCountPrintsUsageAndTouchesNothing) {
    write(root / "a.QOR", "x\r\n");
    write(root / "b.QOR", "x\r\n");
    const std::set<std::string> before = snapshot(root);
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{}, std::vector<std::string>{"a.QOR", "b.QOR"}}) {
        const tool_run run = run_tool(arguments, root);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.output, banner + "Usage: vek_packer.exe <Input QOR file>\n" +
                                  " Note: QOR file is created by vek_extractor.\n");
        EXPECT_EQ(snapshot(root), before);
    }
}

TEST_F(PackerTest, ArchiveAndMemberFolderAreNamedAfterTheListing) {
    struct Case { const char* run_in; std::string argument; const char* listing; const char* stem; };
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
                  std::string::npos) << run.output;
        EXPECT_NE(run.output.find("okay, " + argument_stem + ".VEK should"), std::string::npos);
        const std::vector<packed_member> expected = {{"m.bin", "member of " + std::string(c.stem)}};
        EXPECT_EQ(unpack(read(root / (std::string(c.stem) + ".VEK"))), expected);
    }
}

TEST_F(PackerTest, AbsoluteListingPathAsFromADropOntoTheProgram) {
    write(root / "game.QOR", "m.bin\r\n");
    write(root / "game" / "m.bin", "abc");
    const tool_run run = run_tool({(root / "game.QOR").string()}, fs::temp_directory_path());
    EXPECT_EQ(run.status, 0) << run.output;
    const std::vector<packed_member> expected = {{"m.bin", "abc"}};
    EXPECT_EQ(unpack(read(root / "game.VEK")), expected);
}

TEST_F(PackerTest, ListingLinesBecomeNamesStoredAsListed) {
    const std::string long_name(253, 'n');
    std::string listing = std::string("lf.bin\n") + "sub\\deep\\x.dat\r\n" + "lf.bin\r\n" +
                          std::string("cut\0tail\r\n", 10) + "a/./b.bin\r\n" + "..x\r\n";
#ifndef _WIN32
    listing += long_name + "\r\n";  // a full-length line; Windows paths would pass MAX_PATH
#endif
    listing += "no-terminator";
    write(root / "game.QOR", listing);
    write(root / "game" / "lf.bin", "12345678");  // a multiple of 8: 8 zero bytes follow
    write(root / "game" / "sub" / "deep" / "x.dat", "deep");
    write(root / "game" / "cut", "c");
    write(root / "game" / "a" / "b.bin", "b");
    write(root / "game" / "..x", "dots");
    write(root / "game" / long_name, "long");
    write(root / "game" / "no-terminator", "");

    const tool_run run = run_tool({"game.QOR"}, root);

    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("Working on " + native("game/sub/deep/x.dat") + "... OK!"),
              std::string::npos) << run.output;
    std::vector<packed_member> expected = {
        {"lf.bin", "12345678"}, {"sub\\deep\\x.dat", "deep"}, {"lf.bin", "12345678"},
        {"cut", "c"},           {"a/./b.bin", "b"},          {"..x", "dots"},
    };
#ifndef _WIN32
    expected.push_back({long_name, "long"});
#endif
    expected.push_back({"no-terminator", ""});
    EXPECT_EQ(unpack(read(root / "game.VEK")), expected);
}

TEST_F(PackerTest, ReplacesAPreviousArchiveOnSuccess) {
    write(root / "game.QOR", "m.bin\r\n");
    write(root / "game" / "m.bin", "new");
    write(root / "game.VEK", std::string(1000, 'o'));
    const tool_run run = run_tool({"game.QOR"}, root);
    EXPECT_EQ(run.status, 0) << run.output;
    const std::vector<packed_member> expected = {{"m.bin", "new"}};
    EXPECT_EQ(unpack(read(root / "game.VEK")), expected);
    EXPECT_EQ(snapshot(root).size(), 4u) << "no temporary file is left";
}

// Each failure prints one "ERROR: " line, ends with status 1 and leaves the folder exactly as
// it was: no archive if there was none, a previous archive byte for byte, no temporary file.
TEST_F(PackerTest, FailuresLeaveEverythingAsItWas) {
    struct Case {
        const char* what;
        std::vector<std::string> arguments;
        std::vector<std::pair<std::string, std::string>> files;  // "name/" makes a folder
        std::string error;
        run_options options{};
    };
    const std::string member_listing = "one.dat\r\n";
    std::vector<Case> cases = {
        {"missing listing", {"missing.QOR"}, {}, "Unable to open \"missing.QOR\"."},
        {"listing is a folder", {"folder.QOR"}, {{"folder.QOR/", ""}},
         "Unable to open \"folder.QOR\"."},
        {"listing without extension", {"pack"}, {{"pack", "one.dat\r\n"}},
         "\"pack\" has no extension, so no archive name can be made from it."},
        {"listing with only a leading dot", {".QOR"}, {{".QOR", "one.dat\r\n"}},
         "\".QOR\" has no extension, so no archive name can be made from it."},
        {"listing is the archive", {"game.VEK"}, {{"game.VEK", "one.dat\r\n"}},
         "The archive \"game.VEK\" would replace the listing itself."},
        {"missing member", {"game.QOR"}, {{"game.QOR", "one.dat\r\nnope.dat\r\n"}},
         "Unable to open \"" + native("game/nope.dat") + "\"."},
        {"blank line", {"game.QOR"}, {{"game.QOR", "one.dat\r\n\r\n"}},
         "Unable to open \"" + native("game/") + "\"."},
        {"member is a folder", {"game.QOR"}, {{"game.QOR", "sub\r\n"}, {"game/sub/", ""}},
         "Unable to open \"" + native("game/sub") + "\"."},
        {"parent folder", {"game.QOR"}, {{"game.QOR", "one.dat\r\n../secret\r\n"}, {"secret", "s"}},
         "\"../secret\" (line 2 of \"game.QOR\") points outside \"game\"; refused."},
        {"parent behind a backslash", {"game.QOR"},
         {{"game.QOR", "sub\\..\\..\\secret\r\n"}, {"secret", "s"}},
         "\"sub\\..\\..\\secret\" (line 1 of \"game.QOR\") points outside \"game\"; refused."},
        {"absolute name", {"game.QOR"}, {{"game.QOR", "/etc/hostname\r\n"}},
         "\"/etc/hostname\" (line 1 of \"game.QOR\") points outside \"game\"; refused."},
        {"drive name", {"game.QOR"}, {{"game.QOR", "C:x\r\n"}},
         "\"C:x\" (line 1 of \"game.QOR\") points outside \"game\"; refused."},
        {"over-long line", {"game.QOR"},
         {{"game.QOR", "one.dat\r\n" + std::string(300, 'x') + "\r\n"}},
         "Line 2 of \"game.QOR\" is longer than 255 bytes."},
#ifdef _WIN32
        {"listing is the archive but for case", {"GAME.vek"}, {{"GAME.vek", "one.dat\r\n"}},
         "The archive \"GAME.VEK\" would replace the listing itself."},
#else
        {"write fails part way", {"game.QOR"},
         {{"game.QOR", "one.dat\r\nbig.dat\r\n"}, {"game/big.dat", std::string(20000, 'b')}},
         "Unable to write \"game.VEK\".", {8192, 0, ""}},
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
                else write(root / name, bytes);
            }
            if (with_previous_archive && !fs::exists(root / "game.VEK")) {
                write(root / "game.VEK", "an older archive");
            }
            const std::set<std::string> before = snapshot(root);

            const tool_run run = run_tool(c.arguments, root, c.options);

            EXPECT_EQ(run.status, 1);
            const std::string line = "ERROR: " + c.error + "\n";
            EXPECT_TRUE(run.output.size() >= line.size() &&
                        run.output.compare(run.output.size() - line.size(), line.size(), line) == 0)
                << run.output;
            EXPECT_EQ(run.output.find("ERROR: "), run.output.rfind("ERROR: ")) << run.output;
            EXPECT_EQ(snapshot(root), before);
        }
    }
}

TEST_F(PackerTest, ArchiveOverAFolderIsAWriteFailure) {
    write(root / "game.QOR", "one.dat\r\n");
    write(root / "game" / "one.dat", "1");
    fs::create_directories(root / "game.VEK" / "keep");
    const std::set<std::string> before = snapshot(root);
    const tool_run run = run_tool({"game.QOR"}, root);
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.output.find("OK!\nERROR: Unable to write \"game.VEK\".\n"), std::string::npos)
        << run.output;
    EXPECT_EQ(snapshot(root), before);
}

// Sizes are checked before a member is read, so sparse files stand in for huge members.
TEST_F(PackerTest, HugeMembersAreRefusedBeforeReading) {
    constexpr std::uintmax_t gib = 1u << 30;
    const char* const too_large[] = {"\"", "\" is too large for a VEK archive.\n"};
    struct Case {
        const char* what;
        std::vector<std::pair<const char*, std::uintmax_t>> members;
        const char* refused;
        const char* const* error;  // the error line's text before and after the member path
        run_options options{};
    };
    [[maybe_unused]] const char* const no_memory[] = {"Not enough memory to read \"", "\".\n"};
    std::vector<Case> cases = {
        {"a 2 GiB member", {{"huge.bin", 2 * gib}}, "huge.bin", too_large},
        {"a member one byte short of 2 GiB", {{"huge.bin", 2 * gib - 1}}, "huge.bin", too_large},
        {"two members of 1 GiB", {{"a.bin", gib}, {"b.bin", gib}}, "b.bin", too_large},
#if !defined(_WIN32) && !defined(__SANITIZE_ADDRESS__)  // ASan's shadow won't fit RLIMIT_AS
        {"a member that does not fit in memory", {{"one.dat", 1}, {"big.bin", gib + gib / 2}},
         "big.bin", no_memory, {0, std::int64_t{1} << 30, ""}},
#endif
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(root);
        std::string listing;
        std::uintmax_t total = 0;
        for (const auto& [name, size] : c.members) {
            write(root / "game" / name, "");
            fs::resize_file(root / "game" / name, size);
            listing += std::string(name) + "\r\n";
            total += size;
        }
        write(root / "game.QOR", listing);
        write(root / "game.VEK", "an older archive");
        if (total > 2 * gib && fs::space(root).available < 3 * gib) {
            std::cout << "skipped: not enough free disk space to pack 1 GiB\n";
            continue;
        }
        const std::set<std::string> before = snapshot(root);

        const tool_run run = run_tool({"game.QOR"}, root, c.options);

        EXPECT_EQ(run.status, 1);
        const std::string path = native("game/" + std::string(c.refused));
        const std::string line = "ERROR: " + std::string(c.error[0]) + path + c.error[1];
        EXPECT_NE(run.output.find("Working on " + path + "... " + line), std::string::npos)
            << run.output;
        EXPECT_EQ(snapshot(root), before);
    }
}

#ifndef _WIN32
TEST_F(PackerTest, TerminationMidRunRemovesTheTemporaryFile) {
    write(root / "game.QOR", "one.dat\r\nwait\r\n");
    write(root / "game" / "one.dat", "1");
    write(root / "game.VEK", "an older archive");
    // Opening a FIFO blocks until a writer comes, which holds the run inside the data pass.
    ASSERT_EQ(mkfifo((root / "game" / "wait").c_str(), 0600), 0);
    const std::set<std::string> before = snapshot(root);

    const tool_run run = run_tool({"game.QOR"}, root, {0, 0, "Working on game/wait... "});

    EXPECT_EQ(run.status, 128 + SIGTERM) << run.output;
    EXPECT_EQ(snapshot(root), before);
}

#endif

#ifdef _WIN32
TEST_F(PackerTest, WildcardsAreExpandedBeforeTheArgumentCount) {
    write(root / "game.QOR", "m.bin\r\n");
    write(root / "game" / "m.bin", "m");
    write(root / "other.QOR", "m.bin\r\n");

    const tool_run two = run_tool({"*.QOR"}, root);
    EXPECT_EQ(two.status, 1);
    EXPECT_NE(two.output.find("Usage: vek_packer.exe <Input QOR file>\n"), std::string::npos);

    const tool_run one = run_tool({"ga*.QOR"}, root);
    EXPECT_EQ(one.status, 0) << one.output;
    const std::vector<packed_member> expected = {{"m.bin", "m"}};
    EXPECT_EQ(unpack(read(root / "game.VEK")), expected);
}
#endif

}  // namespace
