/*
 * Turns the archive's numbers, names and gaps into bytes along two paths: the append functions
 * grow a string in memory, while the others hand bytes to a stdio stream. Records and offset table
 * both size a record with record_size, so the offsets match the records only when both are made
 * from the same names in the same order. The stream writers work from the position the caller
 * passes and never ask the stream for it.
 */
#include "archive_layout.h"

#include <algorithm>

namespace vek {

const unsigned char signature[5] = {'V', 'E', 'K', 'F', 2};

void append_value(std::string& out, std::int32_t value) {
    // Unsigned bits keep the shifts well defined for negative values: 258 gives 02 01 00 00, -1
    // gives FF FF FF FF.
    const auto bits = static_cast<std::uint32_t>(value);
    for (int shift = 0; shift < 32; shift += 8) {
        out.push_back(static_cast<char>((bits >> shift) & 0xFF));
    }
}

bool value_to_file(std::int32_t value, std::FILE* file) {
    std::string bytes;
    append_value(bytes, value);
    return std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
}

void append_header(std::string& out, std::int32_t entry_count, std::int32_t name_table_length) {
    out.append(reinterpret_cast<const char*>(signature), signature_size);
    out.append(entry_count_offset - signature_size, '\0');
    append_value(out, entry_count);
    append_value(out, name_table_length);
}

void append_entry_record(std::string& out, std::int32_t data_offset, std::int32_t data_length,
                         std::string_view name) {
    const auto name_length = static_cast<std::int64_t>(name.size());
    append_value(out, data_offset);
    append_value(out, data_length);
    append_value(out, 0);
    out.append(name);
    // The terminator and the alignment zeros together: a 3-byte name ends at 16, which still
    // advances to 20, so 20 - 12 - 3 = 5 zeros follow.
    out.append(static_cast<std::size_t>(record_size(name_length) - record_fixed_size - name_length),
               '\0');
}

void append_offset_table(std::string& out, const std::vector<std::string_view>& names) {
    std::int64_t record = 0;
    for (const std::string_view name : names) {
        append_value(out, static_cast<std::int32_t>(record));
        record += record_size(static_cast<std::int64_t>(name.size()));
    }
}

bool write_through(std::FILE* file, const char* bytes, std::size_t count, std::int64_t position) {
    while (count > 0) {
        // Lies strictly beyond the position, so each pass writes at least one byte: from 131000
        // the first part is at most 72 bytes, up to 131072.
        const std::int64_t boundary = next_multiple_of_x(position, archive_piece);
        const std::size_t part = std::min(count, static_cast<std::size_t>(boundary - position));
        if (std::fwrite(bytes, 1, part, file) != part) return false;
        bytes += part;
        count -= part;
        position += static_cast<std::int64_t>(part);
        if (position == boundary && std::fflush(file) != 0) return false;
    }
    return true;
}

bool write_member_padding(std::FILE* file, std::int64_t position) {
    static const char zeros[member_alignment] = {};
    // From 1 to 8, so the array suffices: position 21 takes 3 zeros, position 24 takes 8.
    const auto count = static_cast<std::size_t>(member_start_after(position) - position);
    return write_through(file, zeros, count, position);
}

}  // namespace vek
