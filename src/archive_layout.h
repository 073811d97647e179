// The VEK archive layout: the signature, the layout constants, the two primitives every number
// and gap is made with, the encoders of the header, the entry records and the offset table,
// and the writer of the zeros before a member.
//
// Encoding contract: every number is a 32-bit value stored little-endian (least significant
// byte first); every skipped byte is zero; alignment always moves strictly forward, so an
// already aligned position still advances by a whole step.
//
//   0  "VEKF" 02 00 00 00 | N (entry count) | L (name table length, from offset 16)
//  16  N entry records: data offset, data length, reserved 0, name, 0, zeros to a multiple of 4
//  16+L  N offsets of the records, counted from 16
//  then each member's bytes at a multiple of 8, 1 to 8 zero bytes after each; length % 8 == 0
#ifndef VEK_ARCHIVE_LAYOUT_H
#define VEK_ARCHIVE_LAYOUT_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace vek {

// The five signature bytes at offset 0: the letters "VEKF" and the version byte 2.
extern const unsigned char signature[5];
constexpr std::int64_t signature_size = 5;

constexpr std::int64_t header_size = 16;  // signature, 3 reserved zeros, N, L
constexpr std::int64_t entry_count_offset = 8;
constexpr std::int64_t record_fixed_size = 12;  // data offset, data length, reserved
constexpr std::int64_t record_alignment = 4;
constexpr std::int64_t member_alignment = 8;
constexpr std::int64_t offset_entry_size = 4;

// Every position, length and count in the archive is a signed 32-bit field.
constexpr std::int64_t largest_field_value = INT32_MAX;

// Appends `value` to `out` as four bytes, least significant first.
void append_value(std::string& out, std::int32_t value);

// Writes `value` at the file's current position as four bytes, least significant first.
// Returns false when the bytes could not all be handed to the file.
bool value_to_file(std::int32_t value, std::FILE* file);

// The smallest multiple of `step` that is greater than `position` (16, 8 gives 24).
// `position` is non-negative and `step` positive.
constexpr std::int64_t next_multiple_of_x(std::int64_t position, std::int64_t step) {
    return position + (step - position % step);
}

// Size of the entry record of a name of `name_length` bytes, alignment included.
constexpr std::int64_t record_size(std::int64_t name_length) {
    return next_multiple_of_x(record_fixed_size + name_length + 1, record_alignment);
}

// Where the member that follows `position` starts (the first after the offset table, or the
// next after a member's last byte), and where the archive ends after its last member.
constexpr std::int64_t member_start_after(std::int64_t position) {
    return next_multiple_of_x(position, member_alignment);
}

// The tables are built in memory, appended to a byte string that is written with one call.

// The 16-byte header: the signature, three zero bytes, the entry count N and the name table
// length L.
void append_header(std::string& out, std::int32_t entry_count, std::int32_t name_table_length);

// The entry record of one member: its data offset and length, the reserved zero, the name,
// its zero byte and the zeros up to the next multiple of 4 (`record_size` bytes in all).
void append_entry_record(std::string& out, std::int32_t data_offset, std::int32_t data_length,
                         std::string_view name);

// The offset table of the records of `names`, in order: each record's position counted from
// 16, which is the sum of the sizes of the records before it.
void append_offset_table(std::string& out, const std::vector<std::string_view>& names);

// The archive's stream is written out in pieces of this size, each at a position that is a
// multiple of it (see `write_through`); its buffer holds one piece.
constexpr std::int64_t archive_piece = 128 << 10;

// Writes `count` bytes through the stream `file`, whose position is `position`, writing its
// buffer out each time the position reaches a multiple of `archive_piece`: the file then takes
// whole, aligned pieces, which ext4 keeps in large pages and takes in about two thirds of the
// time that pieces at any other positions cost (not measured on other file systems). False
// when the bytes could not all be handed to the file.
bool write_through(std::FILE* file, const char* bytes, std::size_t count, std::int64_t position);

// Writes the zero bytes from `position` up to `member_start_after(position)` through the
// stream `file`, whose position is `position`: the gap before a member, or the end of the
// archive after the last one. False when the bytes could not all be handed to the file.
bool write_member_padding(std::FILE* file, std::int64_t position);

}  // namespace vek

#endif
