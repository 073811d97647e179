/*
 * Checks text rules that work on strings and plain values alone, so no case needs a file or a
 * process. The tests walk tables of inputs and expected results; where the two systems differ, the
 * path style is passed as an argument, so both sets of rules are checked on whichever system runs
 * the tests. The checks are EXPECT macros, so one failing row does not hide the rows after it, and
 * the text streamed after a check names the row. Listing lines go through names_of, which calls
 * the reader until it reports an end or a line that is too long.
 */
#include "packing_rules.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

using vek::path_style;

// The archive and member folder names of each listing path, on Linux and on Windows; empty
// where the listing is refused (no extension, or "." or ".." left as the member folder).
TEST(ListingStem, DropsTheLastExtensionOfTheFinalComponent) {
    using stem = std::optional<std::string>;
    // An empty {} in the table is std::nullopt, a refusal. That is not the same as an optional
    // that holds an empty string.
    struct Case { const char* listing; stem posix, windows; };
    const Case cases[] = {
        {"game.QOR", "game", "game"},
        {"data/game.QOR", "data/game", "data/game"},
        {"./game.QOR", "./game", "./game"},
        {"../game.QOR", "../game", "../game"},
        {"my.mods/game.QOR", "my.mods/game", "my.mods/game"},
        {"game.list", "game", "game"},
        {"game.a", "game", "game"},
        {"game.", "game", "game"},
        {"v1.2/pack.tar.QOR", "v1.2/pack.tar", "v1.2/pack.tar"},
        {"/abs/dir.x/GAME.qor", "/abs/dir.x/GAME", "/abs/dir.x/GAME"},
        {"..\\game.QOR", "..\\game", "..\\game"},
        {"C:\\My.Games\\game.QOR", "C:\\My.Games\\game", "C:\\My.Games\\game"},
        {".\\game.QOR", ".\\game", ".\\game"},
        {"odd\\name.QOR", "odd\\name", "odd\\name"},
        // Outside Windows '\\' is an ordinary character of a file name, and "C:" no drive.
        {"dir.d\\game", "dir", {}},
        {"C:.QOR", "C:", {}},
        {"C:game.QOR", "C:game", "C:game"},
        {"game", {}, {}},
        {".QOR", {}, {}},
        {"dir.d/game", {}, {}},
        {"dir.d/.QOR", {}, {}},
        {"", {}, {}},
        {"./game", {}, {}},
        {"a/", {}, {}},
        {"...", {}, {}},
        {"..QOR", {}, {}},
        {"sub/...", {}, {}},
        {"sub/..QOR", {}, {}},
        {"sub\\..QOR", "sub\\.", {}},
    };
    // The backslash rows show why both styles are asked. In "dir.d\game" posix sees one component,
    // whose last dot leaves "dir"; Windows sees the final component "game", which has no dot, and
    // refuses. "sub\..QOR" leaves "sub\." on posix, an ordinary name, but "." as the final
    // component on Windows.
    for (const Case& c : cases) {
        EXPECT_EQ(vek::listing_stem(c.listing, path_style::posix), c.posix) << c.listing;
        EXPECT_EQ(vek::listing_stem(c.listing, path_style::windows), c.windows) << c.listing;
    }
}

TEST(FolderOf, EndsAtTheLastSeparatorOrAWindowsDrive) {
    // The expected folder keeps its trailing separator, so that folder plus file name gives the
    // path again. "C:" gets no separator added, because on Windows "C:game.VEK" and "C:\game.VEK"
    // are different places.
    struct Case { const char* path; const char* posix; const char* windows; };
    const Case cases[] = {
        {"game.VEK", "", ""},
        {"data/game.VEK", "data/", "data/"},
        {"data\\game.VEK", "", "data\\"},
        {"a/b\\c", "a/", "a/b\\"},
        {"C:game.VEK", "", "C:"},
        {"C:\\game.VEK", "", "C:\\"},
        {"1:game.VEK", "", ""},
    };
    // "a/b\c" ends at '/' on posix and at the later '\' on Windows, where both characters
    // separate. In "1:game.VEK" the digit is no drive letter, so the folder is empty in both
    // styles.
    for (const Case& c : cases) {
        EXPECT_EQ(vek::folder_of(c.path, path_style::posix), c.posix) << c.path;
        EXPECT_EQ(vek::folder_of(c.path, path_style::windows), c.windows) << c.path;
    }
}

