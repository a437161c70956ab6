// The host's progress line, drawn through its seam: an injected clock and writer.
#include "Host/tessaly-host/ProgressBar.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Tessaly/Scan/DiskAnalysis/DiskAnalysisService.h"
#include "tests/Tessaly/Scan/DiskAnalysis/ThreadedRecorder.h"
#include "tests/Tessaly/Scan/MasterScan/ScanFixture.h"

namespace {

using namespace std::chrono_literals;

struct Drawn {
    std::chrono::steady_clock::time_point now{};
    std::vector<std::string> writes;
    host::ProgressBar bar{[this] { return now; },
                          [this](const std::string& text) { writes.push_back(text); }, 120};
};

}  // namespace

TEST(ProgressBarTest, LineShowsTheFractionTheCountsAndThePathCutToFit) {
    EXPECT_EQ(host::ProgressBar::line("scan ", 0.4f, 1200, 3400000, "/Users/alice/x", 120),
              "scan  [############                  ]  40% 1200 items, 3.4 MB  /Users/alice/x");
    EXPECT_EQ(host::ProgressBar::line("", 1.5f, 1, 0, "", 80),
              "[##############################] 100% 1 item  ");
    EXPECT_EQ(host::ProgressBar::line("", 0, 0, 0, "/a", 80),
              "[                              ]   0% /a");
    const std::string cut =
        host::ProgressBar::line("", 0, 0, 0, "/Users/alice/" + std::string(100, 'x') + "/end", 60);
    EXPECT_EQ(cut.size(), 59u);
    EXPECT_EQ(cut.substr(cut.size() - 7), "xxx/end");
    EXPECT_NE(cut.find("% ...x"), std::string::npos) << cut;
}

// At most one redraw in 100 ms, however many items come; the last state shows at the next one.
TEST(ProgressBarTest, RedrawsAtMostTenTimesASecond) {
    Drawn d;
    for (int i = 1; i <= 1000; ++i) {
        d.now += 1ms;
        d.bar.setItem("/f" + std::to_string(i), i, i * 10);
    }
    ASSERT_EQ(d.writes.size(), 10u);
    EXPECT_NE(d.writes[0].find(" 1 item, 10 B  /f1"), std::string::npos) << d.writes[0];
    EXPECT_NE(d.writes[1].find(" 101 items, 1.0 KB  /f101"), std::string::npos) << d.writes[1];
    d.now += 100ms;
    d.bar.setFraction(1);
    EXPECT_NE(d.writes.back().find("100% 1000 items, 10.0 KB  /f1000"), std::string::npos)
        << d.writes.back();
    // A count older than the one shown (posted from another thread) is passed over.
    d.now += 100ms;
    d.bar.setItem("/old", 5, 50);
    EXPECT_NE(d.writes.back().find("1000 items"), std::string::npos) << d.writes.back();
    d.bar.clear();
    EXPECT_EQ(d.writes.back(), "\r\033[K");
}

namespace {

class DiskUsageProgressTest : public scantest::ScanFixture {};

}  // namespace

// A disk-usage walk reports each folder as its walk begins: the line counts them as items, with
// the bytes of the files the walk has listed so far.
TEST_F(DiskUsageProgressTest, TheLineShowsTheItemsAndBytesTheWalkSaw) {
    const std::string tree = home() + "/T";
    writeFile(tree + "/top.bin", std::string(900, 't'));
    writeFile(tree + "/a/x.bin", std::string(2100, 'x'));
    writeFile(tree + "/a/b/y.bin", std::string(500, 'y'));
    auto f = feature(6);
    scantest::ThreadedRecorder r(mainThread_);
    tessaly::DiskAnalysisService::scanDiskAnalysisService(
        f, tessaly::URL::fileURLWithPath(tree), r.onProgress(), r.onPercent(),
        [](tessaly::Int, tessaly::Int64) { ADD_FAILURE() << "singleDone is never called"; },
        r.onFeatureDone(), dispatch_);
    ASSERT_TRUE(pumpUntil([&] { return r.doneCalls() > 0; }));
    drain();

    // The reports as the walk gave them, through the host's count, one redraw each.
    Drawn d;
    auto counted =
        host::countedProgress([&d](const std::string& path, std::int64_t items,
                                   std::int64_t bytes) { d.bar.setItem(path, items, bytes); });
    for (const auto& [path, size] : r.progress()) {
        d.now += 100ms;
        counted(path, size);
    }
    ASSERT_EQ(d.writes.size(), 2u);
    EXPECT_NE(d.writes[0].find(" 1 item, 900 B  " + tree + "/a"), std::string::npos) << d.writes[0];
    EXPECT_NE(d.writes[1].find(" 2 items, 3.0 KB  " + tree + "/a/b"), std::string::npos)
        << d.writes[1];
}
