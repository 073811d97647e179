// Runs the built tool in scratch folders and checks what a user sees: the archive's bytes,
// the console text, the exit status and what is left on disk.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "file_access.h"
#include "paths.h"
#include "temporary_archive.h"
#include "version.h"
#include "run_tool.h"
#include "two_member_example.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace {

const std::string banner =
    "\nVEK Packer\n----------\n"
    "Packs the files a QOR listing names into one VEK archive.\n\n";

// The usage text, under the name the program is run by.
#ifdef _WIN32
const std::string program = "vek_packer.exe";
#else
const std::string program = "vek_packer";
#endif
const std::string usage_text = banner + "Usage: " + program + " <Input QOR file>\n" +
                               " Note: QOR file is created by vek_extractor.\n " + program +
                               " --help shows this text, " + program + " --version the version.\n";

// A path as the tool prints it: '/' becomes the native separator.
std::string native(std::string path) {
#ifdef _WIN32
    std::replace(path.begin(), path.end(), '/', '\\');
#endif
    return path;
}

// The system's words for a file that does not exist, as the tool's error lines give them.
std::string no_such_file() {
#ifdef _WIN32
    SetLastError(ERROR_FILE_NOT_FOUND);
#else
    errno = ENOENT;
#endif
    return vek::last_error_text();
}

// The words for an archive path that is a folder.
#ifdef _WIN32
const std::string is_a_folder = "it is a folder";
#else
const std::string is_a_folder = std::strerror(EISDIR);
#endif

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
    void SetUp() override { root = make_scratch_folder(); }
    void TearDown() override { remove_scratch_folder(root); }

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
#ifdef _WIN32
        // Listed through the system's own calls in the \\?\ form, joined with '\\': the C++
        // runtime's listing loses its way past 260 characters under Wine.
        std::wstring whole = fs::absolute(folder).make_preferred().wstring();
        if (whole.rfind(L"\\\\?\\", 0) != 0) whole = L"\\\\?\\" + whole;
        list_below(whole, "", entries);
#else
        for (const auto& entry : fs::recursive_directory_iterator(folder)) {
            const std::string where =
                entry.path().generic_u8string().substr(folder.generic_u8string().size() + 1);
            const bool regular = entry.is_regular_file();
            add_entry(entries, where, entry.path(), !regular, regular ? entry.file_size() : 0);
        }
#endif
        return entries;
    }

    // One entry of a snapshot: a folder ("name/"), a file and its bytes ("name=bytes"), or a
    // file past 1 MiB, one of the sparse stand-ins for huge members, by its size.
    static void add_entry(std::set<std::string>& entries, const std::string& where,
                          const fs::path& path, bool folder, std::uintmax_t size) {
        if (folder) {
            entries.insert(where + "/");
        } else if (size > (64u << 20)) {
            // The huge sparse members of the size-limit tests, which no run writes, by size.
            entries.insert(where + " of " + std::to_string(size) + " bytes");
        } else if (size > (1u << 20)) {
            // Large files by a digest of every byte: FNV-1a over 64-bit words, whose every
            // step is one to one, so that any one word changed changes it.
            std::ifstream in(path, std::ios::binary);
            std::vector<char> chunk(1 << 20);
            std::uint64_t digest = 14695981039346656037u;
            while (in.read(chunk.data(), static_cast<std::streamsize>(chunk.size())) || in.gcount() > 0) {
                const auto got = static_cast<std::size_t>(in.gcount());
                chunk.resize(got + 7, '\0');  // a short last word is padded with zeros
                for (std::size_t at = 0; at < got; at += 8) {
                    std::uint64_t word;
                    std::memcpy(&word, chunk.data() + at, sizeof word);
                    digest = (digest ^ word) * 1099511628211u;
                }
                chunk.resize(1 << 20);
            }
            entries.insert(where + " of " + std::to_string(size) + " bytes, digest " +
                           std::to_string(digest));
        } else {
            entries.insert(where + "=" + read(path));
        }
    }

#ifdef _WIN32
    static void list_below(const std::wstring& folder, const std::string& prefix,
                           std::set<std::string>& entries) {
        WIN32_FIND_DATAW found;
        const HANDLE search = FindFirstFileW((folder + L"\\*").c_str(), &found);
        if (search == INVALID_HANDLE_VALUE) return;
        do {
            const std::wstring name = found.cFileName;
            if (name == L"." || name == L"..") continue;
            const std::wstring path = folder + L"\\" + name;
            const std::string where = prefix + fs::path(name).u8string();
            const bool is_folder = (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
            const std::uintmax_t size =
                (std::uintmax_t{found.nFileSizeHigh} << 32) | found.nFileSizeLow;
            add_entry(entries, where, fs::path(path), is_folder, size);
            if (is_folder) list_below(path, where + "/", entries);
        } while (FindNextFileW(search, &found));
        FindClose(search);
    }
#endif

    // The names of every file ("name") and folder ("name/") below `folder`.
    static std::set<std::string> names_below(const fs::path& folder) {
        std::set<std::string> names;
        for (const auto& entry : fs::recursive_directory_iterator(folder)) {
            names.insert(entry.path().generic_u8string().substr(folder.generic_u8string().size() + 1) +
                         (entry.is_directory() ? "/" : ""));
        }
        return names;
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
    EXPECT_EQ(read(root / "game.VEK"), two_member_example());
    EXPECT_EQ(names_below(root), (std::set<std::string>{"game.QOR", "game/", "game/one.dat",
                                                        "game/up", "game.VEK"}))
        << "no temporary file is left";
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
        EXPECT_EQ(run.output, usage_text);
        EXPECT_EQ(snapshot(root), before);
    }
}

// The arguments that ask about the tool: the usage text with status 0, or the version. They
// have no extension, so the tool could never pack a listing of that name; a file of that
// name changes nothing, and folders are left as they are.
TEST_F(PackerTest, AskingForHelpOrTheVersion) {
    const std::string& usage = usage_text;
    struct Case { const char* argument; std::string output; };
    const Case cases[] = {
        {"--help", usage},
        {"-h", usage},
        {"/?", usage},
        {"--version", std::string("VEK Packer ") + VEK_PACKER_VERSION + "\n"},
    };
    write(root / "--help", "one.dat\r\n");
    const std::set<std::string> before = snapshot(root);
    for (const Case& c : cases) {
        const tool_run run = run_tool({c.argument}, root);
        EXPECT_EQ(run.status, 0) << c.argument;
        EXPECT_EQ(run.output, c.output) << c.argument;
        EXPECT_EQ(snapshot(root), before);
    }
    const tool_run two = run_tool({"--help", "--version"}, root);
    EXPECT_EQ(two.status, 1);
    EXPECT_EQ(two.output, usage);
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
    // A UTF-8 byte-order mark before the first line is not part of its name.
    std::string listing = std::string("\xEF\xBB\xBFlf.bin\n") + "sub\\deep\\x.dat\r\n" + "lf.bin\r\n" +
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
    EXPECT_EQ(names_below(root),
              (std::set<std::string>{"game.QOR", "game/", "game/m.bin", "game.VEK"}))
        << "no temporary file is left";
}

[[maybe_unused]] std::string repeated(const std::string& text, std::size_t times) {
    std::string out;
    out.reserve(text.size() * times);
    for (std::size_t i = 0; i < times; ++i) out += text;
    return out;
}

// Each failure prints one "ERROR: " line, ends with status 1 and leaves the folder exactly as
// it was: no archive if there was none, a previous archive byte for byte, no temporary file.
TEST_F(PackerTest, FailuresLeaveEverythingAsItWas) {
    struct Case {
        const char* what;
        std::vector<std::string> arguments;
        // "name/" makes a folder, "name|" a FIFO
        std::vector<std::pair<std::string, std::string>> files;
        std::string error;
        bool before_any_member = true;  // no member is opened before the error
        run_options options{};
    };
    [[maybe_unused]] const std::string drive = root.string().substr(0, 2);  // "Z:" under Wine
    const std::string not_found = ": " + no_such_file() + ".";
    std::vector<Case> cases = {
        {"missing listing", {"missing.QOR"}, {}, "Unable to open \"missing.QOR\"" + not_found},
        {"listing is a folder", {"folder.QOR"}, {{"folder.QOR/", ""}},
         "\"folder.QOR\" is a folder; give a QOR listing."},
        {"the member folder instead of its listing", {"game"}, {{"game.QOR", "one.dat\r\n"}},
         "\"game\" is a folder; give its listing, such as \"game.QOR\"."},
        {"listing without extension", {"pack"}, {{"pack", "one.dat\r\n"}},
         "\"pack\" has no extension, so no archive name can be made from it."},
        {"listing with only a leading dot", {".QOR"}, {{".QOR", "one.dat\r\n"}},
         "\".QOR\" has no extension, so no archive name can be made from it."},
        {"listing is the archive", {"game.VEK"}, {{"game.VEK", "one.dat\r\n"}},
         "The archive \"game.VEK\" would replace the listing itself."},
        {"missing member", {"game.QOR"}, {{"game.QOR", "one.dat\r\nnope.dat\r\n"}},
         "Unable to open \"" + native("game/nope.dat") + "\"" + not_found, false},
        {"blank line", {"game.QOR"}, {{"game.QOR", "one.dat\r\n\r\n"}},
         "Line 2 of \"game.QOR\" is blank; a member needs a name."},
        {"member is a folder", {"game.QOR"}, {{"game.QOR", "sub\r\n"}, {"game/sub/", ""}},
         "Unable to open \"" + native("game/sub") + "\": it is a folder.", false},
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
        {"listing that leaves \".\" for the member folder", {"..QOR"}, {{"..QOR", "one.dat\r\n"}},
         "\"..QOR\" would name its member folder \".\", which is no folder of its own; rename "
         "the listing."},
        {"UTF-16 listing", {"game.QOR"}, {{"game.QOR", std::string("\xFF\xFEo\0n\0e\0", 8)}},
         "\"game.QOR\" is UTF-16 text; a listing must be 8-bit text."},
        {"UTF-16 listing, big-endian", {"game.QOR"}, {{"game.QOR", std::string("\xFE\xFF\0o", 4)}},
         "\"game.QOR\" is UTF-16 text; a listing must be 8-bit text."},
        {"archive path is a folder", {"game.QOR"}, {{"game.QOR", "one.dat\r\n"}, {"game.VEK/", ""}},
         "Unable to open \"game.VEK\": " + is_a_folder + "."},
#ifdef _WIN32
        {"listing is the archive but for case", {"GAME.vek"}, {{"GAME.vek", "one.dat\r\n"}},
         "The archive \"GAME.VEK\" would replace the listing itself."},
        {"drive but no file name before the extension", {drive + ".QOR"}, {{".QOR", "one.dat\r\n"}},
         "\"" + drive + ".QOR\" has no extension, so no archive name can be made from it."},
#else
        // Opened ahead of its turn, a FIFO must neither hold the run up nor be read.
        {"member is a FIFO", {"game.QOR"}, {{"game.QOR", "one.dat\r\nfifo\r\n"}, {"game/fifo|", ""}},
         "Unable to open \"game/fifo\": it is not a regular file.", false},
        {"listing named ...", {"..."}, {{"...", "one.dat\r\n"}},
         "\"...\" would name its member folder \"..\", which is no folder of its own; rename "
         "the listing."},
        {"listing named sub/...", {"sub/..."}, {{"sub/...", "one.dat\r\n"}},
         "\"sub/...\" would name its member folder \"sub/..\", which is no folder of its own; "
         "rename the listing."},
        {"listing is a FIFO", {"game.QOR"}, {{"game.QOR|", ""}},
         "Unable to open \"game.QOR\": it is not a regular file."},
#ifndef __SANITIZE_ADDRESS__  // ASan's shadow memory won't fit an address space limit
        // 10 million names don't fit in 256 MiB.
        {"memory runs out while the listing is indexed", {"game.QOR"},
         {{"game.QOR", repeated("a\r\n", 10000000)}}, "Not enough memory to pack \"game.QOR\".",
         true, {0, 256 << 20, false}},
        // Every line takes at least 20 bytes of the tables: 108 million lines can't fit, and
        // are refused before 108 million names (3.4 GB of them) would be taken.
        {"more lines than the tables can hold", {"game.QOR"},
         {{"game.QOR", std::string(108000000, '\n')}},
         "\"game.QOR\" names too many members for a VEK archive.", true, {0, 512 << 20, false}},
#endif
        // A real file size limit, with SIGXFSZ at its default action as a shell leaves it.
        {"write fails part way", {"game.QOR"},
         {{"game.QOR", "one.dat\r\nbig.dat\r\n"}, {"game/big.dat", std::string(20000, 'b')}},
         "Unable to write \"game.VEK\": File too large.", false, {8192, 0, false}},
        // The archive would be 64 bytes: the member ends at 60, the padding goes past it.
        {"write fails in the final padding", {"game.QOR"}, {{"game.QOR", "one.dat\r\n"}},
         "Unable to write \"game.VEK\": File too large.", false, {60, 0, false}},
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
                else if (name.back() == '|') mkfifo((root / name.substr(0, name.size() - 1)).c_str(), 0600);
#endif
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
            // The error starts its own line, or follows the "Working on" of its member.
            const std::string before_error = run.output.substr(0, run.output.find("ERROR: "));
            EXPECT_TRUE(before_error.back() == '\n' ||
                        before_error.compare(before_error.size() - 4, 4, "... ") == 0)
                << run.output;
            if (c.before_any_member) {
                EXPECT_EQ(run.output.find("Working on"), std::string::npos) << run.output;
            }
            EXPECT_EQ(snapshot(root), before);
        }
    }
}

