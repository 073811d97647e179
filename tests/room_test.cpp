// Room for the archive: how its lines show a size.
#include "room.h"

#include <gtest/gtest.h>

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

}  // namespace
