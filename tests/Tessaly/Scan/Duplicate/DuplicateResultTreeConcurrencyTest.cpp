// The result tree built from digest tables made by hand: group and member entries, kinds,
// numbering, totals and the one completion of a run.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "Tessaly/Scan/Duplicate/DuplicateScanService.h"
#include "Tessaly/Scan/PercentService.h"
#include "tests/Tessaly/Scan/DiskAnalysis/ThreadedRecorder.h"
#include "tests/Tessaly/Scan/Duplicate/DuplicateTree.h"
#include "tests/Tessaly/Scan/MasterScan/ScanFixture.h"

namespace duptest {
namespace {

using Info = Service::DuplicateInfo;
using State = tessaly::SuperScanService::ScanState;

// Fixture for the step that turns digest tables into the result tree. Tables are written by hand,
// so a test decides which items count as equal without any content being hashed; the files on disk
// only matter for whether an item can still be read.
class ResultTreeTest : public scantest::ScanFixture {
  protected:
    void SetUp() override {
        ScanFixture::SetUp();
        Service::setChildrenCateogryDict(kindTitles());
    }
    void TearDown() override {
        // Tests install providers that may capture their own locals by reference, so none may
        // outlive its test. The kind titles are static state of the service and are cleared for
        // the same reason.
        platform::setContentTypeTreeProvider(nullptr);
        Service::setChildrenCateogryDict({});
        ScanFixture::TearDown();
    }

    // A negative size skips the write, giving a table entry whose file does not exist: the way to
    // make an unreadable member.
    Info file(const std::string& name, Int64 size) {
        const std::string path = home() + "/" + name;
        if (size >= 0) writeFile(path, size);
        return Info(1, size, URL::fileURLWithPath(path), true);
    }
    // The total is only claimed: the folder really holds one file of 10 bytes. Sizes in the tree
    // must therefore come from the table.
    Info folder(const std::string& name, Int64 total) {
        writeFile(home() + "/" + name + "/x", 10);
        return Info(2, total, URL::fileURLWithPath(home() + "/" + name, true), false);
    }

