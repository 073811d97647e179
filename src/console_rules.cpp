#include "console_rules.h"

#include "listing.h"

namespace vek {

std::string console_safe(std::string_view text, path_style style) {
    static const char digits[] = "0123456789ABCDEF";
    std::string shown;
    shown.reserve(text.size());
    const bool windows = style == path_style::windows;
    const auto escape = [&shown, windows](unsigned char byte) {
        shown += windows ? "<" : "\\x";
        shown.push_back(digits[byte >> 4]);
        shown.push_back(digits[byte & 0xF]);
        if (windows) shown.push_back('>');
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        const auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
        const bool posix = style == path_style::posix;
        if (byte < 0x20 || byte == 0x7F) {
            escape(byte);
        } else if (posix && byte == 0xC2 && next >= 0x80 && next <= 0x9F) {
            escape(byte);
            escape(next);
            ++i;
        } else if (posix && byte >= 0x80) {
            // A letter's whole sequence as it is; a byte of none, which an 8-bit terminal may
            // take for a control (0x9B starts a sequence there), from 0x80 to 0x9F escaped.
            const std::size_t length = utf8_sequence_at(text, i);
            if (length == 0 && byte <= 0x9F) {
                escape(byte);
            } else {
                const std::size_t whole = length == 0 ? 1 : length;
                shown.append(text.substr(i, whole));
                i += whole - 1;
            }
        } else {
            shown.push_back(text[i]);
        }
    }
    return shown;
}

std::string without_final_stops(std::string_view reason) {
    // Full stops in UTF-8: ideographic (Japanese, Chinese), fullwidth, Devanagari danda, Arabic
    // and Armenian; the blanks and line ends that come with a system's message go too.
    static const std::string_view stops[] = {
        ".",        " ",       "\r", "\n", "\xE3\x80\x82", "\xEF\xBC\x8E", "\xE0\xA5\xA4",
        "\xDB\x94", "\xD6\x89"};
    for (bool cut = true; cut;) {
        cut = false;
        for (std::string_view stop : stops) {
            if (reason.size() >= stop.size() &&
                reason.substr(reason.size() - stop.size()) == stop) {
                reason.remove_suffix(stop.size());
                cut = true;
            }
        }
    }
    return std::string(reason);
}

bool waits_for_a_key(const console_start& start) {
    return start.processes_on_console == 1 && start.has_console_window && !start.started_hidden &&
           !start.in_service_session && start.input_is_console && start.output_is_console;
}

}  // namespace vek
