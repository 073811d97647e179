#include "messages.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>

namespace {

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
