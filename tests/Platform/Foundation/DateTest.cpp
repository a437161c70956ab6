// Date::now() and the replaceable wall clock behind it.
#include <gtest/gtest.h>

#include "Platform/Foundation/Date.h"

namespace {

using platform::Date;

// The installed clock is shared by the whole process. An empty function brings the system clock
// back, so a clock whose lambda refers to a test's local variables does not outlive that test.
class DateClockTest : public ::testing::Test {
  protected:
    void TearDown() override { platform::setWallClock({}); }
};

TEST_F(DateClockTest, NowFollowsTheInstalledClockUntilItIsTakenAway) {
    const Date before = platform::systemNow();
    EXPECT_GE(Date::now(), before);

    int calls = 0;
    platform::setWallClock([&calls] {
        ++calls;
        return Date(1000.0 + calls);
    });
    EXPECT_EQ(Date::now(), Date(1001.0));
    EXPECT_EQ(Date::now(), Date(1002.0));
    // A clock put in place of another one is the one asked.
    platform::setWallClock([] { return Date(5.0); });
    EXPECT_EQ(Date::now(), Date(5.0));
    // Still 2 after the third now(): the replaced clock is not asked any more.
    EXPECT_EQ(calls, 2);

    platform::setWallClock({});
    const Date now = Date::now();
    EXPECT_GE(now, before);
    EXPECT_LE(now, platform::systemNow());
}

// Rounding can carry into the seconds: .9996 becomes 1000 ms, so :20 turns into :21.000. Before
// 1970 the milliseconds still count forward, so -0.001 is second -1 plus 999 ms, 23:59:59.999.
TEST(DateTextTest, MillisecondsAreRoundedNotCut) {
    const struct {
        double seconds;
        const char* text;
    } cases[] = {
        {1700000000.123, "2023-11-14T22:13:20.123Z"},
        {1700000000.1239, "2023-11-14T22:13:20.124Z"},
        {1700000000.9996, "2023-11-14T22:13:21.000Z"},
        {-0.001, "1969-12-31T23:59:59.999Z"},
        {-1.5, "1969-12-31T23:59:58.500Z"},
        {0.001, "1970-01-01T00:00:00.001Z"},
    };
    for (const auto& c : cases) EXPECT_EQ(platform::iso8601(Date(c.seconds)), c.text) << c.seconds;
}

}  // namespace
