// An archive reader of the tests' own, written from the format's description and not from the
// tool's code, so that what the tool writes is checked by something that could disagree.
#ifndef VEK_TESTS_ARCHIVE_READER_H
#define VEK_TESTS_ARCHIVE_READER_H

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

// The little-endian 32-bit value at `at`.
std::uint32_t u32_at(const std::string& bytes, std::size_t at);

// True when every byte from `from` up to `to` is zero.
bool all_zero(const std::string& bytes, std::size_t from, std::size_t to);

// The smallest multiple of `step` greater than `position`.
std::size_t aligned_after(std::size_t position, std::size_t step);

struct packed_member {
    std::string name;
    std::string bytes;
    bool operator==(const packed_member& other) const {
        return name == other.name && bytes == other.bytes;
    }
};

std::ostream& operator<<(std::ostream& out, const packed_member& member);

// Reads an archive the way an extractor would, checking every layout rule on the way (each
// broken rule is a test failure), and gives its members in order.
std::vector<packed_member> unpack(const std::string& archive);

#endif
