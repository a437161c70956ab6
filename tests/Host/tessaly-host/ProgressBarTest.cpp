// The host's progress line, drawn through its seam: an injected clock and writer.
#include "Host/tessaly-host/ProgressBar.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "Platform/Foundation/DirectoryEnumerator.h"
#include "Platform/Foundation/FileManager.h"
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

namespace {

// The percentages a run of frames showed, in order.
std::vector<int> percentages(const std::vector<std::string>& writes) {
    std::vector<int> shown;
    for (const auto& w : writes) {
        const size_t at = w.find("%");
        if (at == std::string::npos || at < 3) continue;
        shown.push_back(std::stoi(w.substr(at - 3, 3)));
    }
    return shown;
}

}  // namespace

// The disk-usage walk's own figure stays put while it walks; the bar moves with the share of the
// first-level folders already reached, frame by frame, and never goes back.
TEST_F(DiskUsageProgressTest, TheBarMovesWithTheFirstLevelFoldersWalked) {
    const std::string tree = home() + "/T";
    for (const char* folder : {"a", "b", "c", "d"})
        for (int i = 0; i < 3; ++i)
            writeFile(tree + "/" + folder + "/sub/f" + std::to_string(i), std::string(100, 'x'));
    auto f = feature(6);
    scantest::ThreadedRecorder r(mainThread_);
    tessaly::DiskAnalysisService::scanDiskAnalysisService(
        f, tessaly::URL::fileURLWithPath(tree), r.onProgress(), r.onPercent(),
        [](tessaly::Int, tessaly::Int64) {}, r.onFeatureDone(), dispatch_);
    ASSERT_TRUE(pumpUntil([&] { return r.doneCalls() > 0; }));
    drain();

    Drawn d;
    host::FolderShare share(tree, 4);
    std::int64_t items = 0;
    for (const auto& [path, size] : r.progress()) {
        d.now += 100ms;
        d.bar.setFraction(share.reached(path));
        d.bar.setItem(path, ++items, 0);
    }
    const std::vector<int> shown = percentages(d.writes);
    ASSERT_FALSE(shown.empty());
    EXPECT_TRUE(std::is_sorted(shown.begin(), shown.end())) << ::testing::PrintToString(shown);
    std::vector<int> distinct = shown;
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    EXPECT_EQ(distinct, (std::vector<int>{0, 25, 50, 75})) << ::testing::PrintToString(shown);
}

// A scan that reports no progress of its own (duplicates, similar) shows what its walks yield:
// each frame counts more items and bytes.
TEST_F(DiskUsageProgressTest, TheBarCountsWhatTheWalksYield) {
    const std::string tree = home() + "/W";
    for (int i = 0; i < 6; ++i) writeFile(tree + "/f" + std::to_string(i), std::string(1000, 'w'));
    platform::tallyWalks(true);
    const platform::WalkTally before = platform::walkTally();
    Drawn d;
    auto walk = platform::FileManager::defaultManager()->enumerator(
        tessaly::URL::fileURLWithPath(tree, true), {}, 0);
    ASSERT_TRUE(walk);
    int seen = 0;
    while (walk->nextObject()) {
        ++seen;
        d.now += 100ms;
        host::showWalkTally(d.bar);
    }
    platform::tallyWalks(false);
    ASSERT_EQ(seen, 6);
    ASSERT_EQ(d.writes.size(), 6u);
    const platform::WalkTally after = platform::walkTally();
    EXPECT_EQ(after.items - before.items, 6u);
    EXPECT_EQ(after.bytes - before.bytes, 6000u);
    for (size_t i = 0; i + 1 < d.writes.size(); ++i) EXPECT_NE(d.writes[i], d.writes[i + 1]);
    EXPECT_NE(d.writes.back().find(std::to_string(after.items) + " items"), std::string::npos)
        << d.writes.back();
}
