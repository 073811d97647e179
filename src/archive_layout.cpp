#include "archive_layout.h"

namespace vek {

const unsigned char signature[5] = {'V', 'E', 'K', 'F', 2};

namespace {

const unsigned char zeros[member_alignment] = {};

bool bytes_to_file(const void* bytes, std::int64_t count, std::FILE* file) {
    const auto size = static_cast<std::size_t>(count);
    return std::fwrite(bytes, 1, size, file) == size;
}

}  // namespace

bool value_to_file(std::int32_t value, std::FILE* file) {
    const auto bits = static_cast<std::uint32_t>(value);
    const unsigned char bytes[4] = {
        static_cast<unsigned char>(bits & 0xFF),
        static_cast<unsigned char>((bits >> 8) & 0xFF),
        static_cast<unsigned char>((bits >> 16) & 0xFF),
        static_cast<unsigned char>((bits >> 24) & 0xFF),
    };
    return bytes_to_file(bytes, sizeof bytes, file);
}

bool write_header(std::FILE* file, std::int32_t entry_count, std::int32_t name_table_length) {
    return bytes_to_file(signature, signature_size, file) &&
           bytes_to_file(zeros, entry_count_offset - signature_size, file) &&
           value_to_file(entry_count, file) && value_to_file(name_table_length, file);
}

bool write_entry_record(std::FILE* file, std::int32_t data_offset, std::int32_t data_length,
                        std::string_view name) {
    const auto name_length = static_cast<std::int64_t>(name.size());
    return value_to_file(data_offset, file) && value_to_file(data_length, file) &&
           value_to_file(0, file) && bytes_to_file(name.data(), name_length, file) &&
           bytes_to_file(zeros, record_size(name_length) - record_fixed_size - name_length, file);
}

bool write_offset_table(std::FILE* file, const std::vector<std::string>& names) {
    std::int64_t record = 0;
    for (const std::string& name : names) {
        if (!value_to_file(static_cast<std::int32_t>(record), file)) return false;
        record += record_size(static_cast<std::int64_t>(name.size()));
    }
    return true;
}

bool write_member_padding(std::FILE* file, std::int64_t position) {
    return bytes_to_file(zeros, member_start_after(position) - position, file);
}

}  // namespace vek
