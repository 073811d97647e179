// The listing's rules: where its text starts, how a line gives a member name, and which
// names stay below the member folder. They only compute, on any byte buffer.
#ifndef VEK_LISTING_H
#define VEK_LISTING_H

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "paths.h"

namespace vek {

// Where the listing's lines start: after a UTF-8 byte-order mark, which some editors put at
// the start of a text, otherwise at 0. Empty for a listing in UTF-16 or UTF-32, whose names
// are not 8-bit text: one that starts with such a byte-order mark, or one without it whose
// every LF (in its first 64 KiB) is a character of such text, its zero bytes beside it (which
// tells Chinese or Japanese names too, which have no zero bytes of their own), or, with no LF
// at all, whose text has a zero byte in every other position.
std::optional<std::size_t> listing_text_start(std::string_view listing);

// Whether the listing is UTF-32 text (see `listing_text_start`), not UTF-16.
bool is_utf32(std::string_view listing);

// The length of the well-formed UTF-8 sequence that starts at `at` (1 for an ASCII byte), or
// 0 where none does: a lone continuation byte, an overlong form, a surrogate, a code point
// past U+10FFFF, or a sequence cut short.
std::size_t utf8_sequence_at(std::string_view text, std::size_t at);

// True when the text is UTF-8 with letters past ASCII: every byte from 0x80 on is part of a
// well-formed sequence, and there is at least one. Text in a code page of 8-bit letters
// (é as the one byte E9) seldom is.
bool is_utf8_past_ascii(std::string_view text);

// True when the listing's lines end in CR alone, as in old Mac text: it holds a CR and no LF
// at all, so that its lines would run together into one.
bool has_only_cr_line_ends(std::string_view listing);

// A listing line holds at most this many bytes, its CR LF or LF terminator included.
constexpr std::size_t longest_listing_line = 255;

enum class listing_read { name, end, line_too_long };

// Reads the line of `listing` that starts at `position` and gives the member name it holds:
// the line without its LF and a CR right before it, cut at its first zero byte. A last line
// without LF counts as it stands; nothing after the final LF gives no name. `position` moves
// past the line. A line longer than `longest_listing_line` bytes gives `line_too_long`. The
// name is a view of the listing's own bytes.
listing_read next_listing_name(std::string_view listing, std::size_t& position,
                               std::string_view& name);

// True when the name stays below the member folder: it does not start with '/' or '\' or
// with a drive such as "C:", and no component between '/' and '\' is "..".
bool name_stays_inside(std::string_view name);

// True when a component of the name between '/' and '\', other than "." and "..", ends in a
// space or a dot. Windows drops those when it opens a file, so the file read would have
// another name than the member stored.
bool name_ends_a_part_in_space_or_dot(std::string_view name);

// True when the name holds a CR that Windows can't have in a file name, as a listing whose
// lines end in CR LF and then in CR alone gives; always false for the POSIX style, where a CR
// is a byte of a name like any other.
bool name_holds_a_cr(std::string_view name, path_style style = native_path_style);

// The device that a component of the name stands for on Windows, in any letter case and
// with or without an extension ("nul.txt" is NUL): CON, PRN, AUX, NUL, COM0 to COM9, LPT0
// to LPT9, COM and LPT with a superscript 1, 2 or 3 (in UTF-8), CONIN$ or CONOUT$, in upper
// case; empty where there is none. On every system: Linux may hold a file named CON, but an
// archive goes to Windows, where no such member could be unpacked.
std::string device_named_by(std::string_view name);

// True when the name starts with the UTF-8 mark, which a listing's first line would lose as
// the mark of its text form.
bool name_starts_with_utf8_mark(std::string_view name);

}  // namespace vek

#endif
