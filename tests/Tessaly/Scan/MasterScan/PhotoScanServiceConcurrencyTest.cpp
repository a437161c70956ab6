// The photo-library cache scan over a fixture library in Pictures.
#include <gtest/gtest.h>

#include "Tessaly/Scan/MasterScan/PhotoScanService.h"
#include "tests/Tessaly/Scan/MasterScan/ScanFixture.h"

using namespace scantest;
using tessaly::PhotoScanService;

namespace {

// Runs the photo scan over a made-up library in Pictures and checks the items, the totals and the
// way the run completes. The categories carry no roots, since the folders to walk come from the
// library the scan finds itself. A library exists only once a test has written files below
// library_, and the test for a missing one simply writes none. As in the other scan tests, run
// starts the scan, pumps the main loop until done and returns the recorded results by category
// index.
class PhotoScanTest : public ScanFixture {
  protected:
    // The base comes first, because home() depends on the root it sets up.
    void SetUp() override {
        ScanFixture::SetUp();
        library_ = home() + "/Pictures/Photos Library.photoslibrary";
    }
    void TearDown() override {
        // The folder name is static and survives the test, so it is put back for the tests that
        // expect pictures under resources/media/face.
        PhotoScanService::setOsx12PhotoPath1("resources/media/face");
        ScanFixture::TearDown();
    }

    tessaly::JunkResults run(const std::shared_ptr<FeatureInformation>& f, Recorder& r) {
        PhotoScanService::scaniPhotoJunk(f, r.onProgress(), r.onPercent(), r.onSingleDone(),
                                         r.onJunkDone(), dispatch_);
        finish(r);
        return r.junk;
    }

    std::vector<std::string> relative(const SuperScanService::Entries& entries) const {
        std::vector<std::string> out;
        // Cuts without checking the prefix, so every entry must lie below library_.
        for (auto& e : entries) out.push_back(e->url.path().substr(library_.size() + 1));
        std::sort(out.begin(), out.end());
        return out;
    }

    std::string library_;
};

}  // namespace

TEST_F(PhotoScanTest, ListsPicturesOfTheFourLibraryFolders) {
    // The files that must stay out each fail for one reason: notes.txt by its name, .hidden.png
    // and .thumbs as hidden items, and other and database as folders that are not walked.
    writeFile(library_ + "/resources/media/face/f1.jpg", std::string(10, 'f'));
    writeFile(library_ + "/resources/media/master/2020/m1.png", std::string(20, 'm'));
    writeFile(library_ + "/resources/media/master/2020/notes.txt", std::string(20, 'n'));
    writeFile(library_ + "/resources/Version/v.jpeg", std::string(30, 'v'));
    writeFile(library_ + "/resources/caches/c.png.tmp", std::string(40, 'c'));
    writeFile(library_ + "/resources/caches/.hidden.png", std::string(50, 'h'));
    writeFile(library_ + "/resources/caches/.thumbs/t.png", std::string(50, 't'));
    writeFile(library_ + "/resources/caches/odd.jpg/inner.png", std::string(5, 'i'));
    writeFile(library_ + "/resources/other/o.png", std::string(60, 'o'));
    writeFile(library_ + "/database/Photos.sqlite", std::string(70, 'd'));

    auto f = feature(3);
    category(f, {});
    category(f, {});
    Recorder r(mainThread_);
    auto results = run(f, r);
    ASSERT_EQ(results.size(), 2u);
    // Sorted by byte value, which puts the capital V of Version before caches.
    const std::vector<std::string> expected = {
        "resources/Version/v.jpeg",    "resources/caches/c.png.tmp",
        "resources/caches/odd.jpg",    "resources/caches/odd.jpg/inner.png",
        "resources/media/face/f1.jpg", "resources/media/master/2020/m1.png"};
    for (Int i : {0, 1}) {
        SCOPED_TRACE(i);
        EXPECT_EQ(relative(results.at(i).first), expected);
        // A folder whose name matches counts whole, and its matching files once more.
        EXPECT_EQ(results.at(i).second->folderSize, 5);
        // The 5 bytes of inner.png count here and again in the folder size, as odd.jpg is taken
        // both as an item and as a folder to enter.
        EXPECT_EQ(results.at(i).second->fileSize, 10 + 20 + 30 + 40 + 5);
        EXPECT_EQ(finderIDs(results.at(i).first), iota(6));
    }
    // The same items, as records of their own in each category.
    EXPECT_NE(results.at(0).first[0], results.at(1).first[0]);
    EXPECT_EQ(results.at(0).first[0]->parentCategoryInfo(), f->categoryInfo[0]);
    EXPECT_EQ(results.at(1).first[0]->parentCategoryInfo(), f->categoryInfo[1]);
    EXPECT_EQ(r.events.back(), "done");
    // One line for each of the two categories, then done.
    EXPECT_EQ(r.events.size(), 3u);
    auto lines = logLines();
    EXPECT_EQ(lines, (std::vector<std::string>{"Photos Scan Start", "Photos Scan Finish"}));
}

TEST_F(PhotoScanTest, RootFoldersAreReadWhenTheCategoryRuns) {
    writeFile(library_ + "/resources/media/face/f1.jpg", std::string(10, 'f'));
    writeFile(library_ + "/elsewhere/e.jpg", std::string(3, 'e'));
    // Replaces the first of the four folders, so f1.jpg in the usual place is no longer found.
    PhotoScanService::setOsx12PhotoPath1("elsewhere");
    auto f = feature(3);
    category(f, {});
    Recorder r(mainThread_);
    auto results = run(f, r);
    EXPECT_EQ(relative(results.at(0).first), std::vector<std::string>{"elsewhere/e.jpg"});
}

// Without a library nothing is walked, and each category is still keyed by its index (the
// keys of a JunkDoneCallback), whatever its finderID.
TEST_F(PhotoScanTest, NoLibraryCompletesEveryCategoryEmptyUnderItsIndex) {
    auto f = feature(3);
    // The numbers 5, 5 and 9 would leave only two keys if results were stored by finderID; three
    // results under 0, 1 and 2 show that the index is used.
    category(f, {})->setFinderID(5);
    category(f, {})->setFinderID(5);
    category(f, {})->setFinderID(9);
    Recorder r(mainThread_);
    auto results = run(f, r);
    ASSERT_EQ(results.size(), 3u);
    for (Int i : {0, 1, 2}) {
        ASSERT_EQ(results.count(i), 1u);
        EXPECT_TRUE(results.at(i).first.empty());
        EXPECT_EQ(results.at(i).second->fileNumber + results.at(i).second->folderNumber, 0);
    }
    // The order in which categories finish is not fixed, so all lines but the closing done are
    // sorted.
    std::vector<std::string> singles(r.events.begin(), r.events.end() - 1);
    std::sort(singles.begin(), singles.end());
    EXPECT_EQ(singles, (std::vector<std::string>{"single 0 0", "single 1 0", "single 2 0"}));
    // The merges took the steps the walks would have taken.
    ASSERT_FALSE(r.percent.empty());
    EXPECT_EQ(r.percent.back(), 1.0f);
    EXPECT_TRUE(SuperScanService::scanStatusIs(3, SuperScanService::ScanState::end));
}
