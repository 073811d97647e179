// The plan: the index of a listing's lines, the tally of members' sizes against the format's
// limit, and the rule of names a typing slip apart.
#include "plan.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using vek::member_check;

vek::listing_text listing_of(std::string_view lines) {
    return {lines, false, false, "game.QOR", "game"};
}

// Each line gives a name, a record and an offset, also a line that can't name a member; such
// a line is a problem told with its line number, and its name is not looked for.
TEST(IndexNames, EachLineGivesANameOrAProblem) {
    struct Case {
        std::string lines;
        std::vector<std::string> names;
        std::vector<bool> sound;
        std::vector<std::string> problems;
        std::int64_t name_table_end;
    };
    const std::string long_name(254, 'n');  // 256 bytes with its CR LF
    const Case cases[] = {
        {"", {}, {}, {}, 16},
        {"one.dat\r\nup", {"one.dat", "up"}, {true, true}, {}, 56},
        {"one.dat\r\nup\r\n", {"one.dat", "up"}, {true, true}, {}, 56},
        {"x.bin\n", {"x.bin"}, {true}, {}, 36},
        {"abc\r\n", {"abc"}, {true}, {}, 36},  // its zero byte ends on a multiple of 4
        {"a\r\n\r\nb",
         {"a", "", "b"},
         {true, false, true},
         {"Line 2 of \"game.QOR\" is blank; a member needs a name.\n"},
         64},
        {"../x\r\nok",
         {"../x", "ok"},
         {false, true},
         {"\"../x\" (line 1 of \"game.QOR\") points outside \"game\"; refused.\n"},
         52},
        {"sub./x.dat",
         {"sub./x.dat"},
         {false},
         {"\"sub./x.dat\" (line 1 of \"game.QOR\") has a part that ends in a space or a dot, "
          "which Windows drops when it opens a file; refused.\n"},
         40},
        {"a\r\n\x1A",
         {"a", "\x1A"},
         {true, false},
         {"Line 2 of \"game.QOR\" is a Ctrl-Z, the end mark of old DOS text, not a member's "
          "name; remove it.\n"},
         48},
        {"\x1A\r\nb", {"\x1A", "b"}, {true, true}, {}, 48},  // not the last line: a name
        {"a\r\n\xEF\xBB\xBF"
         "b",
         {"a",
          "\xEF\xBB\xBF"
          "b"},
         {true, false},
         {"Line 2 of \"game.QOR\" starts with the UTF-8 mark, as where two texts were joined; "
          "remove it.\n"},
         52},
        {"CON\r\nsub/aux.txt",
         {"CON", "sub/aux.txt"},
         {false, false},
         {"\"CON\" (line 1 of \"game.QOR\") names the system's device CON, not a file; "
          "refused.\n",
          "\"sub/aux.txt\" (line 2 of \"game.QOR\") names the system's device AUX, not a file; "
          "refused.\n"},
         64},
        {"a\r\n" + long_name + "\r\nb",
         {"a", "b"},
         {true, true},
         {"Line 2 of \"game.QOR\" is longer than 255 bytes.\n"},
         48},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lines.substr(0, 40));
        const vek::step_result<vek::member_index> index = vek::index_names(listing_of(c.lines));
        ASSERT_TRUE(index);
        EXPECT_EQ(std::vector<std::string>(index->names.begin(), index->names.end()), c.names);
        EXPECT_EQ(index->sound, c.sound);
        std::vector<std::string> problems;
        for (const vek::run_problem& problem : index->problems) problems.push_back(problem.text);
        EXPECT_EQ(problems, c.problems);
        EXPECT_EQ(index->name_table_end, c.name_table_end);
        EXPECT_EQ(index->offset_table_end,
                  c.name_table_end + 4 * static_cast<std::int64_t>(c.names.size()));
    }
}

// A problem belongs before the entry of the next name, so that it is told in listing order
// among the members' problems; a line too long gives no entry.
TEST(IndexNames, ProblemsKeepTheirPlaceInTheListing) {
    const std::string lines = "a\r\n" + std::string(300, 'x') + "\r\n\r\nb\r\n";
    const vek::step_result<vek::member_index> index = vek::index_names(listing_of(lines));
    ASSERT_TRUE(index);
    ASSERT_EQ(index->problems.size(), 2u);
    EXPECT_EQ(index->problems[0].at, 1u);  // the long line, before the blank one's entry
    EXPECT_EQ(index->problems[1].at, 1u);  // the blank line is entry 1
    EXPECT_EQ(index->names.size(), 3u);
}

// The format's limit to the byte: an archive may end at the last multiple of 8 below 2 GiB,
// and a member of 2 GiB or more is too large wherever it would go.
TEST(CheckSize, TheFormatsLimitToTheByte) {
    constexpr std::int64_t limit = 2147483647;  // the largest 32-bit field
    struct Case {
        std::int64_t data_offset, size;
        member_check check;
    };
    const Case cases[] = {
        {72, 0, member_check::fits},
        {72, limit - 80, member_check::fits},  // the archive ends at 2147483640
        {72, limit - 79, member_check::past_the_limit},
        {72, limit - 71, member_check::past_the_limit},
        {72, limit, member_check::past_the_limit},
        {72, limit + 1, member_check::problem},
        {limit - 7, 0, member_check::past_the_limit},
    };
    for (const Case& c : cases) {
        std::string told;
        EXPECT_EQ(vek::check_size(c.data_offset, c.size, "m", told), c.check) << c.size;
        const std::string expected =
            c.check == member_check::problem
                ? "\"m\" is 2 GiB or more, too large for a VEK archive.\n"
            : c.check == member_check::past_the_limit
                ? "\"m\" would make the archive 2 GiB or more, more than a VEK archive holds.\n"
                : "";
        EXPECT_EQ(told, expected) << c.size;
    }
}

