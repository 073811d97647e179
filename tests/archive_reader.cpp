/*
 * Walks an archive once from front to back, carrying two positions: where the next name record
 * starts and where the next member's data must start. Stored offsets are compared with these, so a
 * gap, overlap or reordering of data fails the test. Some mismatches are reported and the walk
 * goes on; others end it, returning the members read so far.
 */
#include "archive_reader.h"

#include <gtest/gtest.h>

#include <algorithm>

std::uint32_t u32_at(const std::string& bytes, std::size_t at) {
    std::uint32_t value = 0;
    // Highest byte first: 01 02 00 00 gives 0x201. Without the cast, a signed char of 0x80 or more
    // would set the higher bits.
    for (int i = 3; i >= 0; --i) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

bool all_zero(const std::string& bytes, std::size_t from, std::size_t to) {
    return std::all_of(bytes.begin() + from, bytes.begin() + to, [](char c) { return c == 0; });
}

std::size_t aligned_after(std::size_t position, std::size_t step) {
    // A position already on a multiple moves a full step: with step 8, both 16 and 17 give 24.
    return position + (step - position % step);
}

std::ostream& operator<<(std::ostream& out, const packed_member& member) {
    return out << '{' << member.name << ", " << member.bytes.size() << " bytes}";
}

std::vector<packed_member> unpack(const std::string& archive) {
    std::vector<packed_member> members;
    // With no members, the 16-byte header and its 8 bytes of padding make 24.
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
        // A 7-character name in the first record has its terminator at 35, so the next record is
        // at 40, not 36.
        const std::size_t next = aligned_after(name_end + 1, 4);
        // A missing terminator gives npos, which also fails here, before substr uses it.
        if (name_end >= offsets || next > offsets || data != expected_data ||
            data + length > archive.size()) {
            ADD_FAILURE() << "record " << i << " at " << record << ": data " << data << " length "
                          << length << ", data expected at " << expected_data;
            return members;
        }
        EXPECT_TRUE(all_zero(archive, name_end, next)) << "alignment after record " << i;
        members.push_back(
            {archive.substr(record + 12, name_end - record - 12), archive.substr(data, length)});
        expected_data = aligned_after(data + length, 8);
        EXPECT_TRUE(all_zero(archive, data + length, std::min(expected_data, archive.size())));
        record = next;
    }
    // Neither the name table nor the archive may hold anything beyond the last member's padding.
    EXPECT_EQ(record, offsets) << "name table length";
    EXPECT_EQ(expected_data, archive.size()) << "archive end";
    return members;
}
