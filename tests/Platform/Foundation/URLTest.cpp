#include "Platform/Foundation/URL.h"

#include <gtest/gtest.h>

using platform::URL;

TEST(URLTest, EmptyPathNamesNothing) {
    URL u = URL::fileURLWithPath("");
    EXPECT_EQ(u.absoluteString(), "file://");
    EXPECT_EQ(u.path(), "");
    EXPECT_EQ(u, URL());
    auto parsed = URL::fromString("file://");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(*parsed, u);
}
