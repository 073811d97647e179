// Feeds arbitrary bytes through the rules the tool applies to a listing: the line rule, the
// name check and the member path, and the archive path rule on the same bytes as a path, in
// the path style of each system. Any broken promise aborts, so the fuzzer reports it with the
// input that caused it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>

#include "listing.h"
#include "paths.h"

namespace {

void require(bool promise) {
    if (!promise) std::abort();
}

// A member path that stays below "game", told by the standard library's own normal form of
// the path, with either separator taken as one: it starts with "game" and no ".." ever takes
// it above.
bool stays_below_folder(std::string path) {
    std::replace(path.begin(), path.end(), '\\', '/');
    const std::filesystem::path normal = std::filesystem::path(path).lexically_normal();
    return !normal.empty() && *normal.begin() == "game";
}

const std::pair<vek::path_style, char> styles[] = {{vek::path_style::posix, '/'},
                                                   {vek::path_style::windows, '\\'}};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);

    const std::optional<std::size_t> text_start = vek::listing_text_start(bytes);
    require(!text_start || *text_start <= 3);
    std::size_t names = 0;
    std::size_t position = text_start.value_or(0);
    for (std::string_view name;;) {
        const std::size_t line_start = position;
        const vek::listing_read read = vek::next_listing_name(bytes, position, name);
        if (read != vek::listing_read::name) break;
        require(position > line_start && position <= bytes.size());
        require(position - line_start <= vek::longest_listing_line);
        ++names;
        require(name.size() <= vek::longest_listing_line);
        require(name.find('\n') == std::string::npos && name.find('\0') == std::string::npos);
        if (vek::name_stays_inside(name)) {
            for (const auto& [style, separator] : styles) {
                const std::string path = vek::member_path("game", name, style);
                require(path.size() == 5 + name.size());
                require(stays_below_folder(path));
            }
        }
    }
    require(names <= size);

    for (const auto& [style, separator] : styles) {
        const std::optional<std::string> stem = vek::listing_stem(bytes, style);
        if (stem) {
            require(stem->size() < bytes.size() && bytes.compare(0, stem->size(), *stem) == 0);
            require(bytes[stem->size()] == '.' && !stem->empty());
            require(!vek::is_path_separator(stem->back(), style));
            const std::string_view file_stem =
                std::string_view(*stem).substr(vek::folder_of(*stem, style).size());
            require(!file_stem.empty() && file_stem != "." && file_stem != "..");
        }
        require(vek::temporary_name_prefix(bytes, style).size() == 29);
    }
    return 0;
}
