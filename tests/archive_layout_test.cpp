/*
 * Checks the archive format byte by byte, comparing what the encoders and stream writers produce
 * with byte strings written out by hand. Encoders that append to a string run through `appended`,
 * and writers that take a stream run through `bytes_written`. Both put a '#' in front first and
 * strip it again, so overwriting earlier content shows up. The write-through test instead records
 * the writes a stream makes, and the last test joins the parts into whole archives whose offsets
 * must agree with the sizes tested before.
 */
#include "archive_layout.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "run_tool.h"
#include "scratch.h"
#include "two_member_example.h"

namespace {

// The bytes a writer puts into a file after one byte that is already there (so that it is
// seen to write at the current position), in a scratch folder of the test's own.
std::string bytes_written(const std::function<bool(std::FILE*)>& writer) {
    const std::filesystem::path folder = make_scratch_folder();
    const std::string path = (folder / "written.bin").string();
    std::string bytes;
    if (std::FILE* file = std::fopen(path.c_str(), "w+b")) {
        EXPECT_NE(std::fputc('#', file), EOF);
        EXPECT_TRUE(writer(file));
        // A stream open for update has to be repositioned between writing and reading; this also
        // flushes what the writer left in the buffer.
        std::rewind(file);
        char chunk[512];
        for (std::size_t got; (got = std::fread(chunk, 1, sizeof chunk, file)) > 0;) {
            bytes.append(chunk, got);
        }
        std::fclose(file);
        EXPECT_EQ(bytes.substr(0, 1), "#");
        bytes.erase(0, 1);
    } else {
        // Not fatal, so the folder is still removed; the caller then gets an empty string.
        ADD_FAILURE() << "cannot create " << path;
    }
    remove_scratch_folder(folder);
    return bytes;
}

// Takes ints so that values such as 0xFF can be listed without a narrowing error, and appends one
// by one so that zeros count as bytes instead of ending the string.
std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (int value : values) out.push_back(static_cast<char>(value));
    return out;
}

// A position that is already a multiple still moves a whole step: 16 with step 8 gives 24, just as
// 17 and 23 do. Padding therefore never has length zero.
TEST(NextMultipleOfX, AlwaysMovesStrictlyForward) {
    struct Case {
        std::int64_t position, step, expected;
    };
    const Case cases[] = {
        {0, 8, 8},
        {16, 8, 24},
        {17, 8, 24},
        {23, 8, 24},
        {24, 8, 32},
        {36, 4, 40},
        {37, 4, 40},
        {39, 4, 40},
        {16, 4, 20},
        {0, 4, 4},
        // Near the format's limit the arithmetic is 64-bit and must not wrap.
        {2147483647, 8, 2147483648},
        {4294967295, 8, 4294967296},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(vek::next_multiple_of_x(c.position, c.step), c.expected)
            << c.position << ", " << c.step;
    }
}

// The sizes fit 12 fixed bytes, the name and one zero, moved strictly forward to a multiple of
// four. Length 2 makes 15 and so 16, while length 3 makes exactly 16 and so goes on to 20.
TEST(RecordSize, GrowsInStepsOfFourWithAtLeastOneZeroAfterTheName) {
    struct Case {
        std::int64_t name_length, expected;
    };
    const Case cases[] = {{0, 16}, {2, 16}, {3, 20}, {6, 20}, {7, 24}, {10, 24}, {253, 268}};
    for (const Case& c : cases)
        EXPECT_EQ(vek::record_size(c.name_length), c.expected) << c.name_length;
}

TEST(ValueToFile, WritesFourBytesLeastSignificantFirst) {
    struct Case {
        std::int32_t value;
        std::string bytes;
    };
    // 300 is 0x012C, so 0x2C comes first; -1 is stored in two's complement, as four 0xFF bytes.
    const Case cases[] = {
        {0, bytes({0x00, 0x00, 0x00, 0x00})},         {300, bytes({0x2C, 0x01, 0x00, 0x00})},
        {72, bytes({0x48, 0x00, 0x00, 0x00})},        {0x12345678, bytes({0x78, 0x56, 0x34, 0x12})},
        {INT32_MAX, bytes({0xFF, 0xFF, 0xFF, 0x7F})}, {-1, bytes({0xFF, 0xFF, 0xFF, 0xFF})},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(bytes_written([&](std::FILE* f) { return vek::value_to_file(c.value, f); }),
                  c.bytes)
            << c.value;
    }
}

