// Date::now() and the replaceable wall clock behind it.
#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "Platform/Base/Date.h"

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

// The date text's calendar is the C library's, over every year it is written for and at the
// edges where it hands over to the C library.
TEST(DateTextTest, CalendarAgreesWithTheCLibrary) {
    auto expected = [](std::time_t t) {
        std::tm tm{};
        gmtime_r(&t, &tm);
        char text[64];
        std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.000Z", tm.tm_year + 1900,
                      tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
        return std::string(text);
    };
    const std::time_t first = -62135596800;  // 0001-01-01T00:00:00Z
    const std::time_t last = 253402300799;   // 9999-12-31T23:59:59Z
    std::vector<std::time_t> times = {first - 1, first, last, last + 1, -1, 0, 951782400,
                                      951868799, 4107542400};
    for (std::time_t t = first; t <= last; t += 37 * 86400 + 3671) times.push_back(t);
    for (std::time_t t : times) {
        ASSERT_EQ(platform::iso8601(Date(static_cast<double>(t))), expected(t)) << t;
    }
}

}  // namespace