// The members of a failed run, tallied from where the tables end: the first member past the
// limit is told with one line of what all of them would make (too large ones too, missing ones
// not), and the members after it are not told for the limit again.
TEST(TallyMember, PastTheLimitIsToldOnceWithWhatAllWouldMake) {
    constexpr std::int64_t gib = std::int64_t{1} << 30;
    struct Member {
        std::int64_t size;  // -1: missing
    };
    struct Case {
        const char* what;
        std::vector<Member> members;
        std::vector<std::string> lines;
    };
    const std::string past =
        " would make the archive 2 GiB or more, more than a VEK archive holds.\n";
    const auto all_would_make = [](std::int64_t end) {
        return "All the members listed would make an archive of " + std::to_string(end) +
               " bytes, " + std::to_string(end - 2147483647) +
               " more than the 2147483647 a VEK archive holds; split the listing into parts "
               "that each stay below that.\n";
    };
    const Case cases[] = {
        {"all fit", {{gib}, {gib - 200}}, {}},
        {"the second passes",
         {{gib}, {gib}},
         // m1 starts at 72 + gib; the archive would end at 80 + 2 GiB.
         {"\"m1\"" + past, all_would_make(80 + 2 * gib)}},
        {"a missing one between",
         {{gib}, {-1}, {gib}, {5}},
         // m3 fits after m0, but the members have passed the limit: it only counts.
         {"Unable to open \"m1\".\n", "\"m2\"" + past, all_would_make(88 + 2 * gib)}},
        {"one too large counts in the total",
         {{3 * gib}, {gib}, {gib}},
         {"\"m0\" is 2 GiB or more, too large for a VEK archive.\n", "\"m2\"" + past,
          all_would_make(88 + 5 * gib)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        vek::member_tally tally = vek::tally_from(60);
        for (std::size_t i = 0; i < c.members.size(); ++i) {
            const std::string name = "m" + std::to_string(i);
            vek::run_problem problem{i, "", "", "", 0, ""};
            member_check check = member_check::problem;
            if (c.members[i].size < 0) {
                problem.text = "Unable to open \"" + name + "\".\n";
            } else {
                check = vek::check_size(vek::member_start_after(tally.position), c.members[i].size,
                                        name, problem.text);
            }
            vek::tally_member(tally, check, c.members[i].size, std::move(problem));
        }
        EXPECT_EQ(vek::tally_lines(tally), c.lines);
    }
}

// Names that start with "./" (a listing made by `find .`) are told once, with how many there
// are and the line of the first; other names that start with a dot are not.
TEST(FromHereLine, TellsNamesThatStartWithDotSlashOnce) {
    struct Case {
        std::string_view lines;
        std::string told;
    };
    const Case cases[] = {
        {"one.dat\r\nsub\\two.dat\r\n.hidden\r\n..x.dat\r\n", ""},
        {"./one.dat\r\n",
         "The name on line 1 of \"game.QOR\" starts with \"./\"; the archive keeps it so, as "
         "listed."},
        {"one.dat\r\n\r\n.\\a.dat\r\n./b.dat\r\n",
         "2 names in \"game.QOR\" start with \".\\\" (the first on line 3); the archive keeps "
         "them so, as listed."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.lines));
        const auto index = vek::index_names(listing_of(c.lines));
        ASSERT_TRUE(index);
        EXPECT_EQ(vek::from_here_line(*index, "game.QOR"), c.told);
    }
}

// A name a typing slip from another: one letter changed, added or dropped, or two side by side
// the other way round; separators count as one letter whichever way they lean.
TEST(OneSlipApart, OneLetterOrOneSwap) {
    struct Case {
        const char* typed;
        const char* found;
        bool slip;
    };
    const Case cases[] = {
        {"sub/tow.dat", "sub/two.dat", true},    // swapped
        {"mod1.dat", "mod2.dat", true},          // changed
        {"textre.dat", "texture.dat", true},     // dropped
        {"texxture.dat", "texture.dat", true},   // added
        {"ab.dat", "ba.dat", true},              // swapped at the start
        {"one.da", "one.dat", true},             // dropped at the end
        {"sub\\two.dat", "sub/two.dat", false},  // the same name
        {"sub\\tow.dat", "sub/two.dat", true},
        {"one.dat", "one.dat", false},
        {"two.dat", "owt.dat", false},     // two swaps
        {"mod1.dat", "mod22.dat", false},  // changed and added
        {"abc.dat", "acbd.dat", false},
        {"texture.dat", "txetrue.dat", false},
        {"a.dat", "a.dat.bak", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.typed) + " / " + c.found);
        EXPECT_EQ(vek::one_slip_apart(c.typed, c.found), c.slip);
        EXPECT_EQ(vek::one_slip_apart(c.found, c.typed), c.slip) << "either way round";
    }
}

}  // namespace
