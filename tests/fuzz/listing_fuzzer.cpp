// Feeds arbitrary bytes through the rules the tool applies to a listing: the line rule, the
// name check and the member path, and the archive path rule on the same bytes as a path, in
// the path style of each system. Any broken promise aborts, so the fuzzer reports it with the
// input that caused it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>

#include "listing.h"
#include "paths.h"

namespace {

void require(bool promise) {
    if (!promise) std::abort();
}

bool is_any_separator(char c) { return c == '/' || c == '\\'; }

// A member path that stays below "game": no ".." component and no root or drive of its own.
bool stays_below_folder(const std::string& path, const std::string& folder, char separator) {
    if (path.compare(0, folder.size() + 1, folder + separator) != 0) return false;
    const std::string rest = path.substr(folder.size() + 1);
    if (!rest.empty() && is_any_separator(rest[0])) return false;
    const auto is_letter = [](char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; };
    if (rest.size() >= 2 && rest[1] == ':' && is_letter(rest[0])) return false;
    std::size_t start = 0;
    while (start <= rest.size()) {
        std::size_t end = start;
        while (end < rest.size() && !is_any_separator(rest[end])) ++end;
        if (rest.compare(start, end - start, "..") == 0) return false;
        start = end + 1;
    }
    return true;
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
    for (std::string name;;) {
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
                require(stays_below_folder(path, "game", separator));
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
