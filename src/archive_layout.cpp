#include "archive_layout.h"

namespace vek {

const unsigned char signature[5] = {'V', 'E', 'K', 'F', 2};

bool value_to_file(std::int32_t value, std::FILE* file) {
    const auto bits = static_cast<std::uint32_t>(value);
    const unsigned char bytes[4] = {
        static_cast<unsigned char>(bits & 0xFF),
        static_cast<unsigned char>((bits >> 8) & 0xFF),
        static_cast<unsigned char>((bits >> 16) & 0xFF),
        static_cast<unsigned char>((bits >> 24) & 0xFF),
    };
    return std::fwrite(bytes, 1, sizeof bytes, file) == sizeof bytes;
}

}  // namespace vek
