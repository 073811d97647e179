// The path rules: what separates folders, what a listing path names (the archive and the
// member folder), where a member is read from, and the names of temporary files. They only
// compute; nothing here touches the disk.
#ifndef VEK_PATHS_H
#define VEK_PATHS_H

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vek {

// The path rules that differ between the systems: which characters separate folders, whether
// a drive prefix ("C:") leads a path, the separator of member paths, and whether letter case
// tells two file names apart.
enum class path_style { posix, windows };

// The style of the system this build runs on.
#ifdef _WIN32
inline constexpr path_style native_path_style = path_style::windows;
#else
inline constexpr path_style native_path_style = path_style::posix;
#endif

// ASCII letters, and the same letter in the other case; every other byte (those of a UTF-8
// letter too) stays as it is. Names are compared this way where the system ignores case only
// for A to Z, and options in any letter case.
constexpr bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
constexpr char ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
constexpr char ascii_upper(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// A 64-bit FNV-1a digest, byte by byte: `digest_start`, then `add_to_digest` for each byte.
// Short, and the same on every system for the same bytes.
constexpr std::uint64_t digest_start = 14695981039346656037u;
constexpr std::uint64_t add_to_digest(std::uint64_t digest, char c) {
    return (digest ^ static_cast<unsigned char>(c)) * 1099511628211u;
}

// True for the characters that end a path component: '/' everywhere, and '\' on Windows.
bool is_path_separator(char c, path_style style = native_path_style);

// The listing path without its extension: the last '.' of the final component and all after
// it. Empty when that component has no extension (no '.', or only a leading one, also after a
// Windows drive as in "C:.QOR") or when what is left would be "." or ".." (from "..." or
// "..QOR"), since the archive and the member folder are both named after the listing.
std::optional<std::string> listing_stem(std::string_view listing_path,
                                        path_style style = native_path_style);

// The path a member is read from: the folder, the system's separator and the name. Outside
// Windows each '\' of the name (sub-folders in listings made on Windows) becomes '/'.
std::string member_path(const std::string& member_folder, std::string_view name,
                        path_style style = native_path_style);

// The folder part of a path, up to and including its last separator (or a Windows drive
// prefix); empty for a bare name.
std::string_view folder_of(std::string_view path, path_style style = native_path_style);

// The start of the names of the temporary files an archive is written into, in its own
// folder: ".vek_packer-", 16 hex digits made from the archive's file name (letter case
// folded on Windows) and "-". Its length does not depend on the archive's name, and
// leftovers of one archive are told from another's by it.
std::string temporary_name_prefix(std::string_view archive_path,
                                  path_style style = native_path_style);

// True for a file name made from `prefix` (see above): the prefix, something, and ".tmp".
bool is_temporary_name(std::string_view file_name, std::string_view prefix);

// True when `word` has '*' or '?' in its last path component, so that the runtime would
// expand it.
bool has_wildcards(std::string_view word, path_style style = native_path_style);

// Whether `name` matches `pattern`, where '*' stands for any run of characters and '?' for
// one character (a whole UTF-8 sequence); everything else must be equal byte for byte, so a
// caller that ignores letter case folds both first.
bool wildcard_match(std::string_view pattern, std::string_view name);

}  // namespace vek

#endif
