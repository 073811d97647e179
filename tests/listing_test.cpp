#include "listing.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

TEST(ListingTextStart, SkipsAUtf8MarkAndRefusesUtf16) {
    struct Case {
        std::string listing;
        std::optional<std::size_t> start;
    };
    const Case cases[] = {
        {"", 0},
        {"one.dat\r\n", 0},
        {"\xEF\xBB\xBFone.dat\r\n", 3},
        {"\xEF\xBB\xBF", 3},
        {"\xEF\xBBx", 0},  // not a whole mark: bytes of the first name
        {"\xFF\xFEo\0", std::nullopt},
        {"\xFE\xFF\0o", std::nullopt},
        {"\xFF", 0},
        // UTF-16 without a mark: a zero beside every letter of the first line.
        {std::string("o\0n\0e\0.\0d\0a\0t\0\r\0\n\0t\0", 20), std::nullopt},
        {std::string("\0o\0n\0e\0\r\0\n\0t", 12), std::nullopt},
        {std::string("o\0n\0e\0", 6), std::nullopt},
        // 8-bit text whose names end at a zero byte.
        {std::string("a\0\r\nb.dat\r\n", 10), 0},
        {std::string("a\0b\0\nc", 6), 0},
        {std::string("one\0.dat\r\n", 11), 0},
        {std::string("a\0b\n\0c\n", 7), 0},  // an LF at an odd offset is no UTF-16 one
        // UTF-16 names without a zero of their own (Chinese), told by their line ends.
        {std::string("\xE5\x65\x2C\x67\r\0\n\0\x2C\x67", 10), std::nullopt},
        {std::string("\x65\xE5\x67\x2C\0\r\0\n", 8), std::nullopt},
        // ... the first of them at the very start: a listing that starts with a blank line.
        {std::string("\n\0\xE5\x65\x2C\x67\n\0", 8), std::nullopt},
        {std::string("\n\0\0\0o\0\0\0", 8), std::nullopt},
        // UTF-32, with its mark or without.
        {std::string("\xFF\xFE\0\0o\0\0\0", 8), std::nullopt},
        {std::string("o\0\0\0\n\0\0\0", 8), std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(vek::listing_text_start(c.listing), c.start) << c.listing;
    EXPECT_TRUE(vek::is_utf32(std::string("o\0\0\0\r\0\0\0\n\0\0\0", 12)));
    EXPECT_TRUE(vek::is_utf32(std::string("\0\0\xFE\xFF", 4)));
    EXPECT_FALSE(vek::is_utf32(std::string("o\0\r\0\n\0", 6)));
    EXPECT_FALSE(vek::is_utf32(std::string("\xFF\xFEo\0", 4)));
}

// UTF-8 past ASCII, well formed; 8-bit code page text (é as E9) and broken sequences are not.
TEST(IsUtf8PastAscii, TellsUtf8FromCodePageText) {
    for (const char* text :
         {"donn\xC3\xA9"
          "es.dat",
          "\xE6\x97\xA5\xE6\x9C\xAC\r\n", "a\xF0\x9F\x98\x80", "\xED\x9F\xBF", "\xF4\x8F\xBF\xBF"})
        EXPECT_TRUE(vek::is_utf8_past_ascii(text)) << text;
    for (const char* text : {"", "plain.dat\r\n",
                             "donn\xE9"
                             "es.dat",
                             "\xC3", "\xC0\x80", "\xE0\x80\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80",
                             "\xF5\x80\x80\x80", "\xC3\xA9\xFF", "\x80"})
        EXPECT_FALSE(vek::is_utf8_past_ascii(text)) << text;
}

// Old Mac text ends its lines in CR alone; a CR beside LF line ends is a byte of a name.
TEST(ListingLineEnds, TellsCrAloneFromCrLf) {
    struct Case {
        std::string listing;
        bool cr_only;
    };
    const Case cases[] = {
        {"a.dat\rb.dat\r", true},
        {"a.dat\rb.dat", true},
        {"a.dat\r", true},
        {"a.dat\r\nb.dat\r\n", false},
        {"a\rb\nc.dat\n", false},
        {"a.dat", false},
        {"", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(vek::has_only_cr_line_ends(c.listing), c.cr_only) << c.listing;
}

// Reads a whole listing; the last element is "!" when a line was too long.
std::vector<std::string> names_of(const std::string& listing) {
    std::vector<std::string> names;
    std::size_t position = 0;
    for (std::string_view name;;) {
        const vek::listing_read read = vek::next_listing_name(listing, position, name);
        if (read == vek::listing_read::end) break;
        if (read == vek::listing_read::line_too_long) {
            names.push_back("!");
            break;
        }
        names.emplace_back(name);
    }
    return names;
}

TEST(NextListingName, AppliesTheLineRule) {
    using names = std::vector<std::string>;
    struct Case {
        std::string listing;
        names expected;
    };
    const Case cases[] = {
        {"", {}},
        {"a.bin\r\nb.bin", {"a.bin", "b.bin"}},
        {"a.bin\r\nb.bin\r\n", {"a.bin", "b.bin"}},
        {"a.bin\nb.bin\n", {"a.bin", "b.bin"}},  // lines ended by a bare LF
        {"x\r\n\r\ny\n\n", {"x", "", "y", ""}},  // blank lines stay entries
        {"\r\n", {""}},
        {"z", {"z"}},
        {"\n", {""}},
        {"last\r", {"last\r"}},          // no LF: the line as it stands
        {"in\rside\r\n", {"in\rside"}},  // only the CR before LF goes
        {"a\r\r\n", {"a\r"}},
        {std::string("cut\0here.bin\r\nnext\r\n", 20), {"cut", "next"}},
        {std::string("\0\r\n", 3), {""}},
        {"sub\\dir\\file.dat\r\n", {"sub\\dir\\file.dat"}},
    };
    for (const Case& c : cases) EXPECT_EQ(names_of(c.listing), c.expected) << c.listing;
}

TEST(NextListingName, TakesLinesUpTo255BytesAndRefusesLongerOnes) {
    using names = std::vector<std::string>;
    const std::string n253(253, 'n'), n254(254, 'n'), n255(255, 'n'), n256(256, 'n');
    struct Case {
        std::string listing;
        names expected;
    };
    const Case cases[] = {
        {n253 + "\r\n", {n253}},
        {n254 + "\n", {n254}},
        {n255, {n255}},
        {"ok\r\n" + n254 + "\r\n", {"ok", "!"}},
        {n255 + "\n", {"!"}},
        {n256, {"!"}},
        {std::string(300, 'x') + "\r\nnext\r\n", {"!"}},
    };
    for (const Case& c : cases) EXPECT_EQ(names_of(c.listing), c.expected) << c.listing.size();
}

TEST(NameStaysInside, RefusesNamesThatLeaveTheMemberFolder) {
    const char* refused[] = {
        "/etc/passwd",
        "\\Windows\\win.ini",
        "C:secret",
        "c:\\x",
        "z:/x",
        "..",
        "../x",
        "..\\x",
        "a/../../x",
        "a\\..\\b",
        "a/..",
        "sub/..\\x",
        "\\\\server\\share\\x",
    };
    for (const char* name : refused) EXPECT_FALSE(vek::name_stays_inside(name)) << name;
    const char* kept[] = {
        "a.bin", "a/./b",     "..x", "x..",  "a/..b/c", "...", "",
        ".",     "sub\\file", "1:x", "ab:c", "dir/",    "./x",
    };
    for (const char* name : kept) EXPECT_TRUE(vek::name_stays_inside(name)) << name;
}

// Windows opens "a.txt " and "a.txt." as "a.txt": a part that ends so is told, wherever it
// is; "." and ".." are the folders themselves.
TEST(NameEndsAPartInSpaceOrDot, FindsWhatWindowsWouldDrop) {
    for (const char* name :
         {"a.txt ", "dot.txt.", "dot.txt...", "sub./x.dat", "sub \\x.dat", "a/b./c", "...", "x.."})
        EXPECT_TRUE(vek::name_ends_a_part_in_space_or_dot(name)) << name;
    for (const char* name :
         {"a.txt", " lead.txt", ".hidden", "./x", "a/./b", "..\\x", "a b/c", "a//b", "sub/", ""})
        EXPECT_FALSE(vek::name_ends_a_part_in_space_or_dot(name)) << name;
}

TEST(DeviceNamedBy, FindsTheDevicesOfWindowsOnEverySystem) {
    struct Case {
        const char* name;
        const char* device;
    };
    const Case cases[] = {
        {"CON", "CON"},
        {"nul.txt", "NUL"},
        {"sub\\COM1.dat", "COM1"},
        {"lpt9", "LPT9"},
        {"Aux .log", "AUX"},
        {"prn/x.dat", "PRN"},
        {"conin$", "CONIN$"},
        {"CONOUT$.x", "CONOUT$"},
        {"console", ""},
        {"COM0", "COM0"},
        {"lpt0.dat", "LPT0"},
        {"COM\xC2\xB9", "COM\xC2\xB9"},  // COM¹, COM², LPT³
        {"com\xC2\xB2.txt", "COM\xC2\xB2"},
        {"LPT\xC2\xB3", "LPT\xC2\xB3"},
        {"COM\xC2\xB4", ""},  // no such superscript device
        {"COM10", ""},
        {"xcon", ""},
        {"nul_file", ""},
        {"a/con.b/c", "CON"},
        {"", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(vek::device_named_by(c.name), c.device) << c.name;
    }
}

}  // namespace
