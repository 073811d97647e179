#include "packing_rules.h"

#include <algorithm>

namespace vek {

bool is_path_separator(char c) {
#ifdef _WIN32
    return c == '/' || c == '\\';
#else
    return c == '/';
#endif
}

std::optional<std::string> listing_stem(std::string_view listing_path) {
    std::size_t component_start = 0;
    for (std::size_t i = 0; i < listing_path.size(); ++i) {
        if (is_path_separator(listing_path[i])) component_start = i + 1;
    }
    const std::size_t dot = listing_path.rfind('.');
    if (dot == std::string_view::npos || dot <= component_start) return std::nullopt;
    return std::string(listing_path.substr(0, dot));
}

listing_read next_listing_name(std::string_view listing, std::size_t& position,
                               std::string& name) {
    name.clear();
    if (position >= listing.size()) return listing_read::end;
    const std::size_t lf = listing.find('\n', position);
    const std::size_t line_end = lf == std::string_view::npos ? listing.size() : lf + 1;
    if (line_end - position > longest_listing_line) return listing_read::line_too_long;
    std::string_view line = listing.substr(position, line_end - position);
    position = line_end;
    if (lf != std::string_view::npos) {
        line.remove_suffix(1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    }
    name.assign(line.substr(0, line.find('\0')));
    return listing_read::name;
}

bool name_stays_inside(std::string_view name) {
    const auto is_any_separator = [](char c) { return c == '/' || c == '\\'; };
    if (!name.empty() && is_any_separator(name[0])) return false;
    if (name.size() >= 2 && name[1] == ':' &&
        ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'))) {
        return false;
    }
    std::size_t start = 0;
    while (start <= name.size()) {
        std::size_t end = start;
        while (end < name.size() && !is_any_separator(name[end])) ++end;
        if (name.substr(start, end - start) == "..") return false;
        start = end + 1;
    }
    return true;
}

std::string member_path(const std::string& member_folder, std::string_view name) {
    std::string path = member_folder;
    path.reserve(path.size() + 1 + name.size());
    path.push_back(native_separator);
    path.append(name);
#ifndef _WIN32
    std::replace(path.begin() + static_cast<std::ptrdiff_t>(member_folder.size()), path.end(),
                 '\\', '/');
#endif
    return path;
}

}  // namespace vek
