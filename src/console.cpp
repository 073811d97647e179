/*
 * Works out what a console line may show, whether a run ends by waiting for a key, and which words
 * and options a command line holds. Each function computes from its arguments alone and shares no
 * changing state, so they can be called in any order. The two yes-or-no option questions both go
 * through option_named_by, so a spelling added to its table reaches them too. Splitting a command
 * line only marks which words had quotes; it does not interpret options.
 */
#include "console.h"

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
        // Zero after the last byte, which is outside 0x80 to 0x9F, so a final C2 is not taken for
        // the start of a control.
        const auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
        const bool posix = style == path_style::posix;
        if (byte < 0x20 || byte == 0x7F) {
            escape(byte);
        } else if (posix && byte == 0xC2 && next >= 0x80 && next <= 0x9F) {
            // Tested ahead of the general branch, which would copy C2 9B whole as a letter; here
            // it shows as \xC2\x9B, and the extra step skips its second byte.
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
                // Length 0 here means a stray byte from 0xA0 up, copied alone. The loop adds the
                // last step itself, so a three-byte letter moves i by 2 here.
                const std::size_t whole = length == 0 ? 1 : length;
                shown.append(text.substr(i, whole));
                i += whole - 1;
            }
        } else {
            // On Windows the bytes from 0x80 up also come here and are copied one by one.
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
    // Passes repeat until one removes nothing, because a cut can uncover an ending listed earlier:
    // "Denied. \r\n" loses the line feed, the carriage return, the blank and the stop in four
    // passes. A text of nothing but stops comes back empty.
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
    // Exactly 1 is needed: the default count of 0 means no wait, just like a shared console.
    return start.processes_on_console == 1 && start.has_console_window && !start.started_hidden &&
           !start.in_service_session && start.input_is_console && start.output_is_console;
}

option_word option_named_by(std::string_view word) {
    if (word == "--") return option_word::end_of_options;
    // Only A to Z are folded, independent of the locale, so "/HELP" matches while other bytes stay
    // as they are.
    std::string folded(word);
    for (char& c : folded) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    struct spelling {
        const char* word;
        option_word means;
    };
    static const spelling spellings[] = {
        {"/?", option_word::help},
        {"-?", option_word::help},
        {"-h", option_word::help},
        {"/h", option_word::help},
        {"--help", option_word::help},
        {"-help", option_word::help},
        {"/help", option_word::help},
        {"-v", option_word::version},
        {"/v", option_word::version},
        {"--version", option_word::version},
        {"-version", option_word::version},
        {"/version", option_word::version},
        {"-q", option_word::quiet},
        {"/q", option_word::quiet},
        {"--quiet", option_word::quiet},
        {"-quiet", option_word::quiet},
        {"/quiet", option_word::quiet},
        {"--new-listing", option_word::new_listing},
        {"-new-listing", option_word::new_listing},
        {"/new-listing", option_word::new_listing},
    };
    for (const spelling& s : spellings) {
        // The whole word has to match, so a path such as "/home" or "/helpers" gives none.
        if (folded == s.word) return s.means;
    }
    return option_word::none;
}

bool asks_for_help(std::string_view word) { return option_named_by(word) == option_word::help; }

bool asks_about_the_tool(std::string_view word) {
    // Also true for "--", which has a value of its own although it is not in the table.
    return option_named_by(word) != option_word::none;
}

std::vector<command_word> split_command_line(std::string_view line) {
    std::vector<command_word> words;
    std::size_t i = 0;
    // False past the end, so skipping blanks stops there by itself, while the word loops have to
    // test the end separately.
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
    // Added even when empty, so the result holds at least one word and the arguments start at
    // index 1.
    words.push_back(std::move(program));
    for (;;) {
        while (blank(i)) ++i;
        if (i >= line.size()) break;
        command_word word;
        bool in_quotes = false;
        while (i < line.size() && (in_quotes || !blank(i))) {
            // Backslashes are counted before any is stored, since their meaning depends on whether
            // a quote follows the run.
            std::size_t backslashes = 0;
            while (i < line.size() && line[i] == '\\') {
                ++backslashes;
                ++i;
            }
            if (i < line.size() && line[i] == '"') {
                // Three backslashes and a quote give one backslash and a literal quote; two give
                // one backslash, and the quote then opens or closes.
                word.text.append(backslashes / 2, '\\');
                if (backslashes % 2 == 1) {
                    word.text.push_back('"');
                } else if (in_quotes && i + 1 < line.size() && line[i + 1] == '"') {
                    word.text.push_back('"');  // "" inside quotes
                    // Steps over the first quote of the pair and leaves in_quotes set, so "a""b c"
                    // stays one word: a"b c.
                    ++i;
                } else {
                    in_quotes = !in_quotes;
                    // Set even with nothing between the quotes, so "" still yields an empty word
                    // marked as quoted.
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

}  // namespace vek