// One run tells every problem: every listing line that can't name a member, before anything
// is touched, and every member that can't be packed, once the first one stops the copying;
// the first is the "ERROR: " line, each further one a line of its own, 20 at the most.
TEST_F(PackerTest, OneRunTellsEveryProblem) {
    std::string listing = "one.dat\r\n\r\n" + std::string(300, 'x') + "\r\n../up\r\n";
    for (int i = 0; i < 25; ++i) listing += "\r\n";
    write(root / "game.QOR", listing);
    write(root / "game" / "one.dat", "1");
    std::set<std::string> before = snapshot(root);

    tool_run run = run_tool({"game.QOR"}, root);

    EXPECT_EQ(run.status, 1);
    std::string expected = "ERROR: Line 2 of \"game.QOR\" is blank; a member needs a name.\n"
                           "  Line 3 of \"game.QOR\" is longer than 255 bytes.\n"
                           "  \"../up\" (line 4 of \"game.QOR\") points outside \"game\"; refused.\n";
    for (int line = 5; line <= 22; ++line) {
        expected += "  Line " + std::to_string(line) + " of \"game.QOR\" is blank; a member needs a name.\n";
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
              "Working on " + native("game/one.dat") + "... OK!\n" +
              "Working on " + native("game/missing1") + "... ERROR: Unable to open \"" +
              native("game/missing1") + "\"" + missing +
              "  Unable to open \"" + native("game/missing2") + "\"" + missing +
              "  Unable to open \"" + native("game/sub") + "\": it is a folder.\n");
    EXPECT_EQ(snapshot(root), before);
}

// Sizes are checked before a member is read, so sparse files stand in for huge members.
TEST_F(PackerTest, HugeMembersAreRefusedBeforeReading) {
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
        {"a member one byte short of 2 GiB", {{"huge.bin", 2 * gib - 1}}, "huge.bin",
         past_the_limit},
        {"two members of 1 GiB", {{"a.bin", gib}, {"b.bin", gib}}, "b.bin", past_the_limit},
        // Starts at 48 and ends 8 bytes before 2 GiB, so the padding ends the archive at
        // exactly 2 GiB: one byte more than a 32-bit field can point to.
        {"a member that makes the archive exactly 2 GiB", {{"huge.bin", 2 * gib - 56}},
         "huge.bin", past_the_limit},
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

// A listing that names one member `count` times under a long name: its output runs far past
// a pipe's capacity, so a run whose output nobody reads stops inside the data pass.
void write_busy_listing(const fs::path& folder, const std::string& stem, int count) {
    const std::string name(240, 'm');
    std::string listing;
    for (int i = 0; i < count; ++i) listing += name + "\r\n";
    std::ofstream(folder / (stem + ".QOR"), std::ios::binary) << listing;
    fs::create_directories(folder / stem);
    std::ofstream(folder / stem / name, std::ios::binary) << "m";
}

// The temporary files of the runs on archives in `folder`.
std::vector<std::string> temporaries(const fs::path& folder) {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind(".vek_packer-", 0) == 0) found.push_back(name);
    }
    return found;
}