TEST(ValueToFile, ReportsAFileThatRefusesTheBytes) {
    const std::filesystem::path folder = make_scratch_folder();
    const std::string path = (folder / "read_only.bin").string();
    // Mode "rb" does not create a file, so an empty one has to exist before it can be opened for
    // reading only.
    std::FILE* create = std::fopen(path.c_str(), "wb");
    ASSERT_NE(create, nullptr);
    std::fclose(create);
    std::FILE* read_only = std::fopen(path.c_str(), "rb");
    ASSERT_NE(read_only, nullptr);
    EXPECT_FALSE(vek::value_to_file(1, read_only));
    // Even from position 0 there are eight zeros to write, so the call has something that the
    // stream can refuse.
    EXPECT_FALSE(vek::write_member_padding(read_only, 0));
    std::fclose(read_only);
    remove_scratch_folder(folder);
}

// The encoders append: what `out` held before stays in front of what they add.
std::string appended(const std::function<void(std::string&)>& encoder) {
    std::string out = "#";
    encoder(out);
    EXPECT_EQ(out.substr(0, 1), "#");
    return out.substr(1);
}

TEST(AppendValue, FourBytesLeastSignificantFirst) {
    const std::string three = appended([](std::string& out) {
        vek::append_value(out, 1);
        vek::append_value(out, 0x12345678);
        vek::append_value(out, -1);
    });
    EXPECT_EQ(three, bytes({1, 0, 0, 0, 0x78, 0x56, 0x34, 0x12, 0xFF, 0xFF, 0xFF, 0xFF}));
}

TEST(AppendHeader, SignatureThreeZerosCountAndNameTableLength) {
    struct Case {
        std::int32_t count, name_table_length;
        std::string bytes;
    };
    // In the second row 40 is the sum of two record sizes, 24 for a name of seven bytes and 16 for
    // one of two. The third row uses values of several bytes to show the byte order of both
    // fields.
    const Case cases[] = {
        {0, 0, bytes({'V', 'E', 'K', 'F', 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})},
        {2, 40, bytes({'V', 'E', 'K', 'F', 2, 0, 0, 0, 2, 0, 0, 0, 40, 0, 0, 0})},
        {300, 0x01020304, bytes({'V', 'E', 'K', 'F', 2, 0, 0, 0, 0x2C, 1, 0, 0, 4, 3, 2, 1})},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(appended([&](std::string& out) {
                      vek::append_header(out, c.count, c.name_table_length);
                  }),
                  c.bytes)
            << c.count;
    }
}

// Names of 0 to 10 bytes: the record takes 16 bytes up to 2, 20 up to 6 and 24 up to 10,
// always with at least one zero after the name.
TEST(AppendEntryRecord, OffsetLengthReservedNameAndZerosToAMultipleOfFour) {
    struct Case {
        std::string name;
        std::size_t size;
    };
    const Case cases[] = {
        {"", 16},         {"a", 16},         {"ab", 16},         {"abc", 20},
        {"abcd", 20},     {"abcde", 20},     {"abcdef", 20},     {"abcdefg", 24},
        {"abcdefgh", 24}, {"abcdefghi", 24}, {"abcdefghij", 24},
    };
    for (const Case& c : cases) {
        const std::string record =
            appended([&](std::string& out) { vek::append_entry_record(out, 72, 3, c.name); });
        // Fatal, because the `substr` calls below throw when the record is shorter than the
        // position they start from.
        ASSERT_EQ(record.size(), c.size) << c.name;
        EXPECT_EQ(record.substr(0, 12), bytes({72, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0})) << c.name;
        EXPECT_EQ(record.substr(12, c.name.size()), c.name);
        EXPECT_EQ(record.substr(12 + c.name.size()), std::string(c.size - 12 - c.name.size(), '\0'))
            << c.name;
    }
    // Offset and length have different bytes here, so swapping the two fields or their byte order
    // would be noticed.
    EXPECT_EQ(
        appended([](std::string& out) { vek::append_entry_record(out, 0x11223344, -1, "up"); }),
        bytes({0x44, 0x33, 0x22, 0x11, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 'u', 'p', 0, 0}));
}

