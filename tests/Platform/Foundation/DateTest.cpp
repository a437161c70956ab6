// Date::now() and the replaceable wall clock behind it.
#include <gtest/gtest.h>

#include "Platform/Foundation/Date.h"

namespace {

using platform::Date;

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
    EXPECT_EQ(calls, 2);

    platform::setWallClock({});
    const Date now = Date::now();
    EXPECT_GE(now, before);
    EXPECT_LE(now, platform::systemNow());
}

}  // namespace
