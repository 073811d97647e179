#include "messages.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <utility>
#include <string>

namespace {

TEST(WithThousands, GroupsDigitsByThreeFromTheRight) {
    const std::pair<std::int64_t, const char*> cases[] = {
        {0, "0"},
        {999, "999"},
        {1000, "1,000"},
        {600056, "600,056"},
        {25165824, "25,165,824"},
        {2147483647, "2,147,483,647"},
    };
    for (const auto& [number, shown] : cases) EXPECT_EQ(vek::with_thousands(number), shown);
}

// The summary's counts in one and many, and its time rounded to hundredths under a second and
// to tenths from there, where 0.995 s is already a second.
TEST(RunSummary, CountsTheMembersTheirBytesAndTheTime) {
    struct Case {
        std::size_t members;
        std::int64_t bytes;
        std::int64_t milliseconds;
        const char* shown;
    };
    const Case cases[] = {
        {0, 0, 0, "0 members, 0 bytes, in 0.00 s"},
        {1, 1, 4, "1 member, 1 byte, in 0.00 s"},
        {2, 24, 45, "2 members, 24 bytes, in 0.05 s"},
        {3, 1000, 994, "3 members, 1,000 bytes, in 0.99 s"},
        {3, 1000, 995, "3 members, 1,000 bytes, in 1.0 s"},
        {21953, 1304233472, 1649, "21,953 members, 1,304,233,472 bytes, in 1.6 s"},
        {5, 2147483000, 1234567, "5 members, 2,147,483,000 bytes, in 1,234.6 s"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(vek::run_summary(c.members, c.bytes, c.milliseconds), c.shown);
    }
}

// "%s" shows a name console-safe, "%zu" a count, "%%" a percent sign; the rest stands as it is.
TEST(Text, FillsItsThreeConversions) {
    const std::size_t line = 7;
    EXPECT_EQ(vek::text("Line %zu of \"%s\" is blank.\n", line, "a.QOR"),
              "Line 7 of \"a.QOR\" is blank.\n");
#ifdef _WIN32
    EXPECT_EQ(vek::text("%s", "a\x1B[2Jb"), "a<1B>[2Jb");
#else
    EXPECT_EQ(vek::text("%s", "a\x1B[2Jb"), "a\\x1B[2Jb");
#endif
    EXPECT_EQ(vek::text("100%% of %zu", std::size_t{0}), "100% of 0");
    EXPECT_EQ(vek::text("no conversion"), "no conversion");
}

// A conversion the printer does not know would read an argument as the wrong type; the
// compiler refuses it where it sees the format, and the printer ends the process where not.
TEST(TextDeathTest, EndsAtAConversionItDoesNotKnow) {
    const char* const unknown = "%d members";
    EXPECT_DEATH(vek::text(unknown, 3), "unknown conversion");
}

}  // namespace
