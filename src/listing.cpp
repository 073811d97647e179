#include "listing.h"

namespace vek {

std::optional<std::size_t> listing_text_start(std::string_view listing) {
    if (listing.substr(0, 2) == "\xFF\xFE" || listing.substr(0, 2) == "\xFE\xFF") {
        return std::nullopt;
    }
    return listing.substr(0, 3) == "\xEF\xBB\xBF" ? 3 : 0;
}

bool has_only_cr_line_ends(std::string_view listing) {
    return listing.find('\r') != std::string_view::npos &&
           listing.find('\n') == std::string_view::npos;
}

listing_read next_listing_name(std::string_view listing, std::size_t& position, std::string& name) {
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
    const auto is_ascii_letter = [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    };
    if (name.size() >= 2 && name[1] == ':' && is_ascii_letter(name[0])) return false;
    std::size_t start = 0;
    while (start <= name.size()) {
        std::size_t end = start;
        while (end < name.size() && !is_any_separator(name[end])) ++end;
        if (name.substr(start, end - start) == "..") return false;
        start = end + 1;
    }
    return true;
}

}  // namespace vek
