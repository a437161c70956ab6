/*
 * Checks how a CPU quota limits the processor count: quota divided by period, rounded up, may
 * lower the affinity count but never raise it.
 */
#include "Platform/System/Processors.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(ProcessorsTest, QuotaLowersTheAffinityCount) {
    struct Case {
        std::size_t affinity;
        const char* cpuMax;
        std::size_t expected;
    };
    // Missing, unlimited or unusable quotas leave the affinity count as it is, and a count of 0
    // becomes 1.
    for (const Case& c : std::vector<Case>{{8, nullptr, 8},
                                           {8, "max 100000", 8},
                                           {8, "200000 100000", 2},
                                           {8, "150000 100000", 2},  // 1.5 CPUs: two workers
                                           {8, "50000 100000", 1},
                                           {1, "800000 100000", 1},
                                           {0, nullptr, 1},
                                           {4, "garbage", 4},
                                           {4, "-5 100000", 4},
                                           {4, "100000 0", 4}}) {
        SCOPED_TRACE(c.cpuMax ? c.cpuMax : "no quota");
        EXPECT_EQ(platform::processorCountFrom(c.affinity, c.cpuMax), c.expected);
    }
    // The real count depends on the machine, so only its lower bound is checked.
    EXPECT_GE(platform::availableProcessorCount(), 1u);
}

}  // namespace
