// Application scans started at once, and the parallel per-path steps of one scan.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "tests/Tessaly/Scan/Uninstall/UninstallFixture.h"

namespace uninstalltest {
namespace {

// Races two scan calls from separate threads over the same 40 app paths, then checks through the
// done callbacks, the scan log and the resulting tree that just one scan ran.
class UninstallConcurrencyTest : public UninstallFixture {};

TEST_F(UninstallConcurrencyTest, TwoCallsAtOnceStartOneScan) {
    std::vector<std::string> lines;
    for (int i = 0; i < 40; ++i) {
        std::string path = "/Users/alice/Applications/App" + std::to_string(i) + ".app";
        // App0 and App20 both get com.example.app0, so each id is shared by two paths.
        app(path, "com.example.app" + std::to_string(i % 20));  // 20 groups of two
        lines.push_back(path);
    }
    mdfindPrints(lines);
    scantest::ThreadedRecorder a(mainThread_), b(mainThread_);
    std::thread ta([&] { scan(a); });
    std::thread tb([&] { scan(b); });
    ta.join();
    tb.join();
    // Joining only proves both calls returned, so wait for the first done callback.
    ASSERT_TRUE(pumpUntil([&] { return a.doneCalls() + b.doneCalls() > 0; }));
    // Gives a second done callback the chance to arrive; without this the exact count below could
    // pass too early.
    drain();
    EXPECT_EQ(a.doneCalls() + b.doneCalls(), 1);
    auto log = scanLog();
    EXPECT_EQ(std::count(log.begin(), log.end(), "UninstallScanService Start"), 1);
    EXPECT_EQ(std::count(log.begin(), log.end(), "UninstallScanService Scanning"), 1);
    ASSERT_EQ(all()->childrenCateogry->size(), 20u);
    for (const auto& leader : *all()->childrenCateogry) {
        ASSERT_TRUE(leader->childrenCateogry);
        // One app of each pair is the leader, leaving the other as its single child.
        EXPECT_EQ(leader->childrenCateogry->size(), 1u);
    }
}

}  // namespace
}  // namespace uninstalltest