TEST(ListingTextStart, SkipsAUtf8MarkAndRefusesUtf16) {
    // `start` is the offset of the first byte of text; std::nullopt means the listing is refused.
    // The listings are built from C strings, which end at the first NUL, so the UTF-16 rows hold
    // FF FE 'o' and FE FF: the two bytes of the mark are enough for a refusal.
    struct Case { std::string listing; std::optional<std::size_t> start; };
    const Case cases[] = {
        {"", 0},
        {"one.dat\r\n", 0},
        {"\xEF\xBB\xBFone.dat\r\n", 3},
        {"\xEF\xBB\xBF", 3},
        {"\xEF\xBBx", 0},                      // not a whole mark: bytes of the first name
        {"\xFF\xFEo\0", std::nullopt},
        {"\xFE\xFF\0o", std::nullopt},
        {"\xFF", 0},
    };
    // A listing that is only the UTF-8 mark starts at 3, its own size, which leaves no text. A
    // lone FF is half a mark and counts as text from offset 0.
    for (const Case& c : cases) EXPECT_EQ(vek::listing_text_start(c.listing), c.start) << c.listing;
}

TEST(TemporaryNamePrefix, HasOneLengthAndTellsArchivesApart) {
    for (const path_style style : {path_style::posix, path_style::windows}) {
        const std::string game = vek::temporary_name_prefix("game.VEK", style);
        EXPECT_EQ(game.rfind(".vek_packer-", 0), 0u);
        // The fixed start ".vek_packer-" takes 12 of the 29 characters; the other 17 have to tell
        // archives apart.
        EXPECT_EQ(game.size(), 29u);
        // This archive name has 254 bytes. A prefix that grew with it would pass the 255 bytes
        // that common file systems allow for one name.
        EXPECT_EQ(vek::temporary_name_prefix(std::string(250, 'x') + ".VEK", style).size(),
                  game.size());
        // '/' separates folders in both styles, so the same archive reached through a folder keeps
        // its prefix.
        EXPECT_EQ(vek::temporary_name_prefix("some/folder/game.VEK", style), game)
            << "the file name counts";
        EXPECT_NE(vek::temporary_name_prefix("other.VEK", style), game);
        // The extension is part of what is told apart, not just the stem.
        EXPECT_NE(vek::temporary_name_prefix("game.VEK2", style), game);
        // A full temporary name is the prefix, a middle part such as "123-0", and ".tmp" at the
        // very end. The names refused below each break one of these: no middle part, a character
        // after ".tmp", another extension, or the prefix of another archive.
        EXPECT_TRUE(vek::is_temporary_name(game + "123-0.tmp", game));
        for (const std::string& other :
             {game + ".tmp", game + "1-0.tmpx", game + "1-0.txt",
              vek::temporary_name_prefix("other.VEK", style) + "1-0.tmp"}) {
            EXPECT_FALSE(vek::is_temporary_name(other, game)) << other;
        }
    }
    // One file to Windows, two to Linux.
    const std::string windows = vek::temporary_name_prefix("game.VEK", path_style::windows);
    // Names that differ only in case must share a prefix here, since Windows normally opens the
    // same file for both. On posix the same pair must differ, and there the backslashes belong to
    // the file name as well.
    EXPECT_EQ(vek::temporary_name_prefix("GAME.vek", path_style::windows), windows);
    EXPECT_EQ(vek::temporary_name_prefix("some\\folder\\game.VEK", path_style::windows), windows);
    const std::string posix = vek::temporary_name_prefix("game.VEK", path_style::posix);
    EXPECT_NE(vek::temporary_name_prefix("GAME.vek", path_style::posix), posix);
    EXPECT_NE(vek::temporary_name_prefix("some\\folder\\game.VEK", path_style::posix), posix);
}