    void organize(const Service::DigestTable& files, const Service::DigestTable& folders,
                  const std::shared_ptr<FeatureInformation>& f, scantest::ThreadedRecorder& r,
                  std::shared_ptr<tessaly::PercentService> percent = nullptr) {
        Service::organizeDataForDuplicate(files, folders, f, r.onProgress(), r.onPercent(),
                                          r.onSingleDone(), r.onFeatureDone(), dispatch_, percent);
    }
    // Draining after the first completion gives a wrong second one time to arrive, so the exact
    // event lists compared later can catch it.
    void waitDone(const scantest::ThreadedRecorder& r) {
        ASSERT_TRUE(pumpUntil([&] { return r.doneCalls() > 0; }));
        drain();
    }
};

TEST_F(ResultTreeTest, EmptyTablesGiveEmptyKindsAndEndTheScan) {
    auto f = feature(7);
    auto c = addDuplicateCategory(f);
    // A leftover entry from an earlier result, together with the empty kind list below; the run
    // has to clear the first and fill the second.
    c->childrens.push_back(std::make_shared<FileInformation>(
        0, 0, 0, "old", platform::Image(), 5, platform::Date(), URL::fileURLWithPath("/old"), "",
        true, false, std::any(), Entries{}, c, 1, 0, nullptr));
    c->childrenCateogry = std::vector<std::shared_ptr<CategoryInformation>>{};
    SuperScanService::setScanStatus(7, State::start);
    scantest::ThreadedRecorder r(mainThread_);
    organize({}, {}, f, r);
    waitDone(r);

    EXPECT_EQ(r.events(), std::vector<std::string>{"done 0"});
    EXPECT_EQ(r.feature(), f);
    EXPECT_TRUE(c->childrens.empty());
    // Fatal on mismatch, since the loop below indexes seven elements. The kinds are created even
    // when there is nothing to file under them.
    ASSERT_EQ(c->childrenCateogry->size(), 7u);
    for (Int i = 0; i < 7; ++i) {
        const auto& k = (*c->childrenCateogry)[static_cast<size_t>(i)];
        EXPECT_EQ(k->finderID(), i);
        EXPECT_EQ(k->title, kindTitles()[i]);
        EXPECT_EQ(k->state, 0);
        EXPECT_EQ(k->size, 0);
        EXPECT_EQ(k->levelInt, 1);
        EXPECT_EQ(k->kind, tessaly::rawValue(tessaly::CategoryInfomationKind::Common));
        EXPECT_EQ(k->parentCategory(), c);
        EXPECT_EQ(k->featureInfo(), f);
        EXPECT_TRUE(k->childrens.empty());
    }
    EXPECT_EQ(SuperScanService::scanStatus(7), 1);
    EXPECT_EQ(logLines(), std::vector<std::string>{"DuplicateScanService Finish"});
}

// Four file sets and one folder set go in, three groups come out: "alone" has one member,
// "vanished" has no readable one, and "movies" loses gone.mp4 but still has two. The total is 2 x
// 2000000 + 2 x 900000 + 2 x 700000 = 7200000.
TEST_F(ResultTreeTest, GroupsOfTwoOrMoreReadableItemsAreFiledByKind) {
    // Types are given only for p1.jpg and m1.mp4, the first members of their groups, and the whole
    // group is filed by them.
    setContentTypes({{"p1.jpg", {"public.jpeg", "public.image"}},
                     {"m1.mp4", {"public.mpeg-4", "public.movie"}}});
    auto f = feature(7);
    auto c = addDuplicateCategory(f);
    Service::DigestTable files = {
        {"pictures", {file("p1.jpg", 2000000), file("p2.jpg", 2000000)}},
        {"movies", {file("m1.mp4", 900000), file("gone.mp4", -1), file("m3.mp4", 900000)}},
        {"alone", {file("single", 800000)}},
        {"vanished", {file("v1", -1), file("v2", -1)}},
    };
    Service::DigestTable folders = {{"folders", {folder("A", 700000), folder("B", 700000)}}};
    scantest::ThreadedRecorder r(mainThread_);
    organize(files, folders, f, r, tessaly::PercentService::make(r.onPercent(), 4));
    waitDone(r);

    EXPECT_EQ(r.events(), std::vector<std::string>{"done 7200000"});
    ASSERT_FALSE(r.percent().empty());
    EXPECT_EQ(r.percent().back(), 1.0f);
    ASSERT_EQ(c->childrens.size(), 3u);
    // Groups are looked up by their first member's title, so the checks below do not depend on the
    // order in which groups were attached.
    std::map<std::string, std::shared_ptr<FileInformation>> byFirst;
    for (size_t i = 0; i < c->childrens.size(); ++i) {
        const auto& g = c->childrens[i];
        // Numbers are positions: groups count from 0 in the category and members from 0 within
        // their group, each pointing back to its parent's number.
        EXPECT_EQ(g->finderID(), static_cast<Int>(i));
        EXPECT_EQ(g->parentFinderID, c->finderID());
        EXPECT_EQ(g->parentCategoryInfo(), c);
        EXPECT_EQ(g->state, 0);
        EXPECT_EQ(g->title, g->childrens.front()->title);
        Int64 sum = 0;
        for (size_t j = 0; j < g->childrens.size(); ++j) {
            const auto& m = g->childrens[j];
            EXPECT_EQ(m->finderID(), static_cast<Int>(j));
            EXPECT_EQ(m->parentFinderID, g->finderID());
            EXPECT_EQ(m->parentFileInfo(), g);
            EXPECT_EQ(m->parentCategoryInfo(), c);
            EXPECT_EQ(m->state, 0);
            sum += m->size;
        }
        EXPECT_EQ(g->size, sum);
        byFirst[g->childrens.front()->title] = g;
    }
    // The map's operator[] returns a null pointer for a missing title; the assertion that follows
    // stops the test before one is dereferenced.
    auto pictures = byFirst["p1.jpg"], movies = byFirst["m1.mp4"], dirs = byFirst["A"];
    ASSERT_TRUE(pictures && movies && dirs);
    EXPECT_EQ(render({pictures, movies, dirs}),
              "[p1.jpg:2000000 p2.jpg:2000000] [m1.mp4:900000 m3.mp4:900000] [A:700000 "
              "B:700000]");
    EXPECT_EQ(pictures->fileKind, 1);
    EXPECT_EQ(dirs->fileKind, 0);
    EXPECT_EQ(dirs->childrens[0]->fileKind, 0);

    // Collects the first-member titles of the groups filed under one kind, again independent of
    // order.
    auto holds = [&](Kind k) {
        std::set<std::string> names;
        for (const auto& g : kindCategory(*c, k)->childrens) names.insert(g->childrens[0]->title);
        return names;
    };
    // A group can be filed more than once: the picture and movie groups are under File as well as
    // their own kind, and the folder group is under both Folder and Other.
    EXPECT_EQ(holds(Kind::File), (std::set<std::string>{"p1.jpg", "m1.mp4"}));
    EXPECT_EQ(holds(Kind::Picture), std::set<std::string>{"p1.jpg"});
    EXPECT_EQ(holds(Kind::Media), std::set<std::string>{"m1.mp4"});
    EXPECT_EQ(holds(Kind::Folder), std::set<std::string>{"A"});
    EXPECT_EQ(holds(Kind::Other), std::set<std::string>{"A"});
    EXPECT_TRUE(holds(Kind::Document).empty());
    // Pictures and movies together: 4000000 + 1800000. The folder group is not part of it.
    EXPECT_EQ(kindCategory(*c, Kind::File)->size, 5800000);
    EXPECT_EQ(kindCategory(*c, Kind::Picture)->size, 4000000);
    EXPECT_EQ(kindCategory(*c, Kind::Other)->size, 1400000);
    // One object in every list.
    EXPECT_EQ(kindCategory(*c, Kind::Picture)->childrens[0], pictures);
    EXPECT_EQ(logLines(), std::vector<std::string>{"DuplicateScanService Finish"});
}

// With the state already at suspend, a table that would give a 1200000-byte group must produce one
// empty completion, and the stop line in the log instead of the finish line.
TEST_F(ResultTreeTest, ASuspendedScanStopsAtTheEntryAndLeavesTheTree) {
    auto f = feature(7);
    auto c = addDuplicateCategory(f);
    SuperScanService::setScanStatus(7, State::suspend);
    scantest::ThreadedRecorder r(mainThread_);
    organize({{"x", {file("a", 600000), file("b", 600000)}}}, {}, f, r);
    waitDone(r);
    EXPECT_EQ(r.events(), std::vector<std::string>{"done 0"});
    // The optional is still unset, which shows the run ended before it created even the empty
    // kinds.
    EXPECT_FALSE(c->childrenCateogry);
    EXPECT_EQ(SuperScanService::scanStatus(7), 1);
    EXPECT_EQ(logLines(), std::vector<std::string>{"DuplicateScanService stopDuplicate Supend"});
}

TEST_F(ResultTreeTest, StopDuplicateIsTheRunsOnlyCompletion) {
    // The group task waits in its kind look-up until the stop has been made.
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    // Captures m, cv and release by reference, so no look-up may still be waiting here when the
    // test returns. The predicate on release also covers a look-up that starts after the
    // notification.
    platform::setContentTypeTreeProvider(
        [&](const URL&) -> std::optional<platform::ContentTypeTree> {
            std::unique_lock<std::mutex> lock(m);
            cv.wait(lock, [&] { return release; });
            return std::nullopt;
        });
    auto f = feature(7);
    addDuplicateCategory(f);
    SuperScanService::setScanStatus(7, State::start);
    scantest::ThreadedRecorder r(mainThread_);
    organize({{"x", {file("a", 600000), file("b", 600000)}}}, {}, f, r);
    // Made while the group task cannot get past its look-up, so the run is certain to be
    // unfinished. The label "stop" tells this completion from the run's own "done", which must not
    // show up.
    Service::stopDuplicate(f, r.onFeatureDone("stop"));
    {
        std::lock_guard<std::mutex> lock(m);
        // Set under the mutex so that a waiting look-up cannot miss the change between testing the
        // flag and going to sleep.
        release = true;
    }
    cv.notify_all();
    drain();
    drain();
    EXPECT_EQ(r.events(), std::vector<std::string>{"stop 0"});
    EXPECT_EQ(logLines(), std::vector<std::string>{"DuplicateScanService stopDuplicate Supend"});
}

// The two files would form a group, but the feature has no category to hold it. The run must still
// complete once with 0 and set the status back to 1, or a caller would wait for ever.
TEST_F(ResultTreeTest, AFeatureWithoutCategoriesEndsEmpty) {
    auto f = feature(7);
    scantest::ThreadedRecorder r(mainThread_);
    organize({{"x", {file("a", 600000), file("b", 600000)}}}, {}, f, r);
    waitDone(r);
    EXPECT_EQ(r.events(), std::vector<std::string>{"done 0"});
    EXPECT_EQ(SuperScanService::scanStatus(7), 1);
}

}  // namespace
}  // namespace duptest
