// The system version the process reports.
#include <gtest/gtest.h>

#include "Platform/System/UserIdentity.h"

TEST(OperatingSystemVersionTest, ReportsTheSetVersionElseOneEveryVersionTestPasses) {
    // Another test may have set a version, so the fallback is read after a reset.
    platform::resetOSVersion();
    const platform::OperatingSystemVersion fallback = platform::operatingSystemVersion();
    EXPECT_FALSE(fallback.majorVersion == 10 && fallback.minorVersion == 14);
    // Comparing the version with itself shows that equality passes.
    EXPECT_TRUE(platform::osVersionAtLeast(fallback.majorVersion, fallback.minorVersion,
                                           fallback.patchVersion));
    EXPECT_GE(fallback.majorVersion, 15);

    platform::setOSVersion(10, 14, 6);
    const platform::OperatingSystemVersion set = platform::operatingSystemVersion();
    EXPECT_EQ(set.majorVersion, 10);
    EXPECT_EQ(set.minorVersion, 14);
    EXPECT_EQ(set.patchVersion, 6);
    // For 10.14.6 the minor number decides: 14 is below 15, whatever the patch.
    EXPECT_FALSE(platform::osVersionAtLeast(10, 15));

    // Also leaves no set version behind for later tests.
    platform::resetOSVersion();
    EXPECT_EQ(platform::operatingSystemVersion().majorVersion, fallback.majorVersion);
}