// Waits until runs have created `count` temporary files in `folder`.
bool temporaries_appear(const fs::path& folder, std::size_t count = 1) {
    for (int tries = 0; tries < 3000; ++tries) {
        if (temporaries(folder).size() >= count) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

#ifndef _WIN32
// strace options under which the run's unnamed temporary file is refused, as a file system
// without them refuses it (EOPNOTSUPP), so that the run writes a named one. The call is found
// in a clean traced run of the same command in a copy of `folder`. Empty where strace can't
// trace here.
std::vector<std::string> refusing_unnamed_files(const std::vector<std::string>& arguments,
                                                const fs::path& folder) {
    if (strace_path().empty()) return {};
    const fs::path copy = make_scratch_folder();
    fs::copy(folder, copy, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    const std::string trace = copy.string() + ".trace";
    started_tool clean = start_traced({"-o", trace}, arguments, copy);
    finish(clean);
    int openat_calls = 0;
    bool found = false;
    for (const auto& [name, line] : traced_calls(trace)) {
        if (name != "openat") continue;
        ++openat_calls;
        if (line.find("O_TMPFILE") != std::string::npos) {
            found = true;
            break;
        }
    }
    std::remove(trace.c_str());
    remove_scratch_folder(copy);
    if (!found) return {};
    return {"-e", "inject=openat:error=EOPNOTSUPP:when=" + std::to_string(openat_calls)};
}

// The process id of the tool that strace runs, once it has started: the child of strace that
// runs the tool's program (strace first starts children of its own, to try what the system
// can do).
pid_t traced_tool(const started_tool& tracer) {
    const std::string children = "/proc/" + std::to_string(tracer.process) + "/task/" +
                                 std::to_string(tracer.process) + "/children";
    for (int tries = 0; tries < 3000; ++tries) {
        std::ifstream listed(children);
        for (pid_t child = 0; listed >> child;) {
            std::error_code error;
            const fs::path program = fs::read_symlink("/proc/" + std::to_string(child) + "/exe", error);
            if (!error && program == fs::path(tool_path())) return child;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
}
#endif

// A run that writes its archive into a named temporary file: on Windows every run; on Linux a
// run on a file system that has no unnamed files. `tool` is the process to signal.
struct named_run {
    started_tool started;
    std::intptr_t tool = -1;
};

// Starts such a run, with `strace_options` as well on Linux. False where it can't be made.
bool start_named_run(named_run& run, const std::vector<std::string>& arguments,
                     const fs::path& folder, std::vector<std::string> strace_options = {}) {
#ifdef _WIN32
    (void)strace_options;
    run.started = start_tool(arguments, folder);
    run.tool = run.started.process;
#else
    const std::vector<std::string> refusing = refusing_unnamed_files(arguments, folder);
    if (refusing.empty()) return false;
    strace_options.insert(strace_options.end(), refusing.begin(), refusing.end());
    strace_options.insert(strace_options.begin(), {"-o", "/dev/null"});
    run.started = start_traced(strace_options, arguments, folder);
    run.tool = traced_tool(run.started);
#endif
    return run.tool != -1;
}

// Ends the tool itself at once, the way SIGKILL or End task does.
void kill_now(named_run& run) {
#ifdef _WIN32
    stop_now(run.started);
#else
    kill(static_cast<pid_t>(run.tool), SIGKILL);
#endif
}

// A run that is killed outright (SIGKILL, End task) runs no cleanup. Where its temporary file
// had no name, nothing of it is left. Where it had one, the next run on the same archive
// removes what it left, and only that.
TEST_F(PackerTest, TheNextRunRemovesWhatAKilledRunLeft) {
    write_busy_listing(root, "game", 2000);
    write_busy_listing(root, "other", 2000);
    write(root / "game.VEK", "an older archive");
#ifndef _WIN32
    {
        const std::set<std::string> before = snapshot(root);
        started_tool killed = start_tool({"game.QOR"}, root);
        read_until(killed, "Working on");
        stop_now(killed);
        finish(killed);
        EXPECT_EQ(snapshot(root), before) << "an unnamed temporary file goes with the run";
    }
#endif
    for (const char* listing : {"game.QOR", "other.QOR"}) {
        named_run killed;
        if (!start_named_run(killed, {listing}, root)) GTEST_SKIP() << "strace can't trace here";
        ASSERT_TRUE(temporaries_appear(root, listing[0] == 'g' ? 1 : 2));
        kill_now(killed);
        finish(killed.started);
    }
    const std::vector<std::string> left = temporaries(root);
    ASSERT_EQ(left.size(), 2u);
    EXPECT_EQ(read(root / "game.VEK"), "an older archive");

    const tool_run next = run_tool({"game.QOR"}, root);

    EXPECT_EQ(next.status, 0) << next.output.substr(next.output.size() - 200);
    EXPECT_EQ(unpack(read(root / "game.VEK")).size(), 2000u);
    const std::vector<std::string> still = temporaries(root);
    ASSERT_EQ(still.size(), 1u) << "the other archive's leftover stays for its own next run";
    EXPECT_EQ(fs::path(still[0]).extension(), ".tmp");
    EXPECT_NE(std::find(left.begin(), left.end(), still[0]), left.end());
}

// Two runs on one listing at once: the second does not take the first one's named temporary
// file for a leftover, and finishes with a whole archive. The first then finds at the archive
// path a file it did not check, and leaves it as it is (POSIX).
TEST_F(PackerTest, TwoRunsAtOnceLeaveEachOthersFilesAlone) {
    write_busy_listing(root, "game", 2000);
    named_run first;
    if (!start_named_run(first, {"game.QOR"}, root)) GTEST_SKIP() << "strace can't trace here";
    ASSERT_TRUE(temporaries_appear(root));

    const tool_run second = run_tool({"game.QOR"}, root);
    EXPECT_EQ(second.status, 0) << second.output.substr(second.output.size() - 200);
    EXPECT_EQ(temporaries(root).size(), 1u) << "the first run's file is still there";
    const std::string archive = read(root / "game.VEK");
    EXPECT_EQ(unpack(archive).size(), 2000u);

    const tool_run first_run = finish(first.started);
#ifdef _WIN32
    // Windows renames over whatever is there.
    EXPECT_EQ(first_run.status, 0) << first_run.output.substr(first_run.output.size() - 200);
    EXPECT_EQ(unpack(read(root / "game.VEK")).size(), 2000u);
#else
    EXPECT_EQ(first_run.status, 1);
    EXPECT_NE(first_run.output.find("OK!\nERROR: \"game.VEK\" was made by another program while "
                                    "packing; nothing was changed.\n"),
              std::string::npos)
        << first_run.output.substr(first_run.output.size() - 200);
    EXPECT_EQ(read(root / "game.VEK"), archive);
#endif
    EXPECT_TRUE(temporaries(root).empty());
}

// Bytes that differ from position to position and from member to member, so that a piece
// copied to the wrong place, twice or not at all shows.
std::string patterned(std::size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    std::uint32_t state = seed * 2654435761u + 1;
    for (char& c : bytes) {
        state = state * 1664525u + 1013904223u;
        c = static_cast<char>(state >> 24);
    }
    return bytes;
}

// The run's memory does not grow with its members: at most 16 MiB resident. Where it can't be
// measured (Windows, no /usr/bin/time, AddressSanitizer's own memory) the test says so.
void expect_small_peak_memory(const tool_run& run) {
#if defined(_WIN32) || defined(__SANITIZE_ADDRESS__)
    (void)run;  // no resident size to read that is the tool's own
#else
    if (run.peak_memory_kib < 0) GTEST_SKIP() << "peak memory not measured: /usr/bin/time is missing";
    EXPECT_LE(run.peak_memory_kib, 16 * 1024) << "KiB";
#endif
}

// Members of sizes around the size from which the system copies them and around the pieces
// they go in where it does not, in an order that puts small members after large ones. They
// pack exactly into a new archive (copied by the system on Linux), over a previous one and
// from another file system (/dev/shm), which the system won't copy from (in pieces); Windows
// always copies in pieces. Memory stays the same whatever the sizes.
TEST_F(PackerTest, MembersOfSizesAroundTheCopySizesPackExactly) {
    const std::int64_t from = vek::system_copy_from, piece = vek::copy_piece_size;
    const std::int64_t sizes[] = {7,         from - 1,  from,  0,         from + 1, 3,
                                  piece - 1, piece,     5,     piece + 1, 2 * piece + 3, 1};
    std::string listing;
    std::vector<packed_member> expected;
    for (std::size_t i = 0; i < std::size(sizes); ++i) {
        const std::string name = "m" + std::to_string(i) + ".bin";
        listing += name + "\r\n";
        expected.push_back({name, patterned(static_cast<std::size_t>(sizes[i]), unsigned(i))});
    }
    struct Setup { const char* what; fs::path members_in; bool previous_archive; };
    std::vector<Setup> setups = {{"members beside a new archive", root / "game", false},
                                 {"members beside an archive they replace", root / "game", true}};
#ifndef _WIN32
    char shm_folder[] = "/dev/shm/vek_packer_XXXXXX";
    const bool other_file_system = mkdtemp(shm_folder) != nullptr;
    struct stat here {}, there {};
    if (other_file_system && stat(root.c_str(), &here) == 0 && stat(shm_folder, &there) == 0 &&
        here.st_dev != there.st_dev) {
        setups.push_back({"members on another file system", fs::path(shm_folder) / "game", false});
    }
#endif
    for (const Setup& setup : setups) {
        SCOPED_TRACE(setup.what);
        fs::remove_all(root);
        fs::create_directories(root);
        write(root / "game.QOR", listing);
        for (const packed_member& member : expected) write(setup.members_in / member.name, member.bytes);
        if (setup.members_in != root / "game") fs::create_directory_symlink(setup.members_in, root / "game");
        if (setup.previous_archive) write(root / "game.VEK", "an older archive");

        run_options measured;
        measured.measure_peak_memory = true;
        const tool_run run = run_tool({"game.QOR"}, root, measured);

        EXPECT_EQ(run.status, 0) << run.output;
        EXPECT_EQ(unpack(read(root / "game.VEK")), expected);
        expect_small_peak_memory(run);
    }
#ifndef _WIN32
    if (other_file_system) fs::remove_all(shm_folder);
    if (setups.size() < 3) GTEST_SKIP() << "no other file system at /dev/shm to copy from";
#endif
}

#ifndef _WIN32
// Reads `count` bytes of a file from `offset` on, for archives too large to read whole.
std::string read_range(const fs::path& file, std::uint64_t offset, std::size_t count) {
    std::ifstream in(file, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset));
    std::string bytes(count, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(count));
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    return bytes;
}

// A member of nearly 2 GiB (sparse, with marks at both ends) packs under an address space
// limit of 256 MiB, and the run's resident memory stays below 16 MiB.
TEST_F(PackerTest, ANearly2GiBMemberPacksInAFixedAmountOfMemory) {
    constexpr std::uint64_t size = std::uint64_t{1900} << 20;
    if (fs::space(root).available < 2 * size + (std::uint64_t{1} << 30)) {
        GTEST_SKIP() << "not enough free disk space to write a 1.9 GiB archive";
    }
    write(root / "game.QOR", "first.bin\r\nhuge.bin\r\nlast.bin\r\n");
    write(root / "game" / "first.bin", "first");
    write(root / "game" / "huge.bin", "head");
    fs::resize_file(root / "game" / "huge.bin", size);
    {
        std::fstream huge(root / "game" / "huge.bin", std::ios::binary | std::ios::in | std::ios::out);
        huge.seekp(static_cast<std::streamoff>(size - 4));
        huge.write("tail", 4);
        ASSERT_TRUE(huge.good());
    }
    write(root / "game" / "last.bin", "last");
    run_options options;
    options.measure_peak_memory = true;
#ifndef __SANITIZE_ADDRESS__  // ASan's shadow memory won't fit an address space limit
    options.memory_limit = std::int64_t{256} << 20;
#endif

    const tool_run run = run_tool({"game.QOR"}, root, options);

    EXPECT_EQ(run.status, 0) << run.output;
    expect_small_peak_memory(run);
    // Three 24-byte records from 16, the offset table to 100: the members at 104, 112 and
    // 112 + size rounded up to the next multiple of 8.
    const fs::path archive = root / "game.VEK";
    const std::uint64_t last_at = (112 + size) / 8 * 8 + 8;
    ASSERT_EQ(fs::file_size(archive), last_at + 8);
    const std::string header = read_range(archive, 0, 112);
    EXPECT_EQ(u32_at(header, 8), 3u);
    EXPECT_EQ(u32_at(header, 16 + 24), 112u);
    EXPECT_EQ(u32_at(header, 16 + 24 + 4), size);
    EXPECT_EQ(u32_at(header, 16 + 48), last_at);
    EXPECT_EQ(read_range(archive, 104, 5), "first");
    EXPECT_EQ(read_range(archive, 112, 4), "head");
    EXPECT_EQ(read_range(archive, 112 + size - 4, 4), "tail");
    EXPECT_EQ(read_range(archive, last_at, 8), std::string("last\0\0\0\0", 8));
}

// The read rules of the copy, with the faults made for real by strace: a member cut short,
// grown or rewritten while it is copied (the run is held for a moment where the copy starts,
// and the test changes the file then), a read that fails part way, and a system that refuses
// to copy or copies nothing, where the pieces take over. A member that yields fewer bytes, or
// whose size or times changed while it was copied, stops the run and leaves everything as it
// was. New archives are copied by the system; over a previous archive, and from another file
// system, in pieces.
TEST_F(PackerTest, AMemberChangedWhileItIsCopiedStopsTheRun) {
    if (strace_path().empty()) GTEST_SKIP() << "strace is missing or may not trace here";
    const std::int64_t size = 2 * vek::copy_piece_size + 3;
    const std::string bytes = patterned(static_cast<std::size_t>(size), 7);
    enum class change { none, cut, grow, rewrite };
    const int preads_before = calls_before_main()["pread64"];
    // 1.5 s where the copy starts: the system's copy, or the first piece's read.
    const std::string hold_copy = "copy_file_range:delay_enter=1500000:when=1";
    const std::string hold_piece =
        "pread64:delay_enter=1500000:when=" + std::to_string(preads_before + 1);
    struct Case {
        std::string what;
        bool other_file_system, previous_archive;
        std::string inject;
        change made;
        std::string error;  // the error line, empty where the run succeeds
    };
    const std::string short_read = "Error reading \"game/big.bin\"?\n";
    const std::string changed =
        "\"game/big.bin\" changed while it was read; run again once it is written.\n";
    std::vector<Case> cases = {
        {"cut short while copied by the system", false, false, hold_copy, change::cut, short_read},
        {"cut short while copied in pieces", false, true, hold_piece, change::cut, short_read},
        {"cut short while copied from another file system", true, false, hold_copy, change::cut,
         short_read},
        {"grown while copied by the system", false, false, hold_copy, change::grow, changed},
        {"grown while copied in pieces", false, true, hold_piece, change::grow, changed},
        {"rewritten in place while copied by the system", false, false, hold_copy,
         change::rewrite, changed},
        {"rewritten in place while copied in pieces", false, true, hold_piece, change::rewrite,
         changed},
        {"a read fails part way", false, true,
         "pread64:error=EIO:when=" + std::to_string(preads_before + 2), change::none, short_read},
        {"the system copies nothing", false, false, "copy_file_range:retval=0", change::none, ""},
    };
    for (const char* refusal : {"EXDEV", "EINVAL", "ENOSYS", "EOPNOTSUPP", "EPERM", "EIO"}) {
        cases.push_back({std::string("the system refuses to copy: ") + refusal, false, false,
                         std::string("copy_file_range:error=") + refusal, change::none, ""});
    }
    char shm_folder[] = "/dev/shm/vek_packer_XXXXXX";
    ASSERT_NE(mkdtemp(shm_folder), nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(root);
        const fs::path members = c.other_file_system ? fs::path(shm_folder) / "game" : root / "game";
        fs::remove_all(members);
        write(root / "game.QOR", "big.bin\r\nafter.bin\r\n");
        write(members / "big.bin", bytes);
        write(members / "after.bin", "after");
        if (c.other_file_system) fs::create_directory_symlink(members, root / "game");
        if (c.previous_archive) write(root / "game.VEK", "an older archive");

        started_tool started = start_traced({"-o", "/dev/null", "-e", "inject=" + c.inject},
                                            {"game.QOR"}, root);
        if (c.made != change::none) {
            read_until(started, "Working on game/big.bin... ");
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            if (c.made == change::cut) {
                fs::resize_file(members / "big.bin", 5 << 20);
            } else if (c.made == change::grow) {
                std::ofstream(members / "big.bin", std::ios::binary | std::ios::app) << "more";
            } else {
                std::fstream(members / "big.bin", std::ios::binary | std::ios::in | std::ios::out)
                    << "new bytes at the start";
            }
        }
        const tool_run run = finish(started);

        if (!c.error.empty()) {
            EXPECT_EQ(run.status, 1);
            EXPECT_NE(run.output.find("Working on game/big.bin... ERROR: " + c.error),
                      std::string::npos)
                << run.output;
            if (c.previous_archive) EXPECT_TRUE(read(root / "game.VEK") == "an older archive");
            else EXPECT_FALSE(fs::exists(root / "game.VEK"));
        } else {
            EXPECT_EQ(run.status, 0) << run.output;
            const std::vector<packed_member> expected = {{"big.bin", bytes}, {"after.bin", "after"}};
            EXPECT_EQ(unpack(read(root / "game.VEK")), expected);
        }
        EXPECT_TRUE(temporaries(root).empty());
    }
    fs::remove_all(shm_folder);
}
#endif

#ifdef _WIN32
// True when this Windows is Wine, which makes no symbolic links of its own and shows those of
// Linux as the files they lead to.
bool under_wine() {
    return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

// Under Wine: the Linux path of a Windows path, and a Linux program run on Linux paths (Wine
// does not wait for it; what it makes shows up a moment later).
std::string linux_path(const fs::path& path) {
    using unix_name = char* (*)(const wchar_t*);
    const auto to_unix = reinterpret_cast<unix_name>(reinterpret_cast<void (*)()>(
        GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
    char* name = to_unix != nullptr ? to_unix(fs::path(path).make_preferred().wstring().c_str()) : nullptr;
    const std::string text = name != nullptr ? name : "";
    HeapFree(GetProcessHeap(), 0, name);
    return text;
}

void run_linux(const std::string& program, const std::vector<std::string>& arguments,
               const fs::path& folder) {
    started_tool run = start_program("Z:" + native(program), arguments, folder);
    finish(run);
}
#endif

// Makes the symbolic link `link` to `target` ('/' separated, relative to the link's folder
// unless `absolute`, where it is relative to `root` and made absolute), as a user would: with
// symlink() on Linux, with CreateSymbolicLinkW on Windows, and under Wine with Linux's ln.
bool make_symlink(const fs::path& root, const std::string& link, const std::string& target,
                  bool absolute) {
#ifdef _WIN32
    const fs::path at = (root / fs::u8path(link)).make_preferred();
    if (under_wine()) {
        const std::string to = absolute ? linux_path(root / fs::u8path(target)) : target;
        run_linux("/bin/ln", {"-s", to, linux_path(at)}, root);
        return true;
    }
    const fs::path to = absolute ? (root / fs::u8path(target)).make_preferred()
                                 : fs::u8path(native(target));
    return CreateSymbolicLinkW(at.wstring().c_str(), to.wstring().c_str(),
                               SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) != 0;
#else
    const fs::path to = absolute ? root / target : fs::path(target);
    std::error_code error;
    fs::create_symlink(to, root / link, error);
    return !error;
#endif
}

// The archive path is a symbolic link: the link's final target gets the new archive (so the
// link was not replaced by a file), and the link stays as the user made it. Each case has a
// folder of its own (Windows under Wine can't remove Linux links).
TEST_F(PackerTest, ASymbolicLinkAtTheArchivePathStaysALink) {
    struct Link { std::string at, to; bool absolute; };
    struct Case { const char* what; std::vector<Link> links; const char* target; };
    const Case cases[] = {
        {"relative link", {{"game.VEK", "install/real.VEK", false}}, "install/real.VEK"},
        {"link to a link",
         {{"game.VEK", "install/hop.VEK", false}, {"install/hop.VEK", "deep/real.VEK", false}},
         "install/deep/real.VEK"},
        {"absolute link", {{"game.VEK", "install/real.VEK", true}}, "install/real.VEK"},
    };
    int number = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path folder = root / std::to_string(++number);
        fs::create_directories(folder / "install" / "deep");
        write(folder / "game.QOR", "one.dat\r\n");
        write(folder / "game" / "one.dat", "new bytes");
        write(folder / c.target, "the archive in the install folder");
        for (const Link& link : c.links) {
            if (!make_symlink(folder, link.at, link.to, link.absolute)) {
                GTEST_SKIP() << "no symbolic link can be made here";
            }
        }
        for (int tries = 0; tries < 500 && !fs::exists(folder / "game.VEK"); ++tries) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }

        const tool_run run = run_tool({"game.QOR"}, folder);

        EXPECT_EQ(run.status, 0) << run.output;
        EXPECT_NE(run.output.find("okay, game.VEK should be correct."), std::string::npos);
        const std::vector<packed_member> expected = {{"one.dat", "new bytes"}};
        EXPECT_EQ(unpack(read(folder / c.target)), expected);
        EXPECT_EQ(unpack(read(folder / "game.VEK")), expected) << "read through the link";
#ifndef _WIN32
        for (const Link& link : c.links) EXPECT_TRUE(fs::is_symlink(folder / link.at)) << link.at;
#endif
        EXPECT_TRUE(temporaries(folder).empty());
        EXPECT_TRUE(temporaries(folder / "install").empty());
        EXPECT_TRUE(temporaries(folder / "install" / "deep").empty());
    }
#ifdef _WIN32
    if (under_wine()) run_linux("/bin/rm", {"-rf", linux_path(root)}, root.parent_path());
#endif
}

// A link to an archive not made yet: the archive is made where the link leads.
TEST_F(PackerTest, ALinkToAnArchiveNotMadeYetGetsItMadeWhereItLeads) {
#ifdef _WIN32
    if (under_wine()) GTEST_SKIP() << "Wine shows no link that leads to no file";
#endif
    fs::create_directories(root / "install");
    write(root / "game.QOR", "one.dat\r\n");
    write(root / "game" / "one.dat", "new bytes");
    if (!make_symlink(root, "game.VEK", "install/new.VEK", false)) {
        GTEST_SKIP() << "no symbolic link can be made here";
    }
    const tool_run run = run_tool({"game.QOR"}, root);
    EXPECT_EQ(run.status, 0) << run.output;
    const std::vector<packed_member> expected = {{"one.dat", "new bytes"}};
    EXPECT_EQ(unpack(read(root / "install" / "new.VEK")), expected);
#ifndef _WIN32
    EXPECT_TRUE(fs::is_symlink(root / "game.VEK"));
#endif
    EXPECT_TRUE(temporaries(root).empty());
    EXPECT_TRUE(temporaries(root / "install").empty());
}

#ifndef _WIN32
// A listing that is refused is refused before the tool touches the archive's folder at all:
// strace shows no file created, renamed or removed, and the folder not even listed (as the
// clearing of leftovers would).
TEST_F(PackerTest, ARefusedListingTouchesNothingInTheFolder) {
    if (strace_path().empty()) GTEST_SKIP() << "strace is missing or may not trace here";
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
        const std::string trace = (fs::temp_directory_path() /
                                   ("vek_packer_trace_" + std::to_string(getpid()))).string();
        started_tool started = start_traced(
            {"-o", trace, "-e", "trace=%file,getdents64,%desc"}, {"game.QOR"}, root);
        const tool_run run = finish(started);
        EXPECT_EQ(run.status, 1) << run.output;
        std::ifstream lines(trace);
        for (std::string line; std::getline(lines, line);) {
            EXPECT_EQ(line.find("O_CREAT"), std::string::npos) << line;
            EXPECT_EQ(line.find("getdents"), std::string::npos) << line;
            EXPECT_EQ(line.find("unlink"), std::string::npos) << line;
            EXPECT_EQ(line.find("rename"), std::string::npos) << line;
        }
        std::remove(trace.c_str());
    }
}

// Every signal whose default action ends a process leaves the folder as it was, an unnamed
// temporary file and a named one alike (the handler removes a named one first); the exit
// shows the signal.
TEST_F(PackerTest, SignalsThatEndTheRunLeaveNothingBehind) {
    write_busy_listing(root, "game", 2000);
    write(root / "game.VEK", "an older archive");
    const std::set<std::string> before = snapshot(root);
    for (const bool named : {false, true}) {
        for (const int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGUSR1,
                                        SIGUSR2, SIGALRM, SIGXCPU, SIGKILL}) {
            if (named && signal_number == SIGKILL) continue;  // no handler runs: the next run's
            SCOPED_TRACE(strsignal(signal_number));
            SCOPED_TRACE(named ? "named temporary file" : "unnamed temporary file");
            named_run run;
            if (named) {
                if (!start_named_run(run, {"game.QOR"}, root)) GTEST_SKIP() << "strace can't trace here";
                ASSERT_TRUE(temporaries_appear(root));
            } else {
                run.started = start_tool({"game.QOR"}, root);
                run.tool = run.started.process;
                read_until(run.started, "Working on");
            }
            kill(static_cast<pid_t>(run.tool), signal_number);
            const tool_run ended = finish(run.started);
            EXPECT_EQ(ended.status, 128 + signal_number);
            EXPECT_EQ(snapshot(root), before);
            // An interrupt, a termination or a hang-up says what became of the archive.
            const std::string said = "\nvek_packer: interrupted; game.VEK was left as it was.\n";
            const bool says = signal_number == SIGINT || signal_number == SIGTERM || signal_number == SIGHUP;
            EXPECT_EQ(ended.output.size() > said.size() &&
                          ended.output.compare(ended.output.size() - said.size(), said.size(), said) == 0,
                      says)
                << ended.output.substr(ended.output.size() - std::min<std::size_t>(ended.output.size(), 100));
        }
    }
    // Where there was no archive before, none was made.
    fs::remove(root / "game.VEK");
    started_tool run = start_tool({"game.QOR"}, root);
    read_until(run, "Working on");
    kill(static_cast<pid_t>(run.process), SIGINT);
    const tool_run ended = finish(run);
    const std::string said = "\nvek_packer: interrupted; no archive was made.\n";
    EXPECT_EQ(ended.output.substr(ended.output.size() - std::min(ended.output.size(), said.size())), said);
    EXPECT_FALSE(fs::exists(root / "game.VEK"));
}

// `vek_packer game.QOR | head`: the output pipe closes mid-run and SIGPIPE ends the run,
// which leaves the folder as it was.
TEST_F(PackerTest, AClosedOutputPipeLeavesNothingBehind) {
    write_busy_listing(root, "game", 2000);
    for (const bool with_previous_archive : {false, true}) {
        SCOPED_TRACE(with_previous_archive ? "previous archive" : "no previous archive");
        if (with_previous_archive) write(root / "game.VEK", "an older archive");
        const std::set<std::string> before = snapshot(root);
        // head leaves after 20 lines, well into the data pass, when the temporary file exists.
        started_tool shell = start_program(
            "/bin/bash", {"-c", "\"$0\" game.QOR | head -n 20; echo \"status ${PIPESTATUS[0]}\"",
                          tool_path()},
            root);
        const tool_run run = finish(shell);
        EXPECT_EQ(std::count(run.output.begin(), run.output.end(), '\n'), 21) << run.output;
        EXPECT_NE(run.output.find(banner + "\n- game.QOR opened with success.\n\nWorking on "),
                  std::string::npos);
        EXPECT_EQ(run.output.substr(run.output.size() - 11), "status 141\n");
        EXPECT_EQ(snapshot(root), before);
    }
}

// The new archive keeps the previous one's mode, and its owner and group where the run may
// set them (as root, here).
TEST_F(PackerTest, ReplacingKeepsModeOwnerAndGroup) {
    write(root / "game.QOR", "one.dat\r\n");
    write(root / "game" / "one.dat", "1");
    const bool root_user = geteuid() == 0;
    for (const mode_t mode : {0640, 0600, 0604, 0660}) {
        SCOPED_TRACE(mode);
        write(root / "game.VEK", "an older archive");
        ASSERT_EQ(chmod((root / "game.VEK").c_str(), mode), 0);
        if (root_user) {
            ASSERT_EQ(chown((root / "game.VEK").c_str(), 1, unprivileged_id), 0);
        }

        const tool_run run = run_tool({"game.QOR"}, root);

        EXPECT_EQ(run.status, 0) << run.output;
        struct stat status {};
        ASSERT_EQ(stat((root / "game.VEK").c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 07777, mode);
        if (root_user) {
            EXPECT_EQ(status.st_uid, 1u);
            EXPECT_EQ(status.st_gid, static_cast<gid_t>(unprivileged_id));
        }
        EXPECT_EQ(unpack(read(root / "game.VEK")).size(), 1u);
    }
}

// Another user's archive that this user may write (its folder and the file are open to all)
// is replaced with an archive of this user's: the system refuses to give the new file the old
// owner and group, so it keeps this user's, and the set-group bit, which was set for the old
// group, is dropped; the permission bits stay. Run as the user nobody, from root.
TEST_F(PackerTest, ReplacingAnotherUsersArchiveKeepsItsPermissionBitsOnly) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give the archive another owner";
    fs::permissions(root, fs::perms::all);
    write(root / "game.QOR", "one.dat\r\n");
    write(root / "game" / "one.dat", "1");
    write(root / "game.VEK", "an older archive");
    ASSERT_EQ(chown((root / "game.VEK").c_str(), 0, 0), 0);
    ASSERT_EQ(chmod((root / "game.VEK").c_str(), 02666), 0);
    run_options as_nobody;
    as_nobody.unprivileged = true;

    const tool_run run = run_tool({"game.QOR"}, root, as_nobody);

    if (run.status == 126 || run.status == 127) {
        GTEST_SKIP() << "the tool can't be run as user " << unprivileged_id << " from this folder";
    }
    EXPECT_EQ(run.status, 0) << run.output;
    struct stat status {};
    ASSERT_EQ(stat((root / "game.VEK").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0666u);
    EXPECT_EQ(status.st_uid, static_cast<uid_t>(unprivileged_id));
    EXPECT_EQ(status.st_gid, static_cast<gid_t>(unprivileged_id));
    EXPECT_EQ(unpack(read(root / "game.VEK")).size(), 1u);
}

// The fault sweep, once for each way of packing. One clean run of the tool is traced; then, for every system call it made
// from `main` on (the k-th call of each kind, for every k; the loader's and the C library's
// start-up calls are counted out, see `calls_before_main`), a run of its own makes that call
// fail without it being made, is killed outright at it, and is sent SIGTERM at it. After each
// run the same promises are checked:
// - a failed run exits 1 with exactly one "ERROR: " line (or, where the console itself
//   failed, one line on standard error), no success line, and the folder exactly as before;
// - a run that still succeeds wrote the exact archive and nothing else;
// - a killed run leaves the previous archive or the complete new one at the archive path, and
//   the next clean run removes every leftover and writes the exact archive;
// - a run ended by SIGTERM leaves the folder as before (exit 143), or with the new archive
//   once the archive had been renamed into place.
// The fixture: an empty member, one in a sub-folder and one larger than the output buffer;
// packed new, over a previous archive, and through a symbolic link at the archive path; with
// members read in batches through io_uring where the kernel has it, and one at a time, as
// where the system refuses io_uring (its setup made to fail with ENOSYS in every run).
class FaultSweep : public PackerTest {
protected:
    struct Setup { const char* what; bool previous_archive, link, without_ring = false; };
    void sweep(const Setup& setup);
};

void FaultSweep::sweep(const Setup& setup) {
    if (strace_path().empty()) GTEST_SKIP() << "strace is missing or may not trace here";
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "the sanitizer's own system calls would be swept with the tool's";
#endif
    const std::map<std::string, int> before_main = calls_before_main();
    ASSERT_FALSE(before_main.empty()) << "the tool's first call was not found in its trace";
    const std::string big = patterned(1500000, 3);
    // Calls not swept: the process ends in exit_group. brk is killed and interrupted but not
    // made to fail: the system never fails it with an error (it leaves the break where it
    // was, which strace can't make); memory that runs out shows in mmap, and in the tests
    // under an address space limit.
    const std::set<std::string> not_swept = {"exit_group", "exit"};
    const std::set<std::string> never_failing = {"brk"};
    const auto error_for = [](const std::string& call) -> std::string {
        if (call == "write" || call == "pwrite64" || call == "writev" || call == "fallocate") return "ENOSPC";
        if (call == "mmap" || call == "brk" || call == "mremap") return "ENOMEM";
        if (call == "flock") return "ENOLCK";
        return "EIO";
    };
    int calls_swept = 0, runs = 0;
    std::vector<std::string> violations;
    // Every traced run gets these options first.
    const std::vector<std::string> base = setup.without_ring
        ? std::vector<std::string>{"-e", "inject=io_uring_setup:error=ENOSYS"}
        : std::vector<std::string>{};
    const auto with_base = [&base](std::vector<std::string> options) {
        options.insert(options.begin(), base.begin(), base.end());
        return options;
    };
    {
        const fs::path pristine = root / "pristine", work = root / "work";
        fs::remove_all(pristine);
        write(pristine / "game.QOR", "empty.dat\r\nsub\\one.dat\r\nbig.dat\r\n");
        write(pristine / "game" / "empty.dat", "");
        write(pristine / "game" / "sub" / "one.dat", "one");
        write(pristine / "game" / "big.dat", big);
        const fs::path archive = setup.link ? pristine / "install" / "real.VEK" : pristine / "game.VEK";
        if (setup.previous_archive) write(archive, "an older archive");
        if (setup.link) fs::create_symlink("install/real.VEK", pristine / "game.VEK");
        const auto reset = [&] {
            fs::remove_all(work);
            fs::copy(pristine, work, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        };
        const std::string archive_in_work = (work / fs::relative(archive, pristine)).string();

        // The clean run: the archive every successful run must write, and the calls it makes.
        reset();
        const std::string trace = (root / "trace").string();
        started_tool recorded = start_traced(with_base({"-o", trace}), {"game.QOR"}, work);
        ASSERT_EQ(finish(recorded).status, 0);
        const std::vector<packed_member> expected_members = {
            {"empty.dat", ""}, {"sub\\one.dat", "one"}, {"big.dat", big}};
        const std::string expected_archive = read(archive_in_work);
        ASSERT_EQ(unpack(expected_archive), expected_members);
        const std::set<std::string> as_before = [&] { reset(); return snapshot(work); }();
        const std::set<std::string> as_packed = [&] {
            reset();
            EXPECT_EQ(run_tool({"game.QOR"}, work).status, 0);
            return snapshot(work);
        }();
        std::vector<std::string> calls, lines;  // the tool's own calls, in order, and their lines
        std::map<std::string, int> seen;
        for (const auto& [name, line] : traced_calls(trace)) {
            const auto before = before_main.find(name);
            if (++seen[name] > (before == before_main.end() ? 0 : before->second)) {
                calls.push_back(name);
                lines.push_back(line);
            }
        }
        const auto renamed_at =
            std::find_if(calls.begin(), calls.end(),
                         [](const std::string& call) { return call.rfind("rename", 0) == 0; }) -
            calls.begin();

        std::map<std::string, int> kth;
        for (std::size_t at = 0; at < calls.size(); ++at) {
            const std::string& call = calls[at];
            const int k = ++kth[call];
            if (not_swept.count(call) != 0) continue;
            ++calls_swept;
            const auto before = before_main.find(call);
            const std::string when =
                ":when=" + std::to_string(k + (before == before_main.end() ? 0 : before->second));
            const bool after_rename = static_cast<std::ptrdiff_t>(at) >= renamed_at;
            // Its usual error, killed, interrupted; and the calls that make, name and place
            // the archive also with the errors file systems and other programs give them.
            std::vector<std::string> faults = {":error=" + error_for(call), ":signal=SIGKILL",
                                               ":signal=SIGTERM"};
            if (never_failing.count(call) != 0) faults.erase(faults.begin());
            if (call.rfind("rename", 0) == 0 || call == "linkat" ||
                lines[at].find("O_TMPFILE") != std::string::npos) {
                for (const char* error : {"EACCES", "EPERM", "EBUSY", "EROFS", "EXDEV", "EINTR"}) {
                    faults.push_back(std::string(":error=") + error);
                }
            }
            // The ring refused or failing part way: a submission refused, interrupted or cut
            // short (fewer taken than given, the rest never made); and the calls that tell a
            // member not in the cache, made to say so or to be missing. (A short read can't be
            // made here: strace would return the count without the bytes.)
            const std::map<std::string, std::vector<std::string>> more = {
                {"io_uring_setup", {":error=ENOSYS", ":error=EPERM", ":error=ENOMEM"}},
                {"io_uring_enter", {":error=EINTR", ":error=EAGAIN", ":error=EBUSY", ":error=ENOMEM",
                                    ":retval=0", ":retval=1"}},
                {"openat2", {":error=EAGAIN", ":error=ENOSYS", ":error=EPERM"}},
                {"preadv2", {":error=EAGAIN", ":error=EOPNOTSUPP"}},
            };
            if (const auto extra = more.find(call); extra != more.end()) {
                faults.insert(faults.end(), extra->second.begin(), extra->second.end());
            }
            for (const std::string& fault : faults) {
                const std::string how = fault == ":signal=SIGKILL"   ? "kill"
                                        : fault == ":signal=SIGTERM" ? "term"
                                                                     : "error";
                reset();
                started_tool started = start_traced(
                    with_base({"-o", "/dev/null", "-e", "inject=" + call + fault + when}), {"game.QOR"}, work);
                const tool_run run = finish(started);
                ++runs;
                const std::string where = std::string(setup.what) + ": " + call + " #" +
                                          std::to_string(k) + fault + ": ";
                const auto violated = [&](const std::string& what) {
                    violations.push_back(where + what + "\n" + run.output);
                };
                const std::set<std::string> after = snapshot(work);
                const auto count = [&](const std::string& text) {
                    std::size_t n = 0;
                    for (std::size_t i = run.output.find(text); i != std::string::npos;
                         i = run.output.find(text, i + 1)) {
                        ++n;
                    }
                    return n;
                };
                const bool succeeded = count("- Everything went okay") == 1;
                if (how == "error") {
                    if (run.status == 0) {
                        if (!succeeded || count("ERROR: ") != 0) violated("status 0 without the success line");
                        if (after != as_packed) violated("a successful run left something else");
                    } else if (run.status == 1) {
                        const std::size_t errors = count("ERROR: ") + count("vek_packer: cannot write");
                        if (errors != 1) violated(std::to_string(errors) + " error lines");
                        if (succeeded) violated("a success line in a failed run");
                        const bool complete = count(" is complete)") == 1;
                        if (after != (complete ? as_packed : as_before)) {
                            violated("the folder changed in a failed run");
                        }
                    } else {
                        violated("status " + std::to_string(run.status));
                    }
                } else if (how == "kill") {
                    if (run.status != 128 + SIGKILL) violated("status " + std::to_string(run.status));
                    const std::string left = fs::exists(archive_in_work) ? read(archive_in_work) : "";
                    const std::string previous = setup.previous_archive ? "an older archive" : "";
                    if (left != previous && left != expected_archive) {
                        violated("a killed run left a damaged archive");
                    }
                    const tool_run next = run_tool({"game.QOR"}, work);
                    ++runs;
                    if (next.status != 0 || snapshot(work) != as_packed) {
                        violated("the next run did not leave the exact archive and nothing else");
                    }
                } else {
                    if (run.status != 128 + SIGTERM) violated("status " + std::to_string(run.status));
                    if (after != (after_rename ? as_packed : as_before)) {
                        violated("SIGTERM left the folder changed");
                    }
                }
                if (setup.link && !fs::is_symlink(work / "game.VEK")) violated("the link is gone");
            }
        }

        // A second fault on the way out: the rename fails, and then each call the run makes
        // after it (its cleanup, its error line) fails too. The run still ends with one error
        // line and status 1, and leaves the folder as it was, but for a temporary file that
        // could not be removed, which the error line names.
        ASSERT_LT(renamed_at, static_cast<std::ptrdiff_t>(calls.size())) << "no rename was traced";
        const std::string rename_call = calls[static_cast<std::size_t>(renamed_at)];
        const std::string first_fault =
            "inject=" + rename_call + ":error=EIO:when=" +
            std::to_string(1 + (before_main.count(rename_call) ? before_main.at(rename_call) : 0));
        reset();
        started_tool failing = start_traced(with_base({"-o", trace, "-e", first_fault}), {"game.QOR"}, work);
        ASSERT_EQ(finish(failing).status, 1);
        std::map<std::string, int> counted;
        bool past_first = false;
        for (const auto& [call, line] : traced_calls(trace)) {
            const int k = ++counted[call];
            if (!past_first) {
                past_first = line.find("(INJECTED)") != std::string::npos;
                continue;
            }
            if (not_swept.count(call) != 0 || call == rename_call) continue;
            ++calls_swept;
            reset();
            const std::string fault = "inject=" + call + ":error=" + error_for(call) +
                                      ":when=" + std::to_string(k);
            started_tool started = start_traced(
                with_base({"-o", "/dev/null", "-e", first_fault, "-e", fault}), {"game.QOR"}, work);
            const tool_run run = finish(started);
            ++runs;
            const auto violated = [&](const std::string& what) {
                violations.push_back(std::string(setup.what) + ": the rename, then " + call + " #" +
                                     std::to_string(k) + ": " + what + "\n" + run.output);
            };
            std::size_t errors = 0;
            for (const char* line : {"ERROR: ", "vek_packer: cannot write"}) {
                for (std::size_t i = run.output.find(line); i != std::string::npos;
                     i = run.output.find(line, i + 1)) {
                    ++errors;
                }
            }
            if (run.status != 1) violated("status " + std::to_string(run.status));
            if (errors != 1) violated(std::to_string(errors) + " error lines");
            for (const std::string& entry : snapshot(work)) {
                if (as_before.count(entry) != 0) continue;
                const std::string name = fs::path(entry.substr(0, entry.find_first_of("= "))).filename().string();
                if (run.output.find(name + "\" could not be removed") == std::string::npos) {
                    violated("left " + name + " without saying so");
                }
            }
        }
    }
    std::cout << "fault sweep: " << calls_swept << " calls swept, " << runs << " runs, "
              << violations.size() << " violations\n";
    for (std::size_t i = 0; i < std::min<std::size_t>(violations.size(), 20); ++i) {
        ADD_FAILURE() << violations[i];
    }
}

TEST_F(FaultSweep, EveryCallOfARunThatMakesANewArchive) { sweep({"new archive", false, false}); }

TEST_F(FaultSweep, EveryCallOfARunThatReplacesAnArchive) {
    sweep({"previous archive", true, false});
}

TEST_F(FaultSweep, EveryCallOfARunThroughALinkAtTheArchivePath) {
    sweep({"archive path a symbolic link", true, true});
}

TEST_F(FaultSweep, EveryCallOfARunWithoutIoUringThatMakesANewArchive) {
    sweep({"new archive, no io_uring", false, false, true});
}

TEST_F(FaultSweep, EveryCallOfARunWithoutIoUringThatReplacesAnArchive) {
    sweep({"previous archive, no io_uring", true, false, true});
}

// Standard streams as scripts and services leave them: output closed, every one closed, or
// output to a full device. A closed descriptor is no place for the archive's bytes; a console
// that can't be written ends the run with a line on standard error and leaves the folder as
// it was.
TEST_F(PackerTest, ClosedOrFullStandardStreams) {
    struct Case { const char* what; const char* redirection; bool packs; };
    const Case cases[] = {
        {"output closed", ">&-", true},
        {"input, output and error closed", "<&- >&- 2>&-", true},
        {"output to a full device", "> /dev/full", false},
    };
    for (const Case& c : cases) {
        for (const bool with_previous_archive : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (with_previous_archive ? ", previous archive" : ""));
            fs::remove_all(root);
            write(root / "game.QOR", "one.dat\r\nsub/two.dat\r\n");
            write(root / "game" / "one.dat", "first");
            write(root / "game" / "sub" / "two.dat", "second");
            if (with_previous_archive) write(root / "game.VEK", "an older archive");
            const std::set<std::string> before = snapshot(root);
            started_tool shell = start_program(
                "/bin/bash",
                {"-c", "\"$0\" game.QOR " + std::string(c.redirection) + "; echo \"status $?\"",
                 tool_path()},
                root);
            const tool_run run = finish(shell);
            if (c.packs) {
                EXPECT_EQ(run.output, "status 0\n");
                const std::vector<packed_member> expected = {{"one.dat", "first"},
                                                             {"sub/two.dat", "second"}};
                EXPECT_EQ(unpack(read(root / "game.VEK")), expected);
                EXPECT_TRUE(temporaries(root).empty());
            } else {
                EXPECT_EQ(run.output,
                          "vek_packer: cannot write messages: No space left on device\nstatus 1\n");
                EXPECT_EQ(snapshot(root), before);
            }
        }
    }
}

// Names with bytes that would drive a terminal (an escape sequence, a bell, a carriage return
// that rewrites the line, a C1 control in UTF-8) are shown as \xHH escapes in every console
// line; the files are opened by their real names and the archive stores the names as listed.
TEST_F(PackerTest, ControlBytesInNamesAreShownEscaped) {
    const std::vector<std::pair<std::string, std::string>> names = {
        {"a\x1B[2Jb", "a\\x1B[2Jb"},
        {"bell\x07", "bell\\x07"},
        {"over\rwritten", "over\\x0Dwritten"},
        {"csi\xC2\x9B" "31m", "csi\\xC2\\x9B31m"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},  // a letter, shown as it is
    };
    std::string listing;
    std::vector<packed_member> expected;
    for (const auto& [name, shown] : names) {
        listing += name + "\r\n";
        write(root / "game" / name, shown);
        expected.push_back({name, shown});
    }
    write(root / "game.QOR", listing);
    const tool_run run = run_tool({"game.QOR"}, root);
    EXPECT_EQ(run.status, 0) << run.output;
    for (const auto& [name, shown] : names) {
        EXPECT_NE(run.output.find("Working on game/" + shown + "... OK!"), std::string::npos)
            << shown;
    }
    for (const char* raw : {"\x1B", "\x07", "\r", "\xC2\x9B"}) {
        EXPECT_EQ(run.output.find(raw), std::string::npos) << "raw byte in the output";
    }
    EXPECT_EQ(unpack(read(root / "game.VEK")), expected);

    write(root / "bad.QOR", "gone\x1B]0;owned\x07\r\n");
    const tool_run failed = run_tool({"bad.QOR"}, root);
    EXPECT_EQ(failed.status, 1);
    EXPECT_NE(failed.output.find("Working on bad/gone\\x1B]0;owned\\x07... ERROR: Unable to open "
                                 "\"bad/gone\\x1B]0;owned\\x07\": " + no_such_file() + ".\n"),
              std::string::npos)
        << failed.output;
}

// A named temporary archive is created readable by its user only, so that another user can't
// open it (and keep it open) before its permissions are set. The run is held by strace at the
// lock after the create, while the user nobody tries to open the file. Either kind then gets
// the permissions of the archive it replaces, or those of a new file (0666 less the umask).
TEST_F(PackerTest, TheTemporaryArchiveIsPrivateUntilItIsHeld) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to try the file as another user";
    if (strace_path().empty()) GTEST_SKIP() << "strace is missing or may not trace here";
    fs::permissions(root, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    write(root / "game.QOR", "one.dat\r\n");
    write(root / "game" / "one.dat", "1");
    run_options masked;
    masked.file_mode_mask = 022;
    named_run named;
    ASSERT_TRUE(start_named_run(named, {"game.QOR"}, root,
                                {"-e", "inject=flock:delay_enter=1000000:when=1"}));
    started_tool& held = named.started;
    ASSERT_TRUE(temporaries_appear(root));
    const std::string temporary = (root / temporaries(root)[0]).string();
    const pid_t child = fork();
    if (child == 0) {
        if (setgid(unprivileged_id) != 0 || setuid(unprivileged_id) != 0) _exit(2);
        const int fd = open(temporary.c_str(), O_RDONLY);
        _exit(fd < 0 && errno == EACCES ? 0 : 1);
    }
    int status = -1;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the user nobody could open the temporary archive, or the test could not try";
    EXPECT_EQ(finish(held).status, 0);

    struct Case { int mask; bool previous; mode_t mode; };
    const Case cases[] = {{022, false, 0644}, {027, false, 0640}, {077, true, 0604}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mask);
        fs::remove(root / "game.VEK");
        if (c.previous) {
            write(root / "game.VEK", "an older archive");
            ASSERT_EQ(chmod((root / "game.VEK").c_str(), c.mode), 0);
        }
        masked.file_mode_mask = c.mask;
        EXPECT_EQ(run_tool({"game.QOR"}, root, masked).status, 0);
        struct stat archive {};
        ASSERT_EQ(stat((root / "game.VEK").c_str(), &archive), 0);
        EXPECT_EQ(archive.st_mode & 07777, c.mode);
    }
}

// A link at the archive path is followed only where this user or root made it, and in a sticky
// folder that anyone may write (as /tmp) only where the system's guard would follow it too.
// Another user's link, planted to point at this user's file or at a file not made yet, is
// refused before any member is read, and nothing is written where it leads.
TEST_F(PackerTest, ALinkAtTheArchivePathIsFollowedOnlyWhereThisUserOrRootMadeIt) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make links of another user";
    struct Case {
        const char* what;
        fs::perms folder_mode;
        int folder_owner, link_owner;
        bool as_nobody, dangling, followed;
    };
    const fs::perms open_to_all = fs::perms::all;
    const fs::perms sticky = fs::perms::all | fs::perms::sticky_bit;
    const int nobody = unprivileged_id;
    const Case cases[] = {
        {"another user's link in a sticky folder", sticky, 0, nobody, false, false, false},
        {"another user's link in a folder that is not sticky", open_to_all, 0, nobody, false, false, false},
        {"the folder owner's link in a sticky folder", sticky, nobody, nobody, false, false, false},
        {"another user's link to a file not made yet", open_to_all, nobody, nobody, false, true, false},
        {"this user's link in a sticky folder", sticky, 0, 0, false, false, true},
        {"this user's link to a file not made yet", sticky, 0, 0, false, true, true},
        {"root's link, for another user", open_to_all, 0, 0, true, false, true},
        {"root's link in root's sticky folder, for another user", sticky, 0, 0, true, false, true},
        {"the user's own link in a sticky folder", sticky, 0, nobody, true, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(root);
        write(root / "shared" / "game.QOR", "one.dat\r\n");
        write(root / "shared" / "game" / "one.dat", "1");
        const fs::path leads_to = root / (c.dangling ? "not-yet.VEK" : "notes.txt");
        if (!c.dangling) write(leads_to, "my notes");
        fs::permissions(root, fs::perms::all);
        const int runner = c.as_nobody ? nobody : 0;
        for (const char* name : {"notes.txt", "shared/game.QOR", "shared/game", "shared/game/one.dat"}) {
            if (fs::exists(root / name)) {
                ASSERT_EQ(chown((root / name).c_str(), runner, runner), 0);
            }
        }
        fs::permissions(root / "shared", c.folder_mode);
        ASSERT_EQ(chown((root / "shared").c_str(), c.folder_owner, c.folder_owner), 0);
        fs::create_symlink(fs::path("..") / leads_to.filename(), root / "shared" / "game.VEK");
        ASSERT_EQ(lchown((root / "shared" / "game.VEK").c_str(), c.link_owner, c.link_owner), 0);
        run_options options;
        options.unprivileged = c.as_nobody;

        const tool_run run = run_tool({"shared/game.QOR"}, root, options);

        if (run.status == 126 || run.status == 127) {
            GTEST_SKIP() << "the tool can't be run as user " << nobody << " from this folder";
        }
        EXPECT_TRUE(fs::is_symlink(root / "shared" / "game.VEK"));
        if (c.followed) {
            EXPECT_EQ(run.status, 0) << run.output;
            EXPECT_EQ(unpack(read(leads_to)).size(), 1u);
        } else {
            EXPECT_EQ(run.status, 1);
            EXPECT_EQ(run.output, banner + "\n- shared/game.QOR opened with success.\n" +
                                      "ERROR: \"shared/game.VEK\" is a symbolic link that another "
                                      "user made; it is not followed.\n");
            if (c.dangling) {
                EXPECT_FALSE(fs::exists(leads_to));
            } else {
                EXPECT_EQ(read(leads_to), "my notes");
            }
        }
    }
}

// What must not be replaced is refused before any member is read, with words that say why,
// and left exactly as it was: in a sticky folder that others may write, another user's file
// (the system's guard of such folders, for root too) and, for a user who may not rename it,
// any file of another user; and a file that another file system is mounted on. What the
// system lets this user replace is replaced as any archive.
TEST_F(PackerTest, ArchivesThatMustNotBeReplacedAreRefusedBeforeAnyMember) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make files of another user";
    const int nobody = unprivileged_id;
    const fs::perms sticky = fs::perms::all | fs::perms::sticky_bit;
    struct Case {
        const char* what;
        fs::perms folder_mode;
        int folder_owner, archive_owner;
        bool as_nobody, mounted;
        std::string error;  // after "ERROR: \"shared/game.VEK\" "; empty where it is replaced
    };
    const std::string others_file = "belongs to another user in a shared folder; it is not replaced.\n";
    const Case cases[] = {
        {"another user's file in a sticky folder, for root", sticky, 0, nobody, false, false, others_file},
        {"root's file in root's sticky folder, for another user", sticky, 0, 0, true, false, others_file},
        {"a file with a file system mounted on it", fs::perms::all, 0, 0, false, true,
         "has another file system mounted on it; it can't be replaced.\n"},
        {"the folder owner's file in a sticky folder, for root", sticky, nobody, nobody, false, false, ""},
        {"the user's own file in a sticky folder", sticky, 0, nobody, true, false, ""},
        {"another user's file in a folder that is not sticky", fs::perms::all, 0, nobody, false, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(root);
        write(root / "shared" / "game.QOR", "one.dat\r\nup\r\n");
        write(root / "shared" / "game" / "one.dat", "xyz");
        write(root / "shared" / "game" / "up", "");
        write(root / "shared" / "game.VEK", "an older archive");
        write(root / "mounted", "a file mounted on the archive");
        fs::permissions(root, fs::perms::all);
        for (const char* name : {"shared/game.QOR", "shared/game", "shared/game/one.dat", "shared/game/up"}) {
            ASSERT_EQ(chown((root / name).c_str(), nobody, nobody), 0);
        }
        ASSERT_EQ(chmod((root / "shared" / "game.VEK").c_str(), 0666), 0);
        ASSERT_EQ(chown((root / "shared" / "game.VEK").c_str(), c.archive_owner, c.archive_owner), 0);
        fs::permissions(root / "shared", c.folder_mode);
        ASSERT_EQ(chown((root / "shared").c_str(), c.folder_owner, c.folder_owner), 0);
        const std::string archive = (root / "shared" / "game.VEK").string();
        const std::set<std::string> before = snapshot(root);
        if (c.mounted && std::system(("mount --bind '" + (root / "mounted").string() + "' '" +
                                      archive + "' 2>/dev/null").c_str()) != 0) {
            continue;  // no bind mounts here
        }
        run_options options;
        options.unprivileged = c.as_nobody;

        const tool_run run = run_tool({"shared/game.QOR"}, root, options);

        if (c.mounted) {
            EXPECT_EQ(std::system(("umount '" + archive + "'").c_str()), 0);
        }
        if (run.status == 126 || run.status == 127) {
            GTEST_SKIP() << "the tool can't be run as user " << nobody << " from this folder";
        }
        if (c.error.empty()) {
            EXPECT_EQ(run.status, 0) << run.output;
            EXPECT_EQ(read(archive), two_member_example());
        } else {
            EXPECT_EQ(run.status, 1);
            EXPECT_EQ(run.output, banner + "\n- shared/game.QOR opened with success.\n" +
                                      "ERROR: \"shared/game.VEK\" " + c.error);
            EXPECT_EQ(snapshot(root), before);
        }
    }
}

// A file put at the archive path while the run packs is not the file the run checked: it is
// left as it is, and so is the folder, with no temporary file. The run is held by strace
// where it names its complete archive, after its last "OK!", while the test puts the file
// there.
TEST_F(PackerTest, AnArchiveReplacedWhilePackingIsLeftAsItIs) {
    if (strace_path().empty()) GTEST_SKIP() << "strace is missing or may not trace here";
    for (const bool previous : {true, false}) {
        SCOPED_TRACE(previous ? "replacing an archive" : "making a new archive");
        fs::remove_all(root);
        write(root / "game.QOR", "one.dat\r\nup\r\n");
        write(root / "game" / "one.dat", "xyz");
        write(root / "game" / "up", "");
        if (previous) write(root / "game.VEK", "an older archive");
        started_tool started = start_traced(
            {"-o", "/dev/null", "-e", "inject=linkat:delay_enter=1000000:when=1"}, {"game.QOR"}, root);
        read_until(started, "Working on game/up... OK!");
        write(root / "put-there", "another program's file");
        fs::rename(root / "put-there", root / "game.VEK");
        const std::set<std::string> before = snapshot(root);

        const tool_run run = finish(started);

        EXPECT_EQ(run.status, 1);
        EXPECT_NE(run.output.find(std::string("Working on game/up... OK!\nERROR: \"game.VEK\" was ") +
                                  (previous ? "replaced" : "made") +
                                  " by another program while packing; nothing was changed.\n"),
                  std::string::npos)
            << run.output;
        EXPECT_EQ(snapshot(root), before);
    }
}

// A replaced archive keeps the ACL and the user's attributes of the previous one, and the
// owning group gains nothing; a new archive in a folder with a default ACL gets the ACL any
// new file there gets.
TEST_F(PackerTest, ArchivesKeepTheirAclAndAttributes) {
    if (std::system("command -v setfacl getfacl setfattr getfattr >/dev/null") != 0) {
        GTEST_SKIP() << "needs the acl and attr tools";
    }
    write(root / "game.QOR", "one.dat\r\nup\r\n");
    write(root / "game" / "one.dat", "xyz");
    write(root / "game" / "up", "");
    write(root / "game.VEK", "an older archive");
    const std::string archive = (root / "game.VEK").string();
    const auto shell = [](const std::string& command) {
        std::string output;
        if (FILE* pipe = popen(command.c_str(), "r")) {
            char chunk[256];
            for (std::size_t got; (got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) {
                output.append(chunk, got);
            }
            if (pclose(pipe) != 0) output += "(failed)";
        }
        return output;
    };
    ASSERT_EQ(chmod(archive.c_str(), 0640), 0);
    if (!shell("setfacl -m u:" + std::to_string(unprivileged_id) + ":rw '" + archive +
               "' 2>&1 && setfattr -n user.origin -v 'packed here' '" + archive + "' 2>&1")
             .empty()) {
        GTEST_SKIP() << "this file system takes no ACLs or user attributes";
    }
    const std::string acl = "getfacl --omit-header --absolute-names '" + archive + "'";
    const std::string attributes = "getfattr --absolute-names -d -m 'user\\.' '" + archive + "'";
    const std::string acl_before = shell(acl), attributes_before = shell(attributes);
    ASSERT_NE(acl_before.find("mask::rw-"), std::string::npos) << acl_before;

    tool_run run = run_tool({"game.QOR"}, root);

    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(read(root / "game.VEK"), two_member_example());
    EXPECT_EQ(shell(acl), acl_before);
    EXPECT_EQ(shell(attributes), attributes_before);

    fs::create_directory(root / "shared");
    ASSERT_EQ(shell("setfacl -d -m u:" + std::to_string(unprivileged_id) + ":rw '" +
                    (root / "shared").string() + "' 2>&1"), "");
    write(root / "shared" / "game.QOR", "one.dat\r\nup\r\n");
    fs::copy(root / "game", root / "shared" / "game");
    const int any_file = open((root / "shared" / "any").c_str(), O_CREAT | O_WRONLY, 0666);
    ASSERT_GE(any_file, 0);
    close(any_file);
    run_options masked;
    masked.file_mode_mask = 077;  // a default ACL takes the umask's place

    run = run_tool({"shared/game.QOR"}, root, masked);

    EXPECT_EQ(run.status, 0) << run.output;
    const auto acl_of = [&shell](const fs::path& file) {
        return shell("getfacl --omit-header --absolute-names '" + file.string() + "'");
    };
    EXPECT_EQ(acl_of(root / "shared" / "game.VEK"), acl_of(root / "shared" / "any"));
}

// Read-ahead never takes the descriptors a member needs: with room for only a few open files,
// every member is packed.
// Where the kernel sets up io_uring, members go in batches: a few ring calls and one fstat a
// member, instead of an open, a read and a close each; where it refuses (ENOSYS, EPERM as a
// container's filter says), the run reads them one at a time. Both pack the same archive.
TEST_F(PackerTest, MembersGoInBatchesWhereTheKernelHasIoUring) {
    if (strace_path().empty()) GTEST_SKIP() << "strace is missing or may not trace here";
    const int count = 1000;
    std::string listing;
    for (int i = 0; i < count; ++i) {
        const std::string name = "d" + std::to_string(i % 8) + "\\m" + std::to_string(i);
        listing += name + "\r\n";
        write(root / "game" / ("d" + std::to_string(i % 8)) / ("m" + std::to_string(i)),
              patterned(static_cast<std::size_t>(i * 7 % 4096), i));
    }
    write(root / "game.QOR", listing);
    struct Case { const char* what; std::vector<std::string> inject; bool batched; };
    const Case cases[] = {
        {"io_uring", {}, true},
        {"io_uring refused: ENOSYS", {"-e", "inject=io_uring_setup:error=ENOSYS"}, false},
        {"io_uring refused: EPERM", {"-e", "inject=io_uring_setup:error=EPERM"}, false},
    };
    std::string first;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string trace = (root / "trace").string();
        std::vector<std::string> options = {"-o", trace};
        options.insert(options.end(), c.inject.begin(), c.inject.end());
        started_tool run = start_traced(options, {"game.QOR"}, root);
        const tool_run ended = finish(run);
        ASSERT_EQ(ended.status, 0) << ended.output.substr(0, 300);
        std::map<std::string, int> calls;
        bool ring_set_up = false;
        for (const auto& [name, line] : traced_calls(trace)) {
            ++calls[name];
            if (name == "io_uring_setup" && line.find("= -1") == std::string::npos) ring_set_up = true;
        }
        if (c.batched && !ring_set_up) GTEST_SKIP() << "the kernel here sets up no io_uring";
        const int opens = calls["openat"] + calls["openat2"], reads = calls["read"] + calls["preadv2"] + calls["pread64"];
        if (c.batched) {
            // One by one they would take 3 calls a member; the start-up (and a sanitizer) a few.
            EXPECT_LT(opens + reads + calls["close"], count / 2) << "members opened, read or closed one by one";
            EXPECT_GT(calls["io_uring_enter"], 0);
            EXPECT_LT(calls["io_uring_enter"], count / 10);
        } else {
            EXPECT_EQ(calls["io_uring_enter"], 0);
            EXPECT_GE(opens, count);
        }
        const std::string archive = read(root / "game.VEK");
        EXPECT_EQ(unpack(archive).size(), static_cast<std::size_t>(count));
        if (first.empty()) first = archive;
        EXPECT_TRUE(archive == first) << "another archive than with io_uring";
        fs::remove(root / "game.VEK");
    }
}

TEST_F(PackerTest, AFewDescriptorsAreEnoughForManyMembers) {
    std::string listing;
    std::vector<packed_member> expected;
    for (int i = 0; i < 30; ++i) {
        const std::string name = "m" + std::to_string(i);
        listing += name + "\r\n";
        write(root / "game" / name, std::string(static_cast<std::size_t>(i), 'a' + i % 26));
        expected.push_back({name, std::string(static_cast<std::size_t>(i), 'a' + i % 26)});
    }
    write(root / "game.QOR", listing);
    for (const bool previous : {false, true}) {
        SCOPED_TRACE(previous ? "replacing an archive" : "making a new archive");
        if (previous) write(root / "game.VEK", "an older archive");
        run_options few;
        few.descriptor_limit = 8;

        const tool_run run = run_tool({"game.QOR"}, root, few);

        EXPECT_EQ(run.status, 0) << run.output;
        EXPECT_EQ(unpack(read(root / "game.VEK")), expected);
    }
}

// The reasons on the error lines, made the real way: a member this user may not read, and a
// folder the user can't create files in while the archive there is writable. As root the
// runs drop to the user nobody, since root may read and write anything.
TEST_F(PackerTest, ErrorLinesSayWhy) {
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

    if (run.status == 126 || run.status == 127) GTEST_SKIP() << "the tool can't be run as nobody here";
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.output.find("Working on data/game/one.dat... ERROR: Unable to open "
                              "\"data/game/one.dat\"" + denied),
              std::string::npos)
        << run.output;

    fs::permissions(root / "data" / "game" / "one.dat", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    fs::permissions(root / "data", fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                      fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);

    run = run_tool({"data/game.QOR"}, root, options);

    fs::permissions(root / "data", fs::perms::all);
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.output.find("ERROR: Unable to create the archive in \"data/\"" + denied),
              std::string::npos)
        << run.output;
    EXPECT_EQ(read(root / "data" / "game.VEK"), "an older archive");
}

// At a terminal a large member's line shows how much of it is copied, rewritten in place and
// erased before "OK!"; a pipe receives the line as ever. The terminal is a real pty, made by
// script(1).
TEST_F(PackerTest, ALargeMemberShowsItsProgressAtATerminalOnly) {
    if (access("/usr/bin/script", X_OK) != 0) GTEST_SKIP() << "needs script(1) for a pty";
    write(root / "game.QOR", "big.bin\r\n");
    write(root / "game" / "big.bin", "");
    fs::resize_file(root / "game" / "big.bin", 200u << 20);  // sparse: four system copies

    started_tool at_terminal = start_program(
        "/usr/bin/script", {"-qec", "'" + tool_path() + "' game.QOR", "/dev/null"}, root);
    const tool_run terminal = finish(at_terminal);
    const tool_run piped = run_tool({"game.QOR"}, root);

    EXPECT_EQ(terminal.status, 0) << terminal.output;
    const std::string start = "Working on game/big.bin... ";
    const std::size_t at = terminal.output.find(start);
    ASSERT_NE(at, std::string::npos) << terminal.output;
    const std::string shown = terminal.output.substr(at + start.size());
    const std::size_t ok = shown.find("OK!");
    ASSERT_NE(ok, std::string::npos) << shown;
    const std::string progress = shown.substr(0, ok);
    EXPECT_NE(progress.find('%'), std::string::npos) << progress;
    // Each percentage goes back over the one before, and the last is blanked out: as many
    // backspaces, spaces and backspaces again as it had characters.
    const std::size_t width = progress.size() - progress.find_last_not_of('\b') - 1;
    ASSERT_GE(width, 2u) << progress;
    EXPECT_EQ(progress.substr(progress.size() - 3 * width),
              std::string(width, '\b') + std::string(width, ' ') + std::string(width, '\b'))
        << progress;
    EXPECT_EQ(piped.status, 0);
    EXPECT_NE(piped.output.find(start + "OK!\n"), std::string::npos) << piped.output;
    EXPECT_EQ(piped.output.find('%'), std::string::npos);
    EXPECT_EQ(read(root / "game.VEK").size(), 48u + (200u << 20) + 8u);
}

// Starts the user nobody swapping the names `first` and `second` below `folder` in a loop, as
// another local user races a program, for two minutes at the most.
started_tool swap_as_another_user(const fs::path& folder, const std::string& first,
                                  const std::string& second) {
    run_options as_nobody;
    as_nobody.unprivileged = true;
    return start_program(program_beside_tests("name_swapper"), {first, second, "120"}, folder,
                         as_nobody);
}

// Another local user who swaps names in a loop, the way such races are run, gets nothing from
// the run: the user nobody swaps the archive's name with a link of theirs to a set-user program
// of root's, while root packs a private archive (umask 077, mode 0600) in a folder that anyone
// may write. Whatever the loop hits, the archive stays private with no set-user bit and the
// program stays as it was; a run either packs or refuses.
TEST_F(PackerTest, SwappingTheArchivesNameGivesAnotherUserNothing) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to race as another user";
    fs::permissions(root, fs::perms::all);
    fs::create_directories(root / "shared");
    fs::permissions(root / "shared", fs::perms::all);  // anyone may rename in it
    write(root / "shared" / "game.QOR", "one.dat\r\n");
    write(root / "shared" / "game" / "one.dat", "private bytes");
    write(root / "shared" / "game.VEK", "an older archive");
    ASSERT_EQ(chmod((root / "shared" / "game.VEK").c_str(), 0600), 0);
    write(root / "program", "a set-user program");
    ASSERT_EQ(chmod((root / "program").c_str(), 04755), 0);
    fs::create_symlink(root / "program", root / "shared" / "bait");
    ASSERT_EQ(lchown((root / "shared" / "bait").c_str(), unprivileged_id, unprivileged_id), 0);
    started_tool swapper = swap_as_another_user(root, "shared/game.VEK", "shared/bait");
    run_options private_files;
    private_files.file_mode_mask = 077;
    int packed = 0, refused = 0;
    std::vector<std::string> bad;
    for (int i = 0; i < 300 && bad.empty(); ++i) {
        const tool_run run = run_tool({"shared/game.QOR"}, root, private_files);
        (run.status == 0 ? packed : refused) += 1;
        if (run.status != 0 && run.status != 1) bad.push_back("status " + std::to_string(run.status));
        for (const char* name : {"shared/game.VEK", "shared/bait"}) {
            struct stat status {};
            if (lstat((root / name).c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
                (status.st_mode & 07777) != 0600) {
                bad.push_back(std::string(name) + " has mode " + std::to_string(status.st_mode & 07777));
            }
        }
        struct stat program {};
        if (stat((root / "program").c_str(), &program) != 0 || (program.st_mode & 07777) != 04755 ||
            read(root / "program") != "a set-user program") {
            bad.push_back("the program was changed");
        }
        if (!temporaries(root / "shared").empty()) bad.push_back("a temporary file is left");
    }
    stop_now(swapper);
    finish(swapper);
    EXPECT_TRUE(bad.empty()) << bad.front();
    EXPECT_GT(packed + refused, 0);
    std::cout << "swapped archive name: " << packed << " runs packed, " << refused << " refused\n";
}

// A folder swapped for another user's link to a root-only folder while root packs in it
// changes nothing of where the run reads and writes: the root-only folder stays empty.
TEST_F(PackerTest, SwappingTheListingsFolderRedirectsNothing) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to race as another user";
    fs::permissions(root, fs::perms::all);
    fs::create_directories(root / "shared" / "sub" / "game");
    fs::create_directories(root / "vault");
    fs::permissions(root / "vault", fs::perms::owner_all);
    fs::permissions(root / "shared", fs::perms::all);
    write(root / "shared" / "sub" / "game.QOR", "one.dat\r\nup\r\n");
    write(root / "shared" / "sub" / "game" / "one.dat", "xyz");
    write(root / "shared" / "sub" / "game" / "up", "");
    for (const char* name : {"shared/sub", "shared/sub/game", "shared/sub/game.QOR",
                             "shared/sub/game/one.dat", "shared/sub/game/up"}) {
        ASSERT_EQ(chown((root / name).c_str(), unprivileged_id, unprivileged_id), 0);
    }
    fs::create_directory_symlink(root / "vault", root / "shared" / "decoy");
    ASSERT_EQ(lchown((root / "shared" / "decoy").c_str(), unprivileged_id, unprivileged_id), 0);
    started_tool swapper = swap_as_another_user(root, "shared/sub", "shared/decoy");
    int packed = 0;
    std::string bad;
    for (int i = 0; i < 100 && bad.empty(); ++i) {
        const tool_run run = run_tool({"shared/sub/game.QOR"}, root);
        packed += run.status == 0;
        if (run.status != 0 && run.status != 1) bad = "status " + std::to_string(run.status);
        if (!fs::is_empty(root / "vault")) bad = "the root-only folder holds a file";
    }
    stop_now(swapper);
    finish(swapper);
    EXPECT_EQ(bad, "");
    for (const auto& entry : fs::recursive_directory_iterator(root / "shared")) {
        EXPECT_NE(entry.path().filename().string().rfind(".vek_packer-", 0), 0u) << entry.path();
        if (entry.path().extension() == ".VEK") {
            EXPECT_EQ(read(entry.path()), two_member_example());
        }
    }
    std::cout << "swapped folder: " << packed << " of 100 runs packed\n";
}

// A user without write permission on the archive is refused before any member is read, even
// where the folder would let the rename replace it. Root may write anything, so as root the
// run drops to the user nobody.
TEST_F(PackerTest, AnArchiveTheUserMayNotWriteIsRefused) {
    fs::permissions(root, fs::perms::all);  // the folder is writable for everyone
    write(root / "game.QOR", "one.dat\r\n");
    write(root / "game" / "one.dat", "1");
    write(root / "game.VEK", "an older archive");
    if (geteuid() == 0) {
        for (const char* name : {"game.QOR", "game", "game/one.dat", "game.VEK"}) {
            ASSERT_EQ(chown((root / name).c_str(), unprivileged_id, unprivileged_id), 0);
        }
    }
    const run_options as_nobody{0, 0, true};
    const tool_run allowed = run_tool({"game.QOR"}, root, as_nobody);
    if (allowed.status == 126 || allowed.status == 127) {
        GTEST_SKIP() << "the tool can't be run as user " << unprivileged_id
                     << " from this folder (status " << allowed.status << ")";
    }
    ASSERT_EQ(allowed.status, 0) << allowed.output;

    ASSERT_EQ(chmod((root / "game.VEK").c_str(), 0444), 0);
    const std::set<std::string> before = snapshot(root);
    const tool_run refused = run_tool({"game.QOR"}, root, as_nobody);
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.output, banner + "\n- game.QOR opened with success.\n" +
                                  "ERROR: Unable to open \"game.VEK\": " + std::string(std::strerror(EACCES)) + ".\n");
    EXPECT_EQ(snapshot(root), before);
}

