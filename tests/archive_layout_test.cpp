#include "archive_layout.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

TEST(NextMultipleOfX, AlwaysMovesStrictlyForward) {
    struct Case { std::int64_t position, step, expected; };
    const Case cases[] = {
        {0, 8, 8},   {16, 8, 24}, {17, 8, 24}, {23, 8, 24}, {24, 8, 32},
        {36, 4, 40}, {37, 4, 40}, {39, 4, 40}, {16, 4, 20}, {0, 4, 4},
        // Near the format's limit the arithmetic is 64-bit and must not wrap.
        {2147483647, 8, 2147483648}, {4294967295, 8, 4294967296},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(vek::next_multiple_of_x(c.position, c.step), c.expected)
            << c.position << ", " << c.step;
    }
}

TEST(RecordSize, GrowsInStepsOfFourWithAtLeastOneZeroAfterTheName) {
    struct Case { std::int64_t name_length, expected; };
    const Case cases[] = {{0, 16}, {2, 16}, {3, 20}, {6, 20}, {7, 24}, {10, 24}, {253, 268}};
    for (const Case& c : cases) EXPECT_EQ(vek::record_size(c.name_length), c.expected) << c.name_length;
}

std::vector<unsigned char> bytes_written(std::int32_t value) {
    const std::string path = ::testing::TempDir() + "value_to_file.bin";
    std::FILE* file = std::fopen(path.c_str(), "w+b");
    EXPECT_NE(file, nullptr);
    if (file == nullptr) return {};
    EXPECT_TRUE(std::fputc('#', file) != EOF);  // the value goes at the current position
    EXPECT_TRUE(vek::value_to_file(value, file));
    EXPECT_EQ(std::ftell(file), 5);
    std::rewind(file);
    std::vector<unsigned char> bytes(16);
    bytes.resize(std::fread(bytes.data(), 1, bytes.size(), file));
    std::fclose(file);
    std::remove(path.c_str());
    bytes.erase(bytes.begin());
    return bytes;
}

TEST(ValueToFile, WritesFourBytesLeastSignificantFirst) {
    struct Case { std::int32_t value; std::vector<unsigned char> bytes; };
    const Case cases[] = {
        {0, {0x00, 0x00, 0x00, 0x00}},
        {300, {0x2C, 0x01, 0x00, 0x00}},
        {72, {0x48, 0x00, 0x00, 0x00}},
        {0x12345678, {0x78, 0x56, 0x34, 0x12}},
        {INT32_MAX, {0xFF, 0xFF, 0xFF, 0x7F}},
        {-1, {0xFF, 0xFF, 0xFF, 0xFF}},
    };
    for (const Case& c : cases) EXPECT_EQ(bytes_written(c.value), c.bytes) << c.value;
}

TEST(ValueToFile, ReportsAFileThatRefusesTheBytes) {
    const std::string path = ::testing::TempDir() + "value_to_file_read_only.bin";
    std::FILE* create = std::fopen(path.c_str(), "wb");
    ASSERT_NE(create, nullptr);
    std::fclose(create);
    std::FILE* read_only = std::fopen(path.c_str(), "rb");
    ASSERT_NE(read_only, nullptr);
    EXPECT_FALSE(vek::value_to_file(1, read_only));
    std::fclose(read_only);
    std::remove(path.c_str());
}

}  // namespace
