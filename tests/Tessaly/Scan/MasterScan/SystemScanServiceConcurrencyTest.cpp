// The system-junk scan over fixture cache and log folders.
#include <gtest/gtest.h>

#include <atomic>

#include "Tessaly/Scan/MasterScan/SystemScanService.h"
#include "tests/Tessaly/Scan/DiskAnalysis/ThreadedRecorder.h"
#include "tests/Tessaly/Scan/MasterScan/ScanFixture.h"

using namespace scantest;
using tessaly::CategoryInfomationKind;
using tessaly::SystemScanService;
using State = SuperScanService::ScanState;

namespace {

// Runs the system-junk scan over folders written by each test and checks what a ThreadedRecorder
// collected. A test writes its files, adds categories to a feature, calls scan() and then
// finish(), and reads the recorder only after that. The threaded recorder is needed because this
// scan reports completion off the main thread, unlike the trash and backup scans, whose tests
// expect main-thread callbacks.
class SystemScanTest : public ScanFixture {
  protected:
    void scan(const std::shared_ptr<FeatureInformation>& f, ThreadedRecorder& r) {
        SystemScanService::scanSystemJunk(f, r.onProgress(), r.onPercent(), r.onSingleDone(),
                                          r.onJunkDone(), dispatch_);
    }

    // Pumps until the done callback has been seen, then drains what is still queued so that late
    // callbacks are in the recorder before a test reads it. A failed ASSERT_TRUE leaves only this
    // helper, not the calling test. A scan that is refused never reports done, so such a test must
    // call drain() directly.
    void finish(const ThreadedRecorder& r) {
        ASSERT_TRUE(pumpUntil([&] { return r.doneCalls() > 0; }));
        drain();
    }

    // A cache folder as the scanner meets it: files, a folder with content, a bundle, hidden
    // and empty items, and the two caches a SystemCache category leaves out.
    void fillCaches(const std::string& root) {
        // Sizes are all different so that a wrong total tells which item was missed or wrongly
        // added. Folder measures 5 + 6 = 11, which shows whether the deeper level is included.
        writeFile(root + "/a.db", std::string(10, 'a'));
        writeFile(root + "/Folder/x", std::string(5, 'x'));
        writeFile(root + "/Folder/deep/y", std::string(6, 'y'));
        writeFile(root + "/Tool.app/Contents/bin", std::string(7, 'b'));
        writeFile(root + "/.hidden", std::string(3, 'h'));
        writeFile(root + "/empty", "");
        writeFile(root + "/com.apple.kext.caches/Startup/k", std::string(11, 'k'));
        writeFile(root + "/com.apple.xpchelper.cache.db", std::string(13, 'c'));
    }

    // Counts whole-line matches only. The cast gives the int that the comparisons with literals
    // expect.
    static int count(const std::vector<std::string>& lines, const std::string& text) {
        return static_cast<int>(std::count(lines.begin(), lines.end(), text));
    }
};

}  // namespace