// Positions count from the first record, which follows the 16-byte header, so the first is 0. For
// "", "abc", "abcdefg" and "x" the sizes 16, 20 and 24 add up to 16, 36 and 60; the last record's
// size does not appear.
TEST(AppendOffsetTable, EachRecordsPositionFromSixteen) {
    struct Case {
        std::vector<std::string_view> names;
        std::string bytes;
    };
    const Case cases[] = {
        {{}, ""},
        {{"one.dat", "up"}, bytes({0, 0, 0, 0, 24, 0, 0, 0})},
        {{"", "abc", "abcdefg", "x"}, bytes({0, 0, 0, 0, 16, 0, 0, 0, 36, 0, 0, 0, 60, 0, 0, 0})},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(appended([&](std::string& out) { vek::append_offset_table(out, c.names); }),
                  c.bytes)
            << c.names.size() << " names";
    }
}

TEST(WriteMemberPadding, ZerosUpToTheNextMultipleOfEight) {
    struct Case {
        std::int64_t position;
        std::size_t zeros;
    };
    const Case cases[] = {{64, 8}, {65, 7}, {71, 1}, {75, 5}, {16, 8}, {100, 4}};
    for (const Case& c : cases) {
        // The scratch file itself stands at position 1, so the number of zeros has to come from
        // the position passed in, not from the stream.
        EXPECT_EQ(
            bytes_written([&](std::FILE* f) { return vek::write_member_padding(f, c.position); }),
            std::string(c.zeros, '\0'))
            << c.position;
        // Offsets are computed before members are written, so this function and the padding must
        // agree: from 75, five zeros lead to 80.
        EXPECT_EQ(vek::member_start_after(c.position),
                  c.position + static_cast<std::int64_t>(c.zeros));
    }
}

#ifdef __GLIBC__
// The writes a stream with a buffer of one piece makes of what `write_through` is given: the
// stream's own writes are recorded as they reach its file.
struct recorded_writes {
    std::string bytes;
    std::vector<std::int64_t> ends;  // each write's end, as a position in the file
    // Where in the file the stream's first byte goes; added to the byte count so that `ends` can
    // be compared with piece boundaries.
    std::int64_t start = 0;
};

ssize_t record_write(void* cookie, const char* bytes, std::size_t size) {
    auto* recorded = static_cast<recorded_writes*>(cookie);
    recorded->bytes.append(bytes, size);
    // Has to follow the append, since the size must already include this write.
    recorded->ends.push_back(recorded->start + static_cast<std::int64_t>(recorded->bytes.size()));
    // Reports every byte as taken; a smaller count would make the stream see an error.
    return static_cast<ssize_t>(size);
}