// Reads a whole listing; the last element is "!" when a line was too long.
std::vector<std::string> names_of(const std::string& listing) {
    std::vector<std::string> names;
    // The reader moves `position` on from call to call; the loop itself never changes it, so it
    // ends only because each call gets further into the listing.
    std::size_t position = 0;
    for (std::string name;;) {
        const vek::listing_read read = vek::next_listing_name(listing, position, name);
        // The end has to be told by the result and not by an empty name, because a blank line is
        // an entry: "\r\n" gives one empty name, while an empty listing gives none.
        if (read == vek::listing_read::end) break;
        // Reading stops at the long line, so names after it do not appear: 300 bytes of 'x'
        // followed by "next" give just "!".
        if (read == vek::listing_read::line_too_long) {
            names.push_back("!");
            break;
        }
        names.push_back(name);
    }
    return names;
}

TEST(NextListingName, AppliesTheLineRule) {
    using names = std::vector<std::string>;
    // Rows with a NUL inside pass their length to std::string, as the text would otherwise end
    // there. In the 20-byte row the name stops at the NUL, "here.bin" is dropped with the rest of
    // its line, and "next" is still read.
    struct Case { std::string listing; names expected; };
    const Case cases[] = {
        {"", {}},
        {"a.bin\r\nb.bin", {"a.bin", "b.bin"}},
        {"a.bin\r\nb.bin\r\n", {"a.bin", "b.bin"}},
        {"a.bin\nb.bin\n", {"a.bin", "b.bin"}},             // lines ended by a bare LF
        {"x\r\n\r\ny\n\n", {"x", "", "y", ""}},               // blank lines stay entries
        {"\r\n", {""}},
        {"z", {"z"}},
        {"\n", {""}},
        {"last\r", {"last\r"}},                                // no LF: the line as it stands
        {"in\rside\r\n", {"in\rside"}},                        // only the CR before LF goes
        {"a\r\r\n", {"a\r"}},
        {std::string("cut\0here.bin\r\nnext\r\n", 20), {"cut", "next"}},
        {std::string("\0\r\n", 3), {""}},
        {"sub\\dir\\file.dat\r\n", {"sub\\dir\\file.dat"}},
    };
    // A line feed ends an entry and does not begin another, so "x\r\n\r\ny\n\n" gives four names,
    // not five.
    for (const Case& c : cases) EXPECT_EQ(names_of(c.listing), c.expected) << c.listing;
}

TEST(NextListingName, TakesLinesUpTo255BytesAndRefusesLongerOnes) {
    using names = std::vector<std::string>;
    const std::string n253(253, 'n'), n254(254, 'n'), n255(255, 'n'), n256(256, 'n');
    struct Case { std::string listing; names expected; };
    // The limit of 255 counts the bytes that end the line. 253 + CR LF, 254 + LF and 255 with no
    // line end all come to 255 and pass; 254 + CR LF and 255 + LF come to 256 and are refused.
    const Case cases[] = {
        {n253 + "\r\n", {n253}},
        {n254 + "\n", {n254}},
        {n255, {n255}},
        {"ok\r\n" + n254 + "\r\n", {"ok", "!"}},
        {n255 + "\n", {"!"}},
        {n256, {"!"}},
        {std::string(300, 'x') + "\r\nnext\r\n", {"!"}},
    };
    // The size is printed in place of the listing, which would fill the output with one repeated
    // letter.
    for (const Case& c : cases) EXPECT_EQ(names_of(c.listing), c.expected) << c.listing.size();
}

TEST(NameStaysInside, RefusesNamesThatLeaveTheMemberFolder) {
    // There is no path style here: both separators and drive letters count on every system. A ".."
    // component is refused even where the path would end up inside, as in "a\..\b".
    const char* refused[] = {
        "/etc/passwd", "\\Windows\\win.ini", "C:secret", "c:\\x", "z:/x", "..", "../x",
        "..\\x", "a/../../x", "a\\..\\b", "a/..", "sub/..\\x", "\\\\server\\share\\x",
    };
    for (const char* name : refused) EXPECT_FALSE(vek::name_stays_inside(name)) << name;
    // Dots matter only when ".." is a whole component, so "..x", "x.." and "..." stay. A colon
    // matters only after a single leading letter, so "1:x" and "ab:c" stay. The empty name passes
    // this check too.
    const char* kept[] = {
        "a.bin", "a/./b", "..x", "x..", "a/..b/c", "...", "", ".", "sub\\file", "1:x", "ab:c",
        "dir/", "./x",
    };
    for (const char* name : kept) EXPECT_TRUE(vek::name_stays_inside(name)) << name;
}