#else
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
    const std::string in_use = "ERROR: \"game.VEK\" is in use by another program; close it and run again.\n";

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
                const bool link = entry->rfind(".vek_packer-", 0) == 0 && entry->find("-link-") != std::string::npos;
                entry = link ? after.erase(entry) : std::next(entry);
            }
        }
        EXPECT_EQ(after, before);
    }

    struct Case { const char* what; const char* hold_for; bool packs; };
    const Case cases[] = {{"held for a moment", "400", true}, {"held throughout", "5000", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        started_tool run = start_tool({"game.QOR"}, root);  // waits for its output to be read
        ASSERT_TRUE(temporaries_appear(root));
        started_tool held = start_program(helper, {"hold", archive, c.hold_for}, root);
        ASSERT_NE(read_until(held, "held").find("held"), std::string::npos);
        const tool_run ended = finish(run);
        if (c.packs) {
            EXPECT_EQ(ended.status, 0) << ended.output.substr(ended.output.size() - 200);
            EXPECT_EQ(unpack(read(root / "game.VEK")).size(), 2000u);
        } else {
            EXPECT_EQ(ended.status, 1);
            EXPECT_EQ(ended.output.substr(ended.output.size() - in_use.size() - 4), "OK!\n" + in_use);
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
            GTEST_SKIP() << "no console event could be sent to the run here (status " << sent << ")";
        }
        const tool_run ended = finish(run);
        EXPECT_EQ(static_cast<DWORD>(ended.status), static_cast<DWORD>(STATUS_CONTROL_C_EXIT));
        EXPECT_EQ(snapshot(root), before);
    }
}

