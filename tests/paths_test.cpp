/*
 * Checks the rules for paths and file names: which names follow from a listing's path, which
 * temporary names belong to an archive, what a wildcard matches and how a member's path is joined.
 * Cases are rows of plain strings, and functions whose rules differ by system take the path style
 * as an argument, so the Windows rules are also checked on Linux and the other way round. A failed
 * row is reported with its input, and the loop goes on to the next.
 */
#include "paths.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using vek::path_style;

// The archive and member folder names of each listing path, on Linux and on Windows; empty
// where the listing is refused (no extension, or "." or ".." left as the member folder).
TEST(ListingStem, DropsTheLastExtensionOfTheFinalComponent) {
    using stem = std::optional<std::string>;
    // `stem` is an optional, so {} in a row stands for a refused listing and not for an empty
    // name.
    struct Case {
        const char* listing;
        stem posix, windows;
    };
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
    // Only a dot in the final component counts. "my.mods/game.QOR" loses ".QOR" and keeps the
    // folder's dot, while "dir.d/game" is refused although its folder has one. "..." would leave
    // ".." as the member folder and is refused too.
    for (const Case& c : cases) {
        EXPECT_EQ(vek::listing_stem(c.listing, path_style::posix), c.posix) << c.listing;
        EXPECT_EQ(vek::listing_stem(c.listing, path_style::windows), c.windows) << c.listing;
    }
}

TEST(FolderOf, EndsAtTheLastSeparatorOrAWindowsDrive) {
    struct Case {
        const char* path;
        const char* posix;
        const char* windows;
    };
    // Results end with the separator itself, or with the colon of a drive, and are empty for a
    // bare file name. A backslash ends a folder only in the Windows style: "data\game.VEK" has no
    // folder on posix.
    const Case cases[] = {
        {"game.VEK", "", ""},
        {"data/game.VEK", "data/", "data/"},
        {"data\\game.VEK", "", "data\\"},
        {"a/b\\c", "a/", "a/b\\"},
        {"C:game.VEK", "", "C:"},
        {"C:\\game.VEK", "", "C:\\"},
        {"1:game.VEK", "", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(vek::folder_of(c.path, path_style::posix), c.posix) << c.path;
        EXPECT_EQ(vek::folder_of(c.path, path_style::windows), c.windows) << c.path;
    }
}

TEST(TemporaryNamePrefix, HasOneLengthAndTellsArchivesApart) {
    // What holds in both styles is checked in the loop; case and backslashes, where the styles
    // part, come after it.
    for (const path_style style : {path_style::posix, path_style::windows}) {
        const std::string game = vek::temporary_name_prefix("game.VEK", style);
        EXPECT_EQ(game.rfind(".vek_packer-", 0), 0u);
        EXPECT_EQ(game.size(), 29u);
        // 254 bytes of archive name must give the same 29 characters as the 8 of "game.VEK", so
        // that long archive names do not make temporary names too long.
        EXPECT_EQ(vek::temporary_name_prefix(std::string(250, 'x') + ".VEK", style).size(),
                  game.size());
        EXPECT_EQ(vek::temporary_name_prefix("some/folder/game.VEK", style), game)
            << "the file name counts";
        EXPECT_NE(vek::temporary_name_prefix("other.VEK", style), game);
        EXPECT_NE(vek::temporary_name_prefix("game.VEK2", style), game);
        EXPECT_TRUE(vek::is_temporary_name(game + "123-0.tmp", game));
        // Near misses: the part between prefix and ".tmp" is absent, something follows ".tmp", the
        // extension differs, or the prefix is that of another archive. Accepting the last would
        // mix up the temporary files of two archives in one folder.
        for (const std::string& other :
             {game + ".tmp", game + "1-0.tmpx", game + "1-0.txt",
              vek::temporary_name_prefix("other.VEK", style) + "1-0.tmp"}) {
            EXPECT_FALSE(vek::is_temporary_name(other, game)) << other;
        }
    }
    // One file to Windows, two to Linux.
    const std::string windows = vek::temporary_name_prefix("game.VEK", path_style::windows);
    EXPECT_EQ(vek::temporary_name_prefix("GAME.vek", path_style::windows), windows);
    EXPECT_EQ(vek::temporary_name_prefix("some\\folder\\game.VEK", path_style::windows), windows);
    const std::string posix = vek::temporary_name_prefix("game.VEK", path_style::posix);
    // Linux file names are normally case-sensitive and may contain backslashes, so both names here
    // are other files than game.VEK and need other prefixes.
    EXPECT_NE(vek::temporary_name_prefix("GAME.vek", path_style::posix), posix);
    EXPECT_NE(vek::temporary_name_prefix("some\\folder\\game.VEK", path_style::posix), posix);
}

TEST(Wildcards, MatchWholeCharactersOfTheLastComponent) {
    struct Case {
        const char* pattern;
        const char* name;
        bool matches;
    };
    const Case cases[] = {
        {"*.QOR", "game.QOR", true},
        {"*.QOR", "game.QORX", false},  // not through a short name such as GAME~1.QOR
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
    // Just the part after the last separator decides, so the '?' in the folder "what?" on the next
    // line does not make a pattern of that path.
    EXPECT_TRUE(vek::has_wildcards("mods\\*.QOR", path_style::windows));
    EXPECT_FALSE(vek::has_wildcards("C:\\what?\\game.QOR", path_style::windows));
    EXPECT_FALSE(vek::has_wildcards("game.QOR", path_style::windows));
}

TEST(MemberPath, JoinsFolderAndNameWithTheSystemsSeparator) {
    struct Case {
        path_style style;
        const char* folder;
        const char* name;
        const char* path;
    };
    // The folder is taken as it stands and only the name is converted, and that only on posix:
    // "my\odd" and "a\b" give "my\odd/a/b". An empty name still gets the separator, so the result
    // is "game/" or "game\".
    const Case cases[] = {
        {path_style::windows, "game", "one.dat", "game\\one.dat"},
        {path_style::windows, "game", "sub\\x.dat", "game\\sub\\x.dat"},
        {path_style::windows, "game", "sub/x.dat", "game\\sub/x.dat"},
        {path_style::windows, "game", "", "game\\"},
        {path_style::posix, "game", "one.dat", "game/one.dat"},
        {path_style::posix, "game", "sub\\x.dat", "game/sub/x.dat"},
        {path_style::posix, "my\\odd", "a\\b",
         "my\\odd/a/b"},  // only the name's '\\' are separators
        {path_style::posix, "game", "", "game/"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(vek::member_path(c.folder, c.name, c.style), c.path) << c.folder << " " << c.name;
    }
}

}  // namespace