TEST(ConsoleSafe, ShowsControlBytesAsEscapes) {
    struct Case { std::string text; const char* posix; const char* windows; };
    // A control byte becomes four visible characters, a backslash, 'x' and two upper-case hex
    // digits, so ESC [2J is shown and does not clear the terminal. C2 80 to C2 9F are the C1
    // controls in UTF-8, escaped on posix only; C2 A0 lies just past that range and stays, as does
    // a C2 with nothing after it.
    const Case cases[] = {
        {"game/one.dat", "game/one.dat", "game/one.dat"},
        {"a\x1B[2Jb", "a\\x1B[2Jb", "a\\x1B[2Jb"},
        {"\x07\r\n\t", "\\x07\\x0D\\x0A\\x09", "\\x07\\x0D\\x0A\\x09"},
        {"del\x7F", "del\\x7F", "del\\x7F"},
        {"\xC2\x80\xC2\x9F", "\\xC2\\x80\\xC2\\x9F", "\xC2\x80\xC2\x9F"},  // C1 controls
        {"\xC2\xA0\xC3\xA9", "\xC2\xA0\xC3\xA9", "\xC2\xA0\xC3\xA9"},  // letters stay
        {"end\xC2", "end\xC2", "end\xC2"},
        {"C:\\game\\x", "C:\\game\\x", "C:\\game\\x"},  // a backslash stays itself
    };
    for (const Case& c : cases) {
        EXPECT_EQ(vek::console_safe(c.text, path_style::posix), c.posix) << c.text;
        EXPECT_EQ(vek::console_safe(c.text, path_style::windows), c.windows) << c.text;
    }
}

// Only a run that Explorer started (a console of its own, seen, read and written directly)
// waits for a key at its end.
TEST(WaitsForAKey, OnlyInAConsoleMadeForTheRunThatAWindowShows) {
    // The values of `start` are given by position, so their order must match the fields of
    // console_start. The first is a number: 1 where the run has the console to itself, 2 or 3
    // where other processes share it.
    struct Case { const char* what; vek::console_start start; bool waits; };
    // Between the first row and the last, each row changes one value of the first, so a failure
    // points at a single condition.
    const Case cases[] = {
        // The classic console's window, or Windows Terminal's pseudo-window, which no one sees
        // as such but which the console still has.
        {"dropped onto the .exe, or double-clicked", {1, true, false, false, true, true}, true},
        {"typed in a console: the shell shares it", {2, true, false, false, true, true}, false},
        {"a script's console, shared with its interpreter", {3, true, false, false, true, true}, false},
        {"started with no window (CREATE_NO_WINDOW)", {1, false, false, false, true, true}, false},
        {"started hidden, as a scheduled task may be", {1, true, true, false, true, true}, false},
        {"a service, or a task that runs logged off", {1, true, false, true, true, true}, false},
        {"input redirected", {1, true, false, false, false, true}, false},
        {"output redirected, as in CI", {1, true, false, false, true, false}, false},
        {"no console at all", {0, false, false, false, false, false}, false},
    };
    for (const Case& c : cases) EXPECT_EQ(vek::waits_for_a_key(c.start), c.waits) << c.what;
}