// What the archive becomes while the run packs (read-only, a folder) is no other program's
// hold: the run ends with the system's reason, and the archive's path is left as it is.
TEST_F(PackerTest, AnArchiveMadeUnwritableWhilePackingIsNotInUse) {
    write_busy_listing(root, "game", 2000);
    SetLastError(ERROR_ACCESS_DENIED);
    const std::string denied = "ERROR: Unable to write \"game.VEK\": " + vek::last_error_text() + ".\n";
    const std::wstring archive = (root / "game.VEK").wstring();
    struct Case { const char* what; void (*change)(const std::wstring&); void (*undo)(const std::wstring&); };
    const Case cases[] = {
        {"made read-only",
         [](const std::wstring& a) { SetFileAttributesW(a.c_str(), FILE_ATTRIBUTE_READONLY); },
         [](const std::wstring& a) { SetFileAttributesW(a.c_str(), FILE_ATTRIBUTE_NORMAL); }},
        {"made a folder",
         [](const std::wstring& a) { DeleteFileW(a.c_str()); CreateDirectoryW(a.c_str(), nullptr); },
         [](const std::wstring& a) { RemoveDirectoryW(a.c_str()); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write(root / "game.VEK", "an older archive");
        started_tool run = start_tool({"game.QOR"}, root);  // waits for its output to be read
        ASSERT_TRUE(temporaries_appear(root));
        c.change(archive);
        const std::set<std::string> changed = snapshot(root);
        const tool_run ended = finish(run);
        EXPECT_EQ(ended.status, 1);
        EXPECT_EQ(ended.output.substr(ended.output.size() - std::min(ended.output.size(), denied.size() + 4)),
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
    started_tool detached = start_program(program_beside_tests("windows_helper"),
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
    const HANDLE file = CreateFileW(archive.c_str(), FILE_WRITE_ATTRIBUTES, 7, nullptr,
                                    OPEN_EXISTING, 0, nullptr);
    SetFileTime(file, &created, nullptr, nullptr);
    CloseHandle(file);
    const bool keeps_time = creation_time() == ((std::uint64_t{created.dwHighDateTime} << 32) | created.dwLowDateTime);
    const auto has_stream = [&archive] {
        WIN32_FIND_STREAM_DATA stream;
        const HANDLE search = FindFirstStreamW(archive.c_str(), FindStreamInfoStandard, &stream, 0);
        bool found = false;
        for (bool more = search != INVALID_HANDLE_VALUE; more; more = FindNextStreamW(search, &stream)) {
            found = found || std::wstring(stream.cStreamName) == L":notes:$DATA";
        }
        if (search != INVALID_HANDLE_VALUE) FindClose(search);
        return found;
    };
    write(fs::path(archive + L":notes"), "the user's notes");
    const bool keeps_streams = has_stream();
    if (!keeps_streams) fs::remove(fs::path(archive + L":notes"));  // a plain file where streams are missing
    if (!keeps_time && !keeps_streams) {
        GTEST_SKIP() << "this file system keeps neither a creation time set nor alternate streams";
    }
    const tool_run run = run_tool({"game.QOR"}, root);
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(unpack(read(root / "game.VEK")).size(), 1u);
    if (keeps_time) {
        EXPECT_EQ(creation_time(), (std::uint64_t{created.dwHighDateTime} << 32) | created.dwLowDateTime);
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
// its own temporary name and none at the archive's path: the next run puts it back, so that
// even a run of its own that fails leaves the previous archive where it was.
TEST_F(PackerTest, ThePreviousArchiveLeftAsideIsPutBack) {
    write(root / "game.QOR", "one.dat\r\nmissing.dat\r\n");
    write(root / "game" / "one.dat", "1");
    const std::string aside = vek::temporary_name_prefix("GAME.VEK") + "4242-0.old.tmp";
    write(root / aside, "an older archive");
    const tool_run failed = run_tool({"game.QOR"}, root);
    EXPECT_EQ(failed.status, 1);
    EXPECT_EQ(read(root / "game.VEK"), "an older archive");
    EXPECT_TRUE(temporaries(root).empty());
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
#endif

#ifdef _WIN32
// The .exe carries its version, as Explorer's properties show it, and its manifest.
TEST_F(PackerTest, TheExeDescribesItself) {
    const std::wstring exe = fs::u8path(tool_path()).wstring();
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
        ASSERT_TRUE(VerQueryValueW(info.data(), (std::wstring(L"\\StringFileInfo\\040904B0\\") + field).c_str(),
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
    EXPECT_NE(manifest.find("level=\"asInvoker\""), std::string::npos);
    EXPECT_NE(manifest.find("<longPathAware"), std::string::npos);
    EXPECT_NE(manifest.find("{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"), std::string::npos);
    FreeLibrary(image);
}

// Unquoted patterns become the listings whose long names they match, before the argument
// count: several get the usage text, one is packed, none is taken as the name itself. Quoted
// patterns and the words that ask about the tool are never expanded.
TEST_F(PackerTest, WildcardsAreExpandedBeforeTheArgumentCount) {
    write(root / "game.QOR", "m.bin\r\n");
    write(root / "game" / "m.bin", "m");
    write(root / "other.QOR", "m.bin\r\n");
    write(root / "package.QORX", "m.bin\r\n");  // its short name, PACKAG~1.QOR, ends in .QOR

    const tool_run two = run_tool({"*.QOR"}, root);
    EXPECT_EQ(two.status, 1);
    EXPECT_NE(two.output.find(usage_text), std::string::npos);

    const tool_run one = run_tool({"ga*.QOR"}, root);
    EXPECT_EQ(one.status, 0) << one.output;
    const std::vector<packed_member> expected = {{"m.bin", "m"}};
    EXPECT_EQ(unpack(read(root / "game.VEK")), expected);

    struct Case { const char* argument; bool quoted; };
    for (const Case c : {Case{"p*.QOR", false}, Case{"zz*.QOR", false}, Case{"*.QOR", true}}) {
        SCOPED_TRACE(c.argument);
        run_options options;
        options.quote_arguments = c.quoted;
        const tool_run taken = run_tool({c.argument}, root, options);
        EXPECT_EQ(taken.status, 1);
        EXPECT_NE(taken.output.find("ERROR: Unable to open \"" + std::string(c.argument) + "\""),
                  std::string::npos) << taken.output;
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
    for (const char* word : {"/?", "-h", "--help"}) {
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
// stores the names as listed either way.
TEST_F(PackerTest, ListingsSavedAsUtf8) {
    const std::string listed = "donn\xC3\xA9" "es\\niveau \xC3\xA9.dat";  // données\niveau é.dat
    write(root / "game" / fs::u8path("données") / fs::u8path("niveau é.dat"), "level");
    write(root / "game" / "plain.dat", "plain");
    struct Case { const char* what; std::string mark; };
    for (const Case& c : {Case{"with the mark", "\xEF\xBB\xBF"}, Case{"without the mark", ""}}) {
        SCOPED_TRACE(c.what);
        write(root / "game.QOR", c.mark + listed + "\r\nplain.dat\r\n");
        const tool_run run = run_tool({"game.QOR"}, root);
        EXPECT_EQ(run.status, 0) << run.output;
        const std::vector<packed_member> expected = {{listed, "level"}, {"plain.dat", "plain"}};
        EXPECT_EQ(unpack(read(root / "game.VEK")), expected);
        if (GetACP() == 1252) {  // redirected output is in the ANSI code page
            EXPECT_NE(run.output.find("Working on game\\donn\xE9" "es\\niveau \xE9.dat... OK!"),
                      std::string::npos) << run.output;
        }
    }
    // Marked, a name that is no UTF-8 does not convert.
    write(root / "bad.QOR", "\xEF\xBB\xBF" "donn\xE9" "es.dat\r\n");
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
    struct Case { const char* what; std::string folder; std::string run_in; bool full_path; };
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
        const std::string listing_folder =
            c.full_path ? (root / fs::u8path(c.folder)).u8string() : native(c.folder.substr(c.run_in.size()));
        const fs::path run_in = root / fs::u8path(c.run_in);

        const tool_run run = run_tool({listing_folder + "game.QOR"}, run_in);

        EXPECT_EQ(run.status, 0) << run.output;
        const std::vector<packed_member> expected = {{"one.dat", "first"}, {"sub\\two.dat", "second"}};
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
// '\\': the name check sees the letters, not the bytes, so ソ.. (83 5C 2E 2E) and 表示.dat
// (95 5C 8E A6 ...) are names below the member folder, stored as listed, while ..\\secret is
// still refused. Run with a Japanese locale (the suite has an entry for it).
TEST_F(PackerTest, NamesInTheJapaneseCodePage) {
    if (GetACP() != 932) GTEST_SKIP() << "needs the Japanese ANSI code page, not " << GetACP();
    const std::string so = "\x83\x5C..", display = "\x95\x5C\x8E\xA6.dat";
    write(root / "game.QOR", so + "\r\n" + display + "\r\n");
    write(root / "game" / fs::u8path("ソ"), "so");  // Windows drops a name's trailing dots
    write(root / "game" / fs::u8path("表示.dat"), "display");
    const tool_run run = run_tool({"game.QOR"}, root);
    EXPECT_EQ(run.status, 0) << run.output;
    const std::vector<packed_member> expected = {{so, "so"}, {display, "display"}};
    EXPECT_EQ(unpack(read(root / "game.VEK")), expected);

    write(root / "bad.QOR", "..\x5Csecret\r\n");
    const tool_run refused = run_tool({"bad.QOR"}, root);
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.output.find("points outside"), std::string::npos) << refused.output;
}

// Every form of a path a user can type or paste packs the same archive from the same
// listing, whose names use '/' and '\\', "." components and a trailing dot: relative, full,
// with '/', with a "." component, and in the \\?\ and \\.\ forms, also past 260 characters.
TEST_F(PackerTest, EveryPathFormPacksTheSameArchive) {
    std::string deep;
    for (char c = 'a'; c < 'g'; ++c) deep += std::string(50, c) + "/";
    const std::string listing =
        "one.dat\r\nsub/two.dat\r\nsub\\three.dat\r\n./four.dat\r\nsub/./five.dat.\r\n";
    for (const std::string& where : {std::string("forms/"), "long/" + deep}) {
        write(root / fs::u8path(where) / "game.QOR", listing);
        for (const char* member : {"one.dat", "sub/two.dat", "sub/three.dat", "four.dat", "sub/five.dat"}) {
            write(root / fs::u8path(where) / "game" / member, member);
        }
    }
    const std::string full = native(root.u8string() + "/forms/");
    const std::string long_full = native(root.u8string() + "/long/" + deep);
    struct Case { const char* what; std::string listing, archive; };
    const Case cases[] = {
        {"relative", "forms\\game.QOR", "forms/game.VEK"},
        {"full", full + "game.QOR", "forms/game.VEK"},
        {"with '/'", root.generic_u8string() + "/forms/game.QOR", "forms/game.VEK"},
        {"with a \".\" component", full + ".\\game.QOR", "forms/game.VEK"},
        {"\\\\?\\ form", "\\\\?\\" + full + "game.QOR", "forms/game.VEK"},
        {"\\\\.\\ form", "\\\\.\\" + full + "game.QOR", "forms/game.VEK"},
        {"\\\\?\\ form past 260 characters", "\\\\?\\" + long_full + "game.QOR", "long/" + deep + "game.VEK"},
        {"\\\\.\\ form past 260 characters", "\\\\.\\" + long_full + "game.QOR", "long/" + deep + "game.VEK"},
    };
    std::string first;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const tool_run run = run_tool({c.listing}, root);
        EXPECT_EQ(run.status, 0) << run.output;
        const fs::path whole = L"\\\\?\\" + (root / fs::u8path(c.archive)).make_preferred().wstring();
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
    const std::string listed = "donn\xE9" "es\\niveau \xE9.dat";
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
    EXPECT_NE(folder_run.output.find("donn\xE9" "es.VEK should be correct."), std::string::npos)
        << folder_run.output;
    EXPECT_EQ(unpack(read(root / fs::u8path("données.VEK"))).size(), 1u);
}
#endif

}  // namespace
