// The junk category frame, run through its three scanners: callbacks on the main queue in
// order, one completion per run, stops, malformed and changing category lists.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "Tessaly/Scan/MasterScan/EmailScanService.h"
#include "Tessaly/Scan/MasterScan/PhotoScanService.h"
#include "Tessaly/Scan/MasterScan/TrashBinScanService.h"
#include "tests/Tessaly/Scan/MasterScan/ScanFixture.h"

using namespace scantest;
using tessaly::CategoryInfomationKind;
using tessaly::EmailScanService;
using tessaly::PhotoScanService;
using tessaly::TrashBinScanService;
using State = SuperScanService::ScanState;

namespace {

enum class Scanner { trash, mail, photo };

class JunkFrameTest : public ScanFixture {
  protected:
    void scan(Scanner which, const std::shared_ptr<FeatureInformation>& f, Recorder& r) {
        switch (which) {
            case Scanner::trash:
                TrashBinScanService::scanTrashBin(f, r.onProgress(), r.onPercent(),
                                                  r.onSingleDone(), r.onFeatureDone(), "",
                                                  dispatch_);
                break;
            case Scanner::mail:
                EmailScanService::scanEmailJunk(f, r.onProgress(), r.onPercent(), r.onSingleDone(),
                                                r.onJunkDone(), dispatch_);
                break;
            case Scanner::photo:
                PhotoScanService::scaniPhotoJunk(f, r.onProgress(), r.onPercent(), r.onSingleDone(),
                                                 r.onJunkDone(), dispatch_);
                break;
        }
    }

    void fill(const std::string& dir, int files, size_t bytes) {
        for (int i = 0; i < files; ++i)
            writeFile(dir + "/f" + std::to_string(i), std::string(bytes, 'x'));
    }

    static int count(const std::vector<std::string>& lines, const std::string& text) {
        return static_cast<int>(std::count(lines.begin(), lines.end(), text));
    }
};

}  // namespace

TEST_F(JunkFrameTest, CategoriesReportOnTheMainQueueThenDoneOnce) {
    fill(home() + "/A", 3, 10);
    fill(home() + "/B1", 2, 100);
    fill(home() + "/B2", 4, 1);
    mkdir(home() + "/Empty");
    auto f = feature(1);
    category(f, {home() + "/A"});
    category(f, {home() + "/B1", home() + "/B2"});
    category(f, {home() + "/Empty"});
    category(f, {});

    Recorder r(mainThread_);
    scan(Scanner::mail, f, r);
    EXPECT_TRUE(r.events.empty());  // nothing is reported before the main loop runs
    finish(r);

    EXPECT_TRUE(r.allOnMain);
    ASSERT_EQ(r.events.size(), 5u);
    EXPECT_EQ(r.events.back(), "done");
    std::vector<std::string> singles(r.events.begin(), r.events.end() - 1);
    std::sort(singles.begin(), singles.end());
    EXPECT_EQ(singles, (std::vector<std::string>{"single 0 30", "single 1 204", "single 2 0",
                                                 "single 3 0"}));
    EXPECT_EQ(r.doneCalls, 1);
    ASSERT_EQ(r.junk.size(), 4u);

    // Both roots of category 1 in one list, renumbered in array order.
    const auto& [entries, totals] = r.junk.at(1);
    EXPECT_EQ(entries.size(), 6u);
    EXPECT_EQ(finderIDs(entries), iota(6));
    for (auto& e : entries)  // the identity text follows the new number
        EXPECT_EQ(e->hashValueString().rfind(std::to_string(e->finderID()) + ":", 0), 0u);
    EXPECT_EQ(totals->url, URL::fileURLWithPath(""));
    EXPECT_EQ(totals->fileNumber, 6);
    EXPECT_EQ(totals->fileSize, 204);
    EXPECT_TRUE(r.junk.at(2).first.empty());
    EXPECT_EQ(r.junk.at(3).second->fileNumber, 0);

    EXPECT_EQ(r.progress.size(), 9u);
    ASSERT_FALSE(r.percent.empty());
    EXPECT_EQ(r.percent.back(), 1.0f);
    for (float p : r.percent) EXPECT_LE(p, 1.0f);
    EXPECT_TRUE(SuperScanService::scanStatusIs(1, State::end));
    auto lines = logLines();
    EXPECT_EQ(count(lines, "Email Scan Start"), 1);
    EXPECT_EQ(count(lines, "Email Scan Finish"), 1);
}

// A feature without categories completes at once instead of staying at start for ever.
TEST_F(JunkFrameTest, FeatureWithoutCategoriesCompletesAtOnce) {
    const struct {
        Scanner scanner;
        const char* finish;
    } cases[] = {{Scanner::trash, "Trash Scan Finish"},
                 {Scanner::mail, "Email Scan Finish"},
                 {Scanner::photo, "Photos Scan Finish"}};
    Int id = 10;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.finish);
        auto f = feature(++id);
        Recorder r(mainThread_);
        scan(c.scanner, f, r);
        finish(r);
        EXPECT_EQ(r.events, std::vector<std::string>{"done"});
        EXPECT_TRUE(r.junk.empty());
        if (c.scanner == Scanner::trash) {
            EXPECT_EQ(r.doneFeature, f);
            EXPECT_EQ(r.total, 0);
        }
        EXPECT_EQ(r.percent, std::vector<float>{1.0f});
        EXPECT_TRUE(SuperScanService::scanStatusIs(id, State::end));
        EXPECT_EQ(count(logLines(), c.finish), 1);
        auto stored = SuperScanService::percentService();
        ASSERT_NE(stored, nullptr);
        EXPECT_EQ(stored->timer(), nullptr);
        // Not refused afterwards: the feature is no longer at start.
        Recorder again(mainThread_);
        scan(c.scanner, f, again);
        finish(again);
        EXPECT_EQ(again.doneCalls, 1);
    }
}