TEST(SplitCommandLine, FormsTheArgumentsAsTheRuntimeDoes) {
    using words = std::vector<std::pair<std::string, bool>>;
    // Each expected word is its text and whether quotes enclosed part of it. The flag keeps
    // "*.QOR" in quotes apart from a bare *.QOR once the quotes are gone; an escaped quote, as in
    // a\"b, does not set it.
    struct Case { const char* line; words expected; };
    // The first word follows a rule of its own: in "a b\"c the backslash is an ordinary character,
    // the quote closes, and c joins on to give a b\c. An empty line still gives one word, an empty
    // one.
    const Case cases[] = {
        {"vek_packer.exe game.QOR", {{"vek_packer.exe", false}, {"game.QOR", false}}},
        {"\"C:\\Program Files\\vek_packer.exe\" \"C:\\My mods\\game.QOR\"",
         {{"C:\\Program Files\\vek_packer.exe", true}, {"C:\\My mods\\game.QOR", true}}},
        {"p  \t a\\b\\c  ", {{"p", false}, {"a\\b\\c", false}}},
        {"p \"*.QOR\" *.QOR", {{"p", false}, {"*.QOR", true}, {"*.QOR", false}}},
        {"p a\"*\"b", {{"p", false}, {"a*b", true}}},
        {"p a\\\"b", {{"p", false}, {"a\"b", false}}},             // 1 backslash: a quote
        {"p a\\\\\"b c\"", {{"p", false}, {"a\\b c", true}}},      // 2 backslashes: one, and quotes
        {"p a\\\\\\\"b", {{"p", false}, {"a\\\"b", false}}},       // 3: one and a quote
        {"p \"a \"\"b\"\" c\"", {{"p", false}, {"a \"b\" c", true}}},
        {"p \"\"", {{"p", false}, {"", true}}},                    // an empty argument
        {"p \"/?\"", {{"p", false}, {"/?", true}}},
        {"\"a b\\\"c", {{"a b\\c", true}}},                        // no escapes in the program name
        {"p", {{"p", false}}},
        {"", {{"", false}}},
    };
    for (const Case& c : cases) {
        // Copied into pairs, which gtest can compare and print without help from command_word.
        words got;
        for (const vek::command_word& w : vek::split_command_line(c.line)) got.emplace_back(w.text, w.quoted);
        EXPECT_EQ(got, c.expected) << c.line;
    }
}

TEST(Wildcards, MatchWholeCharactersOfTheLastComponent) {
    struct Case { const char* pattern; const char* name; bool matches; };
    // The pattern has to cover the whole name: "a*b*c" fails on "axxbyy" because no c follows the
    // b. '*' may stand for nothing, while '?' needs exactly one character, so "g?me.QOR" refuses
    // "gme.QOR".
    const Case cases[] = {
        {"*.QOR", "game.QOR", true},
        {"*.QOR", "game.QORX", false},   // not through a short name such as GAME~1.QOR
        {"p*.QOR", "pack.QOR", true},
        {"p*.QOR", "PACK~1.QOR", false},
        {"g?me.QOR", "game.QOR", true},
        {"g?me.QOR", "gme.QOR", false},
        {"?.dat", "\xC3\xA9.dat", true},  // é: one character of two bytes
        {"??.dat", "\xC3\xA9.dat", false},
        {"*", "", true},
        {"a*b*c", "axxbyyc", true},
        {"a*b*c", "axxbyy", false},
        {"*x*", "abc", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(vek::wildcard_match(c.pattern, c.name), c.matches) << c.pattern << " " << c.name;
    }
    EXPECT_TRUE(vek::has_wildcards("mods\\*.QOR", path_style::windows));
    // The '?' is in a folder's name, and only the last component is looked at.
    EXPECT_FALSE(vek::has_wildcards("C:\\what?\\game.QOR", path_style::windows));
    EXPECT_FALSE(vek::has_wildcards("game.QOR", path_style::windows));
    for (const char* word : {"/?", "-h", "--help", "--version"}) EXPECT_TRUE(vek::asks_about_the_tool(word));
    // A leading slash is not enough to make a question of a word; it also begins an absolute path
    // on Linux.
    EXPECT_FALSE(vek::asks_about_the_tool("/a"));
}

TEST(MemberPath, JoinsFolderAndNameWithTheSystemsSeparator) {
    struct Case { path_style style; const char* folder; const char* name; const char* path; };
    // The two styles treat the name differently. Windows leaves a '/' in it alone, giving
    // "game\sub/x.dat", while posix turns its '\' into '/', giving "game/sub/x.dat". The separator
    // is added even for an empty name.
    const Case cases[] = {
        {path_style::windows, "game", "one.dat", "game\\one.dat"},
        {path_style::windows, "game", "sub\\x.dat", "game\\sub\\x.dat"},
        {path_style::windows, "game", "sub/x.dat", "game\\sub/x.dat"},
        {path_style::windows, "game", "", "game\\"},
        {path_style::posix, "game", "one.dat", "game/one.dat"},
        {path_style::posix, "game", "sub\\x.dat", "game/sub/x.dat"},
        {path_style::posix, "my\\odd", "a\\b", "my\\odd/a/b"},  // only the name's '\\' are separators
        {path_style::posix, "game", "", "game/"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(vek::member_path(c.folder, c.name, c.style), c.path) << c.folder << " " << c.name;
    }
}

}  // namespace