// The same folder under a SystemCache category and under a common one: both list the visible
// items directly inside the root, measured whole; only the SystemCache one leaves out the
// kernel-extension and XPC helper caches.
TEST_F(SystemScanTest, ListsOneLevelAndFiltersSystemCaches) {
    const std::string caches = home() + "/Library/Caches";
    fillCaches(caches);
    auto f = feature(0);
    // Category 0 and category 1 share one root, so any difference between their results comes from
    // the category and not from the files.
    category(f, {caches}, CategoryInfomationKind::SystemCache);
    category(f, {caches}, CategoryInfomationKind::Common, 0);
    ThreadedRecorder r(mainThread_);
    scan(f, r);
    finish(r);

    auto results = r.junk();
    ASSERT_EQ(results.size(), 2u);
    // Row 0: a.db gives 10 file bytes, and Folder 11 plus Tool 7 give 18 folder bytes; the bundle
    // counts as a folder. Row 1 adds the XPC cache file, 10 + 13 = 23, and the kernel-extension
    // folder, 18 + 11 = 29. The 3 bytes of .hidden appear in neither row.
    const struct {
        Int index;
        std::vector<std::string> titles;
        Int64 fileSize, folderSize;
        Int fileNumber, folderNumber;
    } expected[] = {
        {0, {"Folder", "Tool", "a.db"}, 10, 18, 2, 2},
        {1,
         {"Folder", "Tool", "a.db", "com.apple.kext.caches", "com.apple.xpchelper.cache.db"},
         23,
         29,
         3,
         3},
    };
    for (const auto& e : expected) {
        SCOPED_TRACE(e.index);
        const auto& [entries, totals] = results.at(e.index);
        EXPECT_EQ(titles(entries), e.titles);
        // Numbers must run without gaps even though items were filtered out or measured empty, so
        // they are given to entries, not to items met.
        EXPECT_EQ(finderIDs(entries), iota(entries.size()));
        EXPECT_EQ(totals->fileSize, e.fileSize);
        EXPECT_EQ(totals->folderSize, e.folderSize);
        EXPECT_EQ(totals->fileNumber, e.fileNumber);  // the empty file counts, makes no entry
        EXPECT_EQ(totals->folderNumber, e.folderNumber);
        EXPECT_EQ(totals->url.path(), "");
        for (const auto& entry : entries) {
            EXPECT_EQ(entry->state, e.index == 0 ? 1 : 0);
            EXPECT_EQ(entry->parentFinderID,
                      f->categoryInfo[static_cast<size_t>(e.index)]->finderID());
            EXPECT_EQ(entry->parentCategoryInfo(), f->categoryInfo[static_cast<size_t>(e.index)]);
        }
    }
    auto events = r.events();
    // Two category reports and one done. This must be an ASSERT because the next line takes end()
    // - 1, which needs a non-empty list.
    ASSERT_EQ(events.size(), 3u);
    // The two categories may finish in either order, so their reports are sorted before comparing.
    // Only done has a fixed place, at the end. The last number is file plus folder bytes: 10 + 18
    // = 28 and 23 + 29 = 52.
    std::vector<std::string> singles(events.begin(), events.end() - 1);
    std::sort(singles.begin(), singles.end());
    EXPECT_EQ(singles, (std::vector<std::string>{"single 0 28", "single 1 52"}));
    EXPECT_EQ(events.back(), "done");
    EXPECT_FALSE(r.completionOnMain());  // reported inside tasks of the runner
    EXPECT_TRUE(SuperScanService::scanStatusIs(0, State::end));
    auto lines = logLines();
    EXPECT_EQ(count(lines, "System Scan Start"), 1);
    EXPECT_EQ(count(lines, "System Scan Finish"), 1);
    EXPECT_EQ(r.percent().back(), 1.0f);
    // Every taken item was reported, the empty one included; nothing below the first level.
    EXPECT_EQ(r.progress().size(), 4u + 6u);
}

// A root that is itself a file gives nothing under SystemCache but one entry under the default
// kind. Several roots of one category are merged into one result, and a root that does not exist
// adds nothing and does not stop the others.
TEST_F(SystemScanTest, RootsThatAreFilesAndSeveralRootsPerCategory) {
    writeFile(home() + "/Library/Logs/one.log", std::string(4, 'l'));
    writeFile(home() + "/R1/a", std::string(1, 'a'));
    writeFile(home() + "/R1/b", std::string(2, 'b'));
    writeFile(home() + "/R2/c", std::string(3, 'c'));
    writeFile(home() + "/R2/d/e", std::string(4, 'e'));
    writeFile(home() + "/R2/f", std::string(5, 'f'));
    auto f = feature(0);
    category(f, {home() + "/Library/Logs/one.log"}, CategoryInfomationKind::SystemCache);
    category(f, {home() + "/Library/Logs/one.log"});
    category(f, {home() + "/R1", home() + "/R2", home() + "/missing"});
    ThreadedRecorder r(mainThread_);
    scan(f, r);
    finish(r);
    auto results = r.junk();
    ASSERT_EQ(results.size(), 3u);
    EXPECT_TRUE(results.at(0).first.empty());
    EXPECT_EQ(results.at(0).second->fileNumber, 0);
    ASSERT_EQ(results.at(1).first.size(), 1u);
    EXPECT_EQ(results.at(1).second->fileSize, 4);
    const auto& [entries, totals] = results.at(2);
    EXPECT_EQ(titles(entries), (std::vector<std::string>{"a", "b", "c", "d", "f"}));
    // The numbering carries on from R1 into R2: a and b take 0 and 1, and c goes on with 2.
    EXPECT_EQ(finderIDs(entries), iota(5));
    // Files directly in the roots: 1 + 2 + 3 + 5 = 11. The 4 bytes of e belong to folder d and are
    // counted in folderSize instead.
    EXPECT_EQ(totals->fileSize, 11);
    EXPECT_EQ(totals->fileNumber, 4);
    EXPECT_EQ(totals->folderSize, 4);
    EXPECT_EQ(totals->folderNumber, 1);
}

