/*
 * Lets eight threads write 300 entries each through one LogService and reads the file back once
 * all have joined. Threads may interleave, but each line must be whole and each thread's numbers
 * must rise by one without a gap.
 */
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "Tessaly/Units/LogService.h"
#include "tests/support/TempRoot.h"

using tessaly::LogService;

TEST(LogServiceConcurrencyTest, ManyThreadsNeverMixLinesAndKeepEachThreadsOrder) {
    testsupport::TempRoot root;
    LogService log;
    constexpr int kThreads = 8, kEntries = 300;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEntries; ++i)
                log.log(LogService::LogLevel::Info, "t" + std::to_string(t) + " n" + std::to_string(i));
        });
    for (auto& th : threads) th.join();
    std::istringstream in(root.read(log.logPath().path()));
    std::string line;
    std::vector<int> next(kThreads, 0);
    int count = 0;
    while (std::getline(in, line)) {
        ++count;
        auto tag = line.find(":Info>:t");
        // "<" and the 19-character time stamp put the tag at 20; its 7 characters are skipped
        // below.
        ASSERT_EQ(tag, 20u) << line;
        int t = 0, n = 0;
        ASSERT_EQ(std::sscanf(line.c_str() + tag + 7, "t%d n%d", &t, &n), 2) << line;
        EXPECT_EQ(n, next[t]++) << line;
    }
    EXPECT_EQ(count, kThreads * kEntries);
}
