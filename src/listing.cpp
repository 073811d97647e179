#include "listing.h"

#include <algorithm>

namespace vek {

namespace {

// The bytes looked at to tell a listing's encoding by its line ends.
constexpr std::size_t looked_at = 64 << 10;

// Whether the first line is UTF-16 without a mark and without a line end in the bytes looked
// at: every byte at an odd position is zero and none at an even one (little-endian), or the
// other way round (big-endian).
bool one_line_of_utf16(std::string_view listing) {
    const std::string_view line = listing.substr(0, std::min<std::size_t>(listing.size(), 256));
    if (line.size() < 2) return false;
    for (const std::size_t zeros_at : {std::size_t{1}, std::size_t{0}}) {
        bool alternating = true;
        for (std::size_t i = 0; alternating && i < line.size(); ++i)
            alternating = (line[i] == '\0') == (i % 2 == zeros_at);
        if (alternating) return true;
    }
    return false;
}

// Whether every LF of the bytes looked at is a character of text in `width` bytes (2: UTF-16,
// 4: UTF-32) without a mark: little-endian, an LF at a multiple of `width` with zeros after it;
// big-endian, one that ends a character, with zeros before it. Text of letters that have no
// zero byte (Chinese, Japanese) is told by its line ends as well. False without an LF.
bool line_ends_are_wide(std::string_view listing, std::size_t width) {
    const std::string_view head = listing.substr(0, std::min(listing.size(), looked_at));
    for (const bool little : {true, false}) {
        bool any = false, all = true;
        for (std::size_t lf = head.find('\n'); all && lf != std::string_view::npos;
             lf = head.find('\n', lf + 1)) {
            any = true;
            const std::size_t start = little ? lf : lf + 1 - width;
            // A little-endian LF may be the very first character; a big-endian one ends one.
            all = (little ? lf % width == 0 : (lf + 1) % width == 0 && lf + 1 >= width) &&
                  start + width <= listing.size();
            for (std::size_t k = 0; all && k < width; ++k)
                all = start + k == lf || listing[start + k] == '\0';
        }
        if (any && all) return true;
    }
    return false;
}

}  // namespace

std::optional<std::size_t> listing_text_start(std::string_view listing) {
    if (listing.substr(0, 2) == "\xFF\xFE" || listing.substr(0, 2) == "\xFE\xFF") {
        return std::nullopt;
    }
    if (is_utf32(listing)) return std::nullopt;
    if (listing.substr(0, 3) == "\xEF\xBB\xBF") return 3;
    if (line_ends_are_wide(listing, 2)) return std::nullopt;
    if (listing.find('\n') == std::string_view::npos && one_line_of_utf16(listing))
        return std::nullopt;
    return 0;
}

bool is_utf32(std::string_view listing) {
    return listing.substr(0, 4) == std::string_view("\xFF\xFE\0\0", 4) ||
           listing.substr(0, 4) == std::string_view("\0\0\xFE\xFF", 4) ||
           line_ends_are_wide(listing, 4);
}

std::size_t utf8_sequence_at(std::string_view text, std::size_t at) {
    const auto lead = static_cast<unsigned char>(text[at]);
    if (lead < 0x80) return 1;
    // The sequence's length, and the range of its second byte (which rules out overlong
    // forms, surrogates and code points past U+10FFFF).
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    if (at + length > text.size()) return 0;
    for (std::size_t k = 1; k < length; ++k) {
        const auto next = static_cast<unsigned char>(text[at + k]);
        if (next < (k == 1 ? low : 0x80) || next > (k == 1 ? high : 0xBF)) return 0;
    }
    return length;
}

bool is_utf8_past_ascii(std::string_view text) {
    bool past_ascii = false;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t length = utf8_sequence_at(text, i);
        if (length == 0) return false;
        past_ascii = past_ascii || length > 1;
        i += length;
    }
    return past_ascii;
}

bool has_only_cr_line_ends(std::string_view listing) {
    return listing.find('\r') != std::string_view::npos &&
           listing.find('\n') == std::string_view::npos;
}

listing_read next_listing_name(std::string_view listing, std::size_t& position,
                               std::string_view& name) {
    name = std::string_view();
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
    name = line.substr(0, line.find('\0'));
    return listing_read::name;
}

namespace {

bool is_any_separator(char c) { return c == '/' || c == '\\'; }

// Calls `each` with every component of `name` between '/' and '\\' until it returns true;
// true then.
template <typename Test>
bool any_component(std::string_view name, Test each) {
    std::size_t start = 0;
    while (start <= name.size()) {
        std::size_t end = start;
        while (end < name.size() && !is_any_separator(name[end])) ++end;
        if (each(name.substr(start, end - start))) return true;
        start = end + 1;
    }
    return false;
}

}  // namespace

bool name_ends_a_part_in_space_or_dot(std::string_view name) {
    return any_component(name, [](std::string_view part) {
        return !part.empty() && part != "." && part != ".." &&
               (part.back() == ' ' || part.back() == '.');
    });
}

bool name_holds_a_cr(std::string_view name, path_style style) {
    return style == path_style::windows && name.find('\r') != std::string_view::npos;
}

bool name_starts_with_utf8_mark(std::string_view name) {
    return name.substr(0, 3) == "\xEF\xBB\xBF";
}

std::string device_named_by(std::string_view name) {
    std::string device;
    any_component(name, [&device](std::string_view part) {
        // The system takes the part before the first dot, without the spaces that end it.
        std::string base(part.substr(0, part.find('.')));
        while (!base.empty() && base.back() == ' ') base.pop_back();
        for (char& c : base) c = ascii_upper(c);
        // COM and LPT with a digit, or with a superscript one, two or three (in UTF-8).
        const std::string number = base.size() > 3 ? base.substr(3) : std::string();
        const bool numbered =
            (base.compare(0, 3, "COM") == 0 || base.compare(0, 3, "LPT") == 0) &&
            ((number.size() == 1 && number[0] >= '0' && number[0] <= '9') || number == "\xC2\xB9" ||
             number == "\xC2\xB2" || number == "\xC2\xB3");
        if (numbered || base == "CON" || base == "PRN" || base == "AUX" || base == "NUL" ||
            base == "CONIN$" || base == "CONOUT$") {
            device = base;
        }
        return !device.empty();
    });
    return device;
}

bool name_stays_inside(std::string_view name) {
    if (!name.empty() && is_any_separator(name[0])) return false;
    if (name.size() >= 2 && name[1] == ':' && is_ascii_letter(name[0])) return false;
    return !any_component(name, [](std::string_view part) { return part == ".."; });
}

}  // namespace vek