TEST_F(SystemScanTest, ScanOfARunningFeatureDoesNothing) {
    writeFile(home() + "/Library/Caches/a", std::string(3, 'a'));
    auto f = feature(0);
    category(f, {home() + "/Library/Caches"});
    // Marks the feature as already scanning, which is the condition that makes the scan refuse to
    // start.
    SuperScanService::setScanStatus(0, State::start);
    ThreadedRecorder r(mainThread_);
    scan(f, r);
    // finish() would wait for a done that never comes, so the queue is only drained before
    // checking that nothing was reported.
    drain();
    EXPECT_EQ(r.doneCalls(), 0);
    EXPECT_TRUE(r.events().empty());
    EXPECT_TRUE(r.percent().empty());
    EXPECT_TRUE(logLines().empty());
    // The refused call must leave the state alone; setting it to end would make the scan that
    // holds it look finished.
    EXPECT_TRUE(SuperScanService::scanStatusIs(0, State::start));
}

// Without categories, or with a category that has no roots, the scan still ends: the
// feature reads end and the next scan runs.
TEST_F(SystemScanTest, NothingToWalkStillCompletes) {
    writeFile(home() + "/Library/Caches/a", std::string(3, 'a'));
    for (bool withCategory : {false, true}) {
        SCOPED_TRACE(withCategory);
        // Each case uses its own feature number, so the scan state left by the first cannot affect
        // the second.
        auto f = feature(withCategory ? 1 : 0);
        if (withCategory) {
            category(f, {}, CategoryInfomationKind::SystemCache);
            category(f, {home() + "/Library/Caches"});
        }
        // The second round shows that the state was released: if the first left it at start, this
        // scan would be refused and finish() would fail.
        for (int round = 0; round < 2; ++round) {
            ThreadedRecorder r(mainThread_);
            scan(f, r);
            finish(r);
            EXPECT_EQ(r.doneCalls(), 1);
            EXPECT_TRUE(SuperScanService::scanStatusIs(f->finderID(), State::end));
            auto results = r.junk();
            // One result for each category, even one without roots: none in the first case, two in
            // the second.
            ASSERT_EQ(results.size(), f->categoryInfo.size());
            if (withCategory) {
                EXPECT_TRUE(results.at(0).first.empty());
                EXPECT_EQ(results.at(0).second->fileNumber + results.at(0).second->folderNumber, 0);
                EXPECT_EQ(results.at(1).first.size(), 1u);
                EXPECT_EQ(r.events().size(), 3u);
            } else {
                EXPECT_EQ(r.events(), std::vector<std::string>{"done"});
            }
            // The last percent value may arrive after done, so it is waited for. The empty check
            // comes first because back() on an empty vector is undefined.
            ASSERT_TRUE(
                pumpUntil([&] { return !r.percent().empty() && r.percent().back() == 1.0f; }));
        }
    }
}

// Stops the scan from inside its own walk, at the first deletability test, so the stop comes at a
// known point without timing. Both categories must still report, and done must still come once, or
// a caller waiting for them would hang.
TEST_F(SystemScanTest, StoppedScanStillReportsEveryCategory) {
    const std::string caches = home() + "/Library/Caches";
    for (int i = 0; i < 30; ++i)
        writeFile(caches + "/f" + std::to_string(100 + i), std::string(4, 'x'));
    auto f = feature(0);
    category(f, {caches}, CategoryInfomationKind::SystemCache);
    category(f, {home() + "/Library/Logs"});
    auto hook = std::make_shared<HookFileManager>();
    std::atomic<bool> stopped{false};
    // The hook refers to the local f and stopped, so both must live until finish() has returned.
    // exchange() lets just one call through to stopScan, even if tests run on several threads at
    // once.
    hook->onDeletableTest = [&](const std::string&) {
        if (!stopped.exchange(true)) SuperScanService::stopScan(f);
    };
    // Installed after the fixture files are written and before the scan starts, so that the first
    // item tested is one of the 30.
    tessaly::setFileManager(hook);
    ThreadedRecorder r(mainThread_);
    scan(f, r);
    finish(r);
    EXPECT_EQ(r.doneCalls(), 1);
    auto events = r.events();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events.back(), "done");
    auto results = r.junk();
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results.at(0).first.size(), 1u);  // the one taken before the stop
    EXPECT_TRUE(SuperScanService::scanStatusIs(0, State::end));
    EXPECT_EQ(count(logLines(), "System Scan Finish"), 1);
}
