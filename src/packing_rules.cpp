/*
 * Works on text alone and keeps nothing between calls. `folder_of` is the base of the path rules:
 * the stem, the temporary prefix and the wildcard test concern only what follows the folder part.
 * A listing is read from `listing_text_start` on, by calling `next_listing_name` with the same
 * `position` until it gives `end`. `member_path` doesn't check the name it appends, so
 * `name_stays_inside` has to be asked first.
 */
#include "packing_rules.h"

#include <algorithm>
#include <cstdint>

namespace vek {

// On POSIX a '\' is an ordinary character of a file name, so "a\b" is one component there.
bool is_path_separator(char c, path_style style) {
    return c == '/' || (style == path_style::windows && c == '\\');
}

namespace {
bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
}  // namespace

// The result is a view into `path` and is valid only as long as that text. "a/b/c.QOR" gives
// "a/b/"; a drive prefix counts only where no separator was found.
std::string_view folder_of(std::string_view path, path_style style) {
    std::size_t component_start = 0;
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
    // The last '.' may belong to a folder: in "a.b/list" it is at 1, before the component's start
    // at 4, so there is no extension. Equal positions mean a leading dot, as in ".QOR".
    if (dot == std::string_view::npos || dot <= component_start) return std::nullopt;
    const std::string_view file_stem = listing_path.substr(component_start, dot - component_start);
    if (file_stem == "." || file_stem == "..") return std::nullopt;
    return std::string(listing_path.substr(0, dot));
}

std::optional<std::size_t> listing_text_start(std::string_view listing) {
    // `substr` gives what there is of a shorter text, so an empty listing gets through both tests
    // and starts at 0.
    if (listing.substr(0, 2) == "\xFF\xFE" || listing.substr(0, 2) == "\xFE\xFF") {
        return std::nullopt;
    }
    return listing.substr(0, 3) == "\xEF\xBB\xBF" ? 3 : 0;
}

listing_read next_listing_name(std::string_view listing, std::size_t& position,
                               std::string& name) {
    name.clear();
    if (position >= listing.size()) return listing_read::end;
    const std::size_t lf = listing.find('\n', position);
    const std::size_t line_end = lf == std::string_view::npos ? listing.size() : lf + 1;
    // Tested before `position` moves, so a call after `line_too_long` would meet the same line
    // again; a caller has to stop there.
    if (line_end - position > longest_listing_line) return listing_read::line_too_long;
    std::string_view line = listing.substr(position, line_end - position);
    position = line_end;
    // A CR is dropped only where an LF follows it: a last line "a" CR without LF keeps its CR in
    // the name.
    if (lf != std::string_view::npos) {
        line.remove_suffix(1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    }
    // An empty line gives an empty name with `listing_read::name`, so the result, not the name,
    // tells the end.
    name.assign(line.substr(0, line.find('\0')));
    return listing_read::name;
}

// Both separators count on every system, because `member_path` turns '\' into '/' outside Windows:
// "..\x" would become "../x" there.
bool name_stays_inside(std::string_view name) {
    const auto is_any_separator = [](char c) { return c == '/' || c == '\\'; };
    if (!name.empty() && is_any_separator(name[0])) return false;
    if (name.size() >= 2 && name[1] == ':' && is_ascii_letter(name[0])) return false;
    std::size_t start = 0;
    // Steps from component to component; "a/.." is refused at its second one, from 2 to 4, while
    // "a..b" is a single component and passes. `start` may equal the size after a trailing
    // separator, which gives an empty component.
    while (start <= name.size()) {
        std::size_t end = start;
        while (end < name.size() && !is_any_separator(name[end])) ++end;
        if (name.substr(start, end - start) == "..") return false;
        start = end + 1;
    }
    return true;
}

std::string member_path(const std::string& member_folder, std::string_view name,
                        path_style style) {
    const bool windows = style == path_style::windows;
    std::string path = member_folder;
    path.reserve(path.size() + 1 + name.size());
    path.push_back(windows ? '\\' : '/');
    path.append(name);
    if (!windows) {
        // Starts behind the folder, so a '\' in the folder's own name stays: "pack" and
        // "sub\a.txt" give "pack/sub/a.txt".
        std::replace(path.begin() + static_cast<std::ptrdiff_t>(member_folder.size()), path.end(),
                     '\\', '/');
    }
    return path;
}

std::string temporary_name_prefix(std::string_view archive_path, path_style style) {
    // 64-bit FNV-1a of the file name: short, and the same on every system for the same name.
    std::uint64_t hash = 14695981039346656037u;
    for (char c : archive_path.substr(folder_of(archive_path, style).size())) {
        // Folded so that "Pack.VEK" and "pack.VEK", one file to Windows, share their prefix.
        if (style == path_style::windows && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        // The product wraps at 64 bits, as the hash intends. Without the cast, bytes from 0x80 up
        // would be sign-extended where `char` is signed, and the hash would differ between
        // systems.
        hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211u;
    }
    static const char digits[] = "0123456789abcdef";
    std::string prefix = ".vek_packer-";
    // From the top four bits down, leading zeros included: always 16 digits, so the prefix is 12 +
    // 16 + 1 = 29 bytes long.
    for (int shift = 60; shift >= 0; shift -= 4) prefix.push_back(digits[(hash >> shift) & 0xF]);
    return prefix + "-";
}

// A '\' in the text isn't escaped itself, so the result is for reading and can't be turned back
// into the bytes.
std::string console_safe(std::string_view text, path_style style) {
    static const char digits[] = "0123456789ABCDEF";
    std::string shown;
    shown.reserve(text.size());
    const auto escape = [&shown](unsigned char byte) {
        shown += "\\x";
        shown.push_back(digits[byte >> 4]);
        shown.push_back(digits[byte & 0xF]);
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        // 0 after the last byte, so a C2 at the very end is copied as it is.
        const auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
        if (byte < 0x20 || byte == 0x7F) {
            escape(byte);
        } else if (style == path_style::posix && byte == 0xC2 && next >= 0x80 && next <= 0x9F) {
            escape(byte);
            escape(next);
            // The second byte of the pair is already shown; without this step it would be shown
            // twice.
            ++i;
        } else {
            shown.push_back(text[i]);
        }
    }
    return shown;
}

bool waits_for_a_key(const console_start& start) {
    // All six must hold, so a `console_start` left at its defaults, with a count of 0, gives
    // false.
    return start.processes_on_console == 1 && start.has_console_window && !start.started_hidden &&
           !start.in_service_session && start.input_is_console && start.output_is_console;
}

bool asks_about_the_tool(std::string_view word) {
    return word == "/?" || word == "-h" || word == "--help" || word == "--version";
}

// Gives at least one word, the program name, which is empty for an empty line. A quote that is
// never closed runs to the end of the line.
std::vector<command_word> split_command_line(std::string_view line) {
    std::vector<command_word> words;
    std::size_t i = 0;
    const auto blank = [&line](std::size_t at) {
        return at < line.size() && (line[at] == ' ' || line[at] == '\t');
    };
    // The program name: quotes only group, backslashes are path separators.
    command_word program;
    for (bool in_quotes = false; i < line.size() && (in_quotes || !blank(i)); ++i) {
        if (line[i] == '"') {
            in_quotes = !in_quotes;
            program.quoted = true;
        } else {
            program.text.push_back(line[i]);
        }
    }
    words.push_back(std::move(program));
    for (;;) {
        while (blank(i)) ++i;
        if (i >= line.size()) break;
        command_word word;
        bool in_quotes = false;
        // Quotes may open and close within a word. A lone "" gives a word with empty text that is
        // marked as quoted, so an empty argument isn't lost.
        while (i < line.size() && (in_quotes || !blank(i))) {
            std::size_t backslashes = 0;
            while (i < line.size() && line[i] == '\\') {
                ++backslashes;
                ++i;
            }
            if (i < line.size() && line[i] == '"') {
                // Three backslashes before a quote give one and a literal '"'; two give one, and
                // the quote opens or closes.
                word.text.append(backslashes / 2, '\\');
                if (backslashes % 2 == 1) {
                    word.text.push_back('"');
                } else if (in_quotes && i + 1 < line.size() && line[i + 1] == '"') {
                    word.text.push_back('"');  // "" inside quotes
                    // Skips the first quote of the pair, the step below the second; the word stays
                    // inside its quotes.
                    ++i;
                } else {
                    in_quotes = !in_quotes;
                    word.quoted = true;
                }
                ++i;
            } else {
                word.text.append(backslashes, '\\');
                if (i < line.size() && (in_quotes || !blank(i))) word.text.push_back(line[i++]);
            }
        }
        words.push_back(std::move(word));
    }
    return words;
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
            // The last '*' takes one character more and the rest is tried again. For "*b" and
            // "abb", the '*' takes "" first, then "a", which leaves a "b" over, then "ab", which
            // matches.
            p = star + 1;
            star_n += character_at(star_n);
            n = star_n;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

bool is_temporary_name(std::string_view file_name, std::string_view prefix) {
    constexpr std::string_view suffix = ".tmp";
    // Strictly longer, so at least one character stands between prefix and ".tmp" and the two
    // can't overlap.
    return file_name.size() > prefix.size() + suffix.size() &&
           file_name.substr(0, prefix.size()) == prefix &&
           file_name.substr(file_name.size() - suffix.size()) == suffix;
}

}  // namespace vek