TEST_F(JunkFrameTest, TrashAndMailRefuseSilentlyWhileTheFeatureIsAtStart) {
    fill(home() + "/A", 2, 10);
    for (Scanner s : {Scanner::trash, Scanner::mail}) {
        auto f = feature(s == Scanner::trash ? 4 : 1);
        category(f, {home() + "/A"});
        SuperScanService::setScanStatus(f->finderID(), State::start);
        Recorder r(mainThread_);
        scan(s, f, r);
        drain();
        EXPECT_EQ(r.doneCalls, 0);
        EXPECT_TRUE(r.percent.empty());
        EXPECT_TRUE(r.progress.empty());
    }
    EXPECT_TRUE(logLines().empty());

    // The photo scan has no such guard.
    auto photos = feature(3);
    category(photos, {});
    SuperScanService::setScanStatus(3, State::start);
    Recorder r(mainThread_);
    scan(Scanner::photo, photos, r);
    finish(r);
    EXPECT_EQ(r.doneCalls, 1);
    EXPECT_TRUE(SuperScanService::scanStatusIs(3, State::end));
}

TEST_F(JunkFrameTest, StoppedRunEndsWithWhatWasFoundBeforeTheStop) {
    const std::string trash = home() + "/.Trash";
    fill(trash, 20, 8);
    auto f = feature(4);
    category(f, {trash});
    auto hook = std::make_shared<HookFileManager>();
    std::atomic<bool> stopped{false};
    // The application stops the scan from another thread right after the first item is taken.
    hook->onDeletableTest = [&](const std::string&) {
        if (!stopped.exchange(true)) SuperScanService::stopScan(f);
    };
    tessaly::setFileManager(hook);
    std::mutex m;
    std::vector<float> percent;  // the stop's 1.0 comes on the stopping thread
    Recorder r(mainThread_);
    TrashBinScanService::scanTrashBin(
        f, r.onProgress(),
        [&](float p) {
            std::lock_guard<std::mutex> lock(m);
            percent.push_back(p);
        },
        r.onSingleDone(), r.onFeatureDone(), "", dispatch_);
    finish(r);
    EXPECT_EQ(r.events, std::vector<std::string>{"done"});
    EXPECT_TRUE(SuperScanService::scanStatusIs(4, State::end));
    ASSERT_EQ(f->categoryInfo[0]->childrens.size(), 1u);
    EXPECT_EQ(r.total, 8);
    // The stop reported 1.0 once and took the service away; later steps go nowhere.
    EXPECT_EQ(percent, std::vector<float>{1.0f});
    EXPECT_EQ(SuperScanService::percentService(), nullptr);
    EXPECT_EQ(count(logLines(), "Trash Scan Finish"), 1);
}

// The run works on the list as it stood at its start: shrinking it cannot make the run index
// past its end, and growing it does not keep the run waiting for categories never walked.
TEST_F(JunkFrameTest, CategoryListChangingDuringTheRunDoesNotDisturbIt) {
    fill(home() + "/T", 3, 5);
    for (bool shrink : {true, false}) {
        SCOPED_TRACE(shrink);
        auto f = feature(shrink ? 4 : 5);
        auto first = category(f, {home() + "/T"});
        auto second = category(f, {home() + "/T"});
        auto third = category(f, {home() + "/T"});
        Recorder r(mainThread_);
        scan(Scanner::trash, f, r);
        std::shared_ptr<CategoryInformation> added;
        if (shrink) {
            f->categoryInfo.resize(1);
        } else {
            added = category(f, {home() + "/T"});
        }
        finish(r);
        EXPECT_EQ(r.doneCalls, 1);
        for (auto& c : {first, second, third}) {
            EXPECT_EQ(c->childrens.size(), 3u);
            EXPECT_EQ(c->size, 15);
        }
        EXPECT_EQ(r.total, 45);
        if (added) {
            EXPECT_TRUE(added->childrens.empty());
        }
    }
}

// Each run steps the progress service it made, so a second scan storing its own does not
// leave the first one's callback without its 1.0.
TEST_F(JunkFrameTest, OverlappingRunsEachReachTheirOwnEnd) {
    fill(home() + "/T", 3, 5);
    auto a = feature(4);
    category(a, {home() + "/T"});
    category(a, {home() + "/T"});
    auto b = feature(1);
    category(b, {home() + "/T"});
    Recorder ra(mainThread_), rb(mainThread_);
    scan(Scanner::trash, a, ra);
    scan(Scanner::mail, b, rb);
    ASSERT_TRUE(pumpUntil([&] { return ra.doneCalls > 0 && rb.doneCalls > 0; }));
    drain();
    ASSERT_FALSE(ra.percent.empty());
    ASSERT_FALSE(rb.percent.empty());
    EXPECT_EQ(ra.percent.back(), 1.0f);
    EXPECT_EQ(rb.percent.back(), 1.0f);
    EXPECT_EQ(std::count(ra.percent.begin(), ra.percent.end(), 1.0f), 1);
    auto stored = SuperScanService::percentService();
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(stored->timer(), nullptr);  // stopped itself, nothing left ticking
}
