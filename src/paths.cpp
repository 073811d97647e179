/*
 * Works out paths and names as plain text, without asking the system anything. The style is a
 * parameter, so the rules of either system can be applied on both. folder_of is the base:
 * listing_stem, temporary_name_prefix and has_wildcards use the length of what it returns to find
 * where the last component starts.
 */
#include "paths.h"

#include <algorithm>

namespace vek {

bool is_path_separator(char c, path_style style) {
    return c == '/' || (style == path_style::windows && c == '\\');
}

std::string_view folder_of(std::string_view path, path_style style) {
    std::size_t component_start = 0;
    // The last separator wins: in "a/b/c" the start moves to 2 and then to 4, which gives "a/b/".
    for (std::size_t i = 0; i < path.size(); ++i) {
        if (is_path_separator(path[i], style)) component_start = i + 1;
    }
    if (style == path_style::windows && component_start == 0 && path.size() >= 2 &&
        path[1] == ':' && is_ascii_letter(path[0])) {
        component_start = 2;  // "C:name" names a file in the drive's current folder
    }
    return path.substr(0, component_start);
}

std::optional<std::string> listing_stem(std::string_view listing_path, path_style style) {
    const std::size_t component_start = folder_of(listing_path, style).size();
    const std::size_t dot = listing_path.rfind('.');
    // The search covers the whole path, so the dot may belong to a folder: in "a.b/c" it is at 1,
    // before the component's start at 4. Equality means a leading dot, as in ".QOR".
    if (dot == std::string_view::npos || dot <= component_start) return std::nullopt;
    const std::string_view file_stem = listing_path.substr(component_start, dot - component_start);
    if (file_stem == "." || file_stem == "..") return std::nullopt;
    return std::string(listing_path.substr(0, dot));
}

std::string member_path(const std::string& member_folder, std::string_view name, path_style style) {
    const bool windows = style == path_style::windows;
    std::string path = member_folder;
    path.reserve(path.size() + 1 + name.size());
    path.push_back(windows ? '\\' : '/');
    path.append(name);
    if (!windows) {
        // Starts after the folder, whose own '\' may be part of a POSIX name: folder "a\b" with
        // name "c\d" gives "a\b/c/d".
        std::replace(path.begin() + static_cast<std::ptrdiff_t>(member_folder.size()), path.end(),
                     '\\', '/');
    }
    return path;
}

std::string temporary_name_prefix(std::string_view archive_path, path_style style) {
    // A digest of the file name, its letter case folded where the system ignores it.
    std::uint64_t hash = digest_start;
    // Only the last component is digested, so the prefix is the same whichever way the folder is
    // written.
    for (const char c : archive_path.substr(folder_of(archive_path, style).size()))
        hash = add_to_digest(hash, style == path_style::windows ? ascii_lower(c) : c);
    static const char digits[] = "0123456789abcdef";
    std::string prefix = ".vek_packer-";
    // Takes four bits at a time from the top, 60 down to 0, which makes 16 digits with leading
    // zeros kept.
    for (int shift = 60; shift >= 0; shift -= 4) prefix.push_back(digits[(hash >> shift) & 0xF]);
    return prefix + "-";
}

bool is_temporary_name(std::string_view file_name, std::string_view prefix) {
    constexpr std::string_view suffix = ".tmp";
    // The size test comes first so that neither substr can start beyond the end of a short name.
    return file_name.size() > prefix.size() + suffix.size() &&
           file_name.substr(0, prefix.size()) == prefix &&
           file_name.substr(file_name.size() - suffix.size()) == suffix;
}

bool has_wildcards(std::string_view word, path_style style) {
    const std::string_view name = word.substr(folder_of(word, style).size());
    return name.find_first_of("*?") != std::string_view::npos;
}

bool wildcard_match(std::string_view pattern, std::string_view name) {
    // The length of the UTF-8 sequence that starts at `at`: continuation bytes go with it.
    const auto character_at = [&name](std::size_t at) {
        std::size_t end = at + 1;
        while (end < name.size() && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) ++end;
        return end - at;
    };
    // Greedy with one step back to the last '*', which is enough for '*' and '?' alone.
    std::size_t p = 0, n = 0, star = std::string_view::npos, star_n = 0;
    while (n < name.size()) {
        // Tested before the plain comparison, so a '*' in the pattern stays a wildcard even where
        // the name holds a '*'.
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            star_n = n;
        } else if (p < pattern.size() && pattern[p] == '?') {
            ++p;
            n += character_at(n);
        } else if (p < pattern.size() && pattern[p] == name[n]) {
            ++p;
            ++n;
        } else if (star != std::string_view::npos) {
            // On a mismatch the last '*' takes one more character and matching restarts after it.
            // "*ab" on "aab" fails at the second 'a', gives the first to the '*', and then
            // matches.
            p = star + 1;
            star_n += character_at(star_n);
            n = star_n;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    // The name is used up here, so what is left of the pattern may only be '*'.
    return p == pattern.size();
}

}  // namespace vek