TEST(WriteThrough, TheFileTakesWholePiecesAtMultiplesOfTheirSize) {
    constexpr std::int64_t piece = vek::archive_piece;
    struct Case {
        const char* what;
        std::int64_t start;
        std::vector<std::size_t> sizes;  // each call's
    };
    // In the second row the first 100 bytes end exactly on a boundary, 10 and piece - 10 fill the
    // next piece exactly, and the last 5 are left over for the close.
    const Case cases[] = {
        {"small writes from an odd start", 1234, {5000, 3, 70000, 90000, 1, 200000, 7, 4096}},
        {"a write that ends at a boundary", piece - 100, {100, 10, piece - 10, 5}},
        {"writes larger than a piece", 40, {3 * piece + 17, 2 * piece, 9}},
        {"a start at a boundary", 2 * piece, {piece, piece / 2, piece / 2 + 1}},
    };
    for (const Case& c : cases) {
        recorded_writes recorded;
        recorded.start = c.start;
        // Only the write callback is given, so the stream cannot seek and the test keeps track of
        // the position itself.
        std::FILE* file = fopencookie(&recorded, "w", {nullptr, record_write, nullptr, nullptr});
        ASSERT_NE(file, nullptr);
        static char buffer[vek::archive_piece];
        // The buffer must be set before the stream is used and must outlive it. Being static, it
        // serves each case in turn, after the previous stream is closed.
        ASSERT_EQ(std::setvbuf(file, buffer, _IOFBF, sizeof buffer), 0);
        std::string given;
        std::int64_t position = c.start;
        for (std::size_t size : c.sizes) {
            std::string part;  // bytes that differ from piece to piece
            // The pattern continues across calls, because `given` grows only after the part is
            // written. Its period of 251 shares no factor with powers of two, so blocks of such
            // sizes that are swapped or repeated would differ.
            for (std::size_t i = 0; i < size; ++i)
                part.push_back(static_cast<char>((given.size() + i) % 251));
            EXPECT_TRUE(vek::write_through(file, part.data(), part.size(), position)) << c.what;
            given += part;
            position += static_cast<std::int64_t>(size);
        }
        // Closing pushes out the last, possibly partial, piece, so the record is complete only
        // from here on.
        EXPECT_EQ(std::fclose(file), 0);
        // A plain comparison keeps a failure from printing the whole contents of both strings.
        EXPECT_TRUE(recorded.bytes == given) << c.what << ": the bytes differ";
        ASSERT_FALSE(recorded.ends.empty()) << c.what;
        EXPECT_EQ(recorded.ends.back(), position) << c.what;
        // The last write is left out, because it ends where the data ends and not necessarily on a
        // boundary.
        for (std::size_t i = 0; i + 1 < recorded.ends.size(); ++i) {
            EXPECT_EQ(recorded.ends[i] % piece, 0)
                << c.what << ": write " << i << " ends at " << recorded.ends[i];
            // The first write is measured from the case's start. From piece - 100 it can therefore
            // only be the 100 bytes up to the boundary if more writes follow.
            const std::int64_t begin = i == 0 ? c.start : recorded.ends[i - 1];
            EXPECT_LE(recorded.ends[i] - begin, piece) << c.what << ": write " << i;
        }
    }
}
#endif

// The whole archives the encoders and the padding make together: the empty one, and the
// two-member example (one.dat of 3 bytes, then the empty up) of 88 bytes.
TEST(ArchiveLayout, EmptyArchiveAndTheTwoMemberExample) {
    std::string empty;
    vek::append_header(empty, 0, 0);
    vek::append_offset_table(empty, {});
    // The explicit length keeps the literal to its five bytes. Header and padding make 24 bytes,
    // since an empty archive has no records or offsets but is still padded from 16.
    EXPECT_EQ(empty + bytes_written([](std::FILE* f) { return vek::write_member_padding(f, 16); }),
              std::string("VEKF\x02", 5) + std::string(19, '\0'));
    std::string tables;
    // The tables take 16 bytes of header, 40 of records and 8 of offsets, ending at 64. Padding
    // leads to 72, the first member's offset; its 3 bytes end at 75, and padding leads to 80, the
    // second's.
    vek::append_header(tables, 2, 40);
    vek::append_entry_record(tables, 72, 3, "one.dat");
    vek::append_entry_record(tables, 80, 0, "up");
    vek::append_offset_table(tables, {"one.dat", "up"});
    // The order is that of the file, and `&&` stops at the first failure. The empty member adds no
    // bytes but still gets eight zeros, from 80 to 88.
    const std::string members = bytes_written([](std::FILE* f) {
        return vek::write_member_padding(f, 64) && std::fwrite("xyz", 1, 3, f) == 3 &&
               vek::write_member_padding(f, 75) && vek::write_member_padding(f, 80);
    });
    EXPECT_EQ(tables + members, two_member_example());
}

}  // namespace
