// The post-clean update of similar-image groups, the Spotlight variant and the document
// collection.
#include <gtest/gtest.h>

#include <unistd.h>

#include <mutex>

#include "Platform/System/UserIdentity.h"
#include "Tessaly/Clean/HelperCleanService.h"
#include "Tessaly/Model/FileInformation.h"
#include "Tessaly/Scan/SimilarText/SimilarTextService.h"
#include "tests/Tessaly/Scan/SimilarImage/SimilarScanFixture.h"

namespace similartest {
namespace {

using tessaly::CategoryInformation;
using tessaly::DeleteStatus;
using tessaly::FileInformation;
using Entry = std::shared_ptr<FileInformation>;

// Builds a leaf record. The delete status is stored as its raw value and the error text
// separately, because the update under test reads what a deletion run has left on each member. A
// default error of "" stands for a member with nothing to report.
Entry member(const std::string& name, tessaly::Int64 size, DeleteStatus status,
             const std::string& error = "") {
    auto e = std::make_shared<FileInformation>(
        1, 9, 0, name, platform::Image(), size, platform::Date::now(),
        URL::fileURLWithPath("/p/" + name), "", true, false, std::any(), std::vector<Entry>{},
        nullptr, 1, 2, nullptr);
    e->deleteStatus = tessaly::rawValue(status);
    e->deleteErrorDesc = error;
    return e;
}

// Wraps members in a parent record. The default staleSize of 1 equals neither of the sums the sort
// test expects (10101 and 15), so a group whose size is not recomputed shows up at once.
Entry group(std::vector<Entry> members, tessaly::Int64 staleSize = 1) {
    return std::make_shared<FileInformation>(
        1, 9, 0, "g", platform::Image(), staleSize, platform::Date::now(), URL::fileURLWithPath(""),
        "", true, true, std::any(), std::move(members), nullptr, 1, 1, nullptr);
}

TEST(SimilarSortCategoryTest, PrunesRenumbersUnchecksAndResums) {
    using S = DeleteStatus;
    // The total starts at a stale 999, so the size check at the end passes only if the total is
    // rebuilt from the surviving groups.
    auto all = std::make_shared<CategoryInformation>(1, 0, "All", platform::Image(), 999, "", 1,
                                                     std::vector<URL>{}, std::vector<Entry>{},
                                                     nullptr, std::any(), 0, false);
    auto fiveA = member("a", 1, S::None), fiveB = member("b", 10, S::DeleteSuccess),
         fiveC = member("c", 100, S::None), fiveD = member("d", 1000, S::DeleteSuccess),
         fiveE = member("e", 10000, S::DeleteError, "E1;");
    // A member still marked Deleteing after the run is expected among the failures and stays in
    // its group, just like one with DeleteError.
    auto stillDeleting = member("f", 7, S::Deleteing, "E2;");
    all->childrens = {
        group({member("x", 5, S::DeleteSuccess), member("y", 6, S::DeleteSuccess)}),  // all gone
        group({fiveA, fiveB, fiveC, fiveD, fiveE}),                                   // 1 and 3
        group({member("z", 3, S::DeleteSuccess), member("w", 4, S::None)}),           // one left
        group({}),                                                                    // empty
        group({stillDeleting, member("u", 8, S::None)}),  // nothing removed, stale size
    };

    // One call does the whole update in place on the category and returns three things: bytes
    // freed, failed members and the joined error text.
    auto [freed, failed, text] = SimilarScanService::sortCategory(all);

    // Freed bytes count each deleted member, even where its group disappears: 5 + 6 + 10 + 1000 +
    // 3 = 1024. The survivor "w" of the dissolved group adds nothing here, since its file is still
    // on disk.
    EXPECT_EQ(freed, 5 + 6 + 10 + 1000 + 3);
    EXPECT_EQ(failed, (std::vector<Entry>{fiveE, stillDeleting}));
    EXPECT_EQ(text, "E1;\nE2;\n");  // one line per failure
    // A group needs at least two remaining members to stay. The first has none left, the third
    // only "w" and the fourth was empty, so just the second and the fifth remain.
    ASSERT_EQ(all->childrens.size(), 2u);
    EXPECT_EQ(all->childrens[0]->childrens, (std::vector<Entry>{fiveA, fiveC, fiveE}));
    tessaly::Int64 sum = 0;
    for (size_t g = 0; g < all->childrens.size(); ++g) {
        const auto& grp = all->childrens[g];
        // Finder IDs are positions, renumbered from 0 without gaps: a, c and e become 0, 1 and 2,
        // and the old fifth group becomes 1.
        EXPECT_EQ(grp->finderID(), static_cast<Int>(g));
        EXPECT_EQ(grp->state, 0);
        tessaly::Int64 members = 0;
        for (size_t m = 0; m < grp->childrens.size(); ++m) {
            EXPECT_EQ(grp->childrens[m]->finderID(), static_cast<Int>(m));
            EXPECT_EQ(grp->childrens[m]->state, 0);
            members += grp->childrens[m]->size;
        }
        // Sizes are summed from what is left, so the first surviving group holds 1 + 100 + 10000 =
        // 10101 bytes.
        EXPECT_EQ(grp->size, members);
        sum += members;
    }
    // Nothing was removed from this group, yet its stale size is replaced too: 7 + 8 = 15. The
    // category total becomes 10101 + 15 = 10116.
    EXPECT_EQ(all->childrens[1]->size, 15);
    EXPECT_EQ(all->size, sum);
    EXPECT_EQ(all->state, 0);
}

TEST(SimilarSortCategoryTest, TheDeletionRunUpdatesSimilarCleansThroughIt) {
    EXPECT_TRUE(tessaly::HelperCleanService::postCleanUpdate(tessaly::CleanServiceType::Similar));
}

// --- the Spotlight variant ---

class SimilarTerminalTest : public SimilarScanFixture {
  protected:
    // Runs one scan to its end. Waiting for the first done call and then settling leaves time for
    // a second one, so that callers can check for exactly one. A failed ASSERT here only leaves
    // this helper; the calling test goes on.
    void scanTerminal(scantest::ThreadedRecorder& r, std::vector<std::string> paths) {
        std::vector<URL> urls;
        for (const auto& p : paths) urls.push_back(URL::fileURLWithPath(p, true));
        SimilarScanService::scanProTerminalSimilar(urls, feature_, 3, r.onProgress(), r.onPercent(),
                                                   r.onSingleDone(), r.onFeatureDone(), dispatch_);
        ASSERT_TRUE(pumpUntil([&] { return r.doneCalls() > 0; }));
        settle();
    }
    // The library-name test overrides the OS version, so it is reset here, where it also happens
    // after a failed assertion.
    void TearDown() override {
        platform::resetOSVersion();
        SimilarScanFixture::TearDown();
    }
};

TEST_F(SimilarTerminalTest, MergesByBaseNameGroupsAndEndsWithItsTimerStopped) {
    photo(P + "/one/photo.jpg", 1);
    photo(P + "/two/photo.jpg", 1);  // same key: only the greater path is fingerprinted
    photo(P + "/copy.png", 1, platform::ImageFormat::PNG);
    photo(P + "/other.jpg", 7);
    mkdir(P + "/folder.png");  // a folder passes the filter and gives no node
    // Besides the pictures, the printed list holds a folder, an empty line and a path that does
    // not exist. None of them may show up in a group or leave a line in the log.
    mdfindPrints({}, {P + "/one/photo.jpg", P + "/two/photo.jpg", P + "/copy.png", P + "/other.jpg",
                      P + "/folder.png", "", P + "/gone.jpg"});
    scantest::ThreadedRecorder r(mainThread_);
    scanTerminal(r, {P});
    EXPECT_EQ(r.doneCalls(), 1);
    // The two photo.jpg files share one key and so give one entry: /one/photo.jpg is grouped with
    // the PNG copy, and /two/photo.jpg is not listed beside it. The picture made with 7 has no
    // partner and forms no group.
    ASSERT_EQ(groups(), (Groups{{P + "/copy.png", P + "/one/photo.jpg"}}));
    EXPECT_EQ(r.total(), groupSizes());
    EXPECT_TRUE(SuperScanService::scanStatusIs(kFeatureID, State::end));
    ASSERT_FALSE(r.percent().empty());
    EXPECT_FLOAT_EQ(r.percent().back(), 1.0f);
    EXPECT_TRUE(similarLog().empty());
}

// As in the folder scan, a link is not a picture and hard links are one: neither is offered as
// a copy of the picture, and a link sharing its base name does not stand in for it.
TEST_F(SimilarTerminalTest, LinksAreNoPicturesAndHardLinksOnePicture) {
    photo(P + "/a.jpg", 1);
    // This helper takes the link first and its target second, the reverse of the POSIX call. The
    // raw ::link below needs host() paths, as the system call knows nothing of the test root.
    symlink(P + "/link.jpg", P + "/a.jpg");
    ASSERT_EQ(::link(host(P + "/a.jpg").c_str(), host(P + "/hard.jpg").c_str()), 0);
    std::vector<std::string> images = {P + "/a.jpg", P + "/link.jpg", P + "/hard.jpg"};
    // The second pass builds on the files of the first. Alone, the picture, its symlink and its
    // hard link give no group; once a real copy exists, exactly one pair appears, with hard.jpg
    // still absent.
    for (bool copy : {false, true}) {
        SCOPED_TRACE(copy ? "with a copy" : "alone");
        if (copy) {
            photo(P + "/b.png", 1, platform::ImageFormat::PNG);
            symlink(P + "/sub/a.jpg", P + "/a.jpg");  // the same key, the greater path
            images.push_back(P + "/b.png");
            images.push_back(P + "/sub/a.jpg");
        }
        mdfindPrints({}, images);
        // The previous pass leaves an end entry for the feature, so the table is emptied to give
        // both passes the same start.
        SuperScanService::setScanStatus(std::map<Int, Int>{});
        scantest::ThreadedRecorder r(mainThread_);
        scanTerminal(r, {P});
        const Groups expected = copy ? Groups{{P + "/a.jpg", P + "/b.png"}} : Groups{};
        EXPECT_EQ(groups(), expected);
        EXPECT_EQ(r.total(), groupSizes());
    }
}

TEST_F(SimilarTerminalTest, LibraryNamesAreCutAtTheFirstUnderscoreFromCatalinaOn) {
    const std::string lib = P + "/L.photoslibrary/originals";
    photo(lib + "/ABC_1.jpeg", 1);
    photo(lib + "/ABC_2.jpeg", 1);
    photo(P + "/XY_1.jpg", 9);
    photo(P + "/XY_2.jpg", 9);
    mdfindPrints({}, {lib + "/ABC_1.jpeg", lib + "/ABC_2.jpeg", P + "/XY_1.jpg", P + "/XY_2.jpg"});
    // Both passes scan the same four files and differ only in the OS version. The XY pair lies
    // outside the library, so its names stay whole and it is grouped both times.
    for (int minor : {14, 15}) {
        SCOPED_TRACE(minor);
        platform::setOSVersion(10, minor);
        SuperScanService::setScanStatus(std::map<Int, Int>{});
        scantest::ThreadedRecorder r(mainThread_);
        scanTerminal(r, {P});
        // One key for the library pair from 10.15: its two files make one node, no pair.
        Groups expected = {{P + "/XY_1.jpg", P + "/XY_2.jpg"}};
        // On 10.14 the names ABC_1 and ABC_2 stay distinct and make a pair. On 10.15 both are cut
        // to ABC, which leaves a single entry with nothing to match.
        if (minor == 14) expected.insert({lib + "/ABC_1.jpeg", lib + "/ABC_2.jpeg"});
        EXPECT_EQ(groups(), expected);
    }
}

TEST_F(SimilarTerminalTest, EmptyRunsAndStopsEndOnce) {
    photo(P + "/a.jpg", 1);
    photo(P + "/b.jpg", 1);
    mdfindPrints({}, {P + "/a.jpg", P + "/b.jpg"});
    struct Case {
        const char* name;
        std::vector<std::string> paths;
        bool stop;
    };
    for (const Case& c : {Case{"no scan path", {}, false}, Case{"nothing found", {home()}, false},
                          Case{"stopped", {P}, true}}) {
        SCOPED_TRACE(c.name);
        SuperScanService::setScanStatus(std::map<Int, Int>{});
        scantest::ThreadedRecorder r(mainThread_);
        if (c.stop) {
            // Stopped before the grouping: it ends the run with nothing.
            auto done = r.onFeatureDone();
            // The progress and single-done callbacks are null here, so this case also covers a run
            // that has only the percent and done callbacks.
            SimilarScanService::scanProTerminalSimilar({URL::fileURLWithPath(P, true)}, feature_, 3,
                                                       nullptr, r.onPercent(), nullptr, done,
                                                       dispatch_);
            // The suspend entry is written after the scan call has returned and before the test
            // pumps, so it hits a run already under way. Such a run must still call done and
            // replace suspend with end.
            SuperScanService::setScanStatus(kFeatureID, State::suspend);
            ASSERT_TRUE(pumpUntil([&] { return r.doneCalls() > 0; }));
            settle();
        } else {
            scanTerminal(r, c.paths);
        }
        // Comparing the whole event list shows that done came once with size 0 and that no other
        // event was recorded.
        EXPECT_EQ(r.events(), std::vector<std::string>{"done 0"});
        EXPECT_TRUE(SuperScanService::scanStatusIs(kFeatureID, State::end));
        ASSERT_FALSE(r.percent().empty());
        EXPECT_FLOAT_EQ(r.percent().back(), 1.0f);
    }
}

// --- the document collection ---

class SimilarTextTest : public SimilarScanFixture {
  protected:
    // The observer is static and its lambda refers to locals of collect(). Clearing it keeps a
    // later scan from calling into a frame that is gone.
    void TearDown() override {
        tessaly::SimilarTextService::setCollectedObserver(nullptr);
        SimilarScanFixture::TearDown();
    }
    // path extension -> collected paths, sorted
    std::map<std::string, std::vector<std::string>> collect(const std::vector<std::string>& paths) {
        // The observer may run on another thread while the wait below polls, so the table and the
        // flag share this lock.
        std::mutex m;
        std::map<std::string, std::vector<std::string>> out;
        bool seen = false;
        tessaly::SimilarTextService::setCollectedObserver(
            [&](const tessaly::SimilarTextService::ExtensionTable& table) {
                std::lock_guard<std::mutex> lock(m);
                for (const auto& [ext, urls] : table)
                    for (const auto& u : urls) out[ext].push_back(u.path());
                // Set last and under the same lock, so a reader that sees the flag also sees the
                // complete table.
                seen = true;
            });
        std::vector<URL> urls;
        for (const auto& p : paths) urls.push_back(URL::fileURLWithPath(p));
        scantest::ThreadedRecorder r(mainThread_);
        tessaly::SimilarTextService::scanSimilar(urls, feature_, 0, r.onProgress(), r.onPercent(),
                                                 r.onSingleDone(), r.onFeatureDone(), dispatch_);
        EXPECT_TRUE(pumpUntil([&] {
            std::lock_guard<std::mutex> lock(m);
            return seen;
        }));
        settle();
        // The collection hands its result to the observer only: no done call, percent or event
        // follows, and no status entry is left for the feature.
        EXPECT_EQ(r.doneCalls(), 0);
        EXPECT_TRUE(r.percent().empty());
        EXPECT_TRUE(r.events().empty());
        EXPECT_FALSE(SuperScanService::scanStatus(kFeatureID));
        // The order within an extension is not part of what is checked, so the lists are sorted
        // for a stable comparison. Duplicates are kept.
        for (auto& [ext, list] : out) std::sort(list.begin(), list.end());
        return out;
    }
};

TEST_F(SimilarTextTest, CollectsDocumentsByExtension) {
    const std::string D = "/Users/scan/Documents";
    writeFile(D + "/a.docx", "x");
    writeFile(D + "/b.txt", "x");
    writeFile(D + "/.c.pdf", "x");
    writeFile(D + "/sub/d.rtf", "x");
    // The upper-case extension does not match: the expected table has neither this file nor a
    // "PDF" key.
    writeFile(D + "/E.PDF", "x");
    writeFile(D + "/notes.rtfd/TXT.rtf", "x");  // a package: collected whole
    writeFile(D + "/m.docm", "x");
    writeFile("/Users/scan/top.pdf", "x");  // a home folder stands for its items
    writeFile("/Users/scan/.hidden.txt", "x");
    // d.rtf is listed twice, once as a path given directly and once through the home folder, as
    // overlapping paths are not merged. The dot files are absent, and TXT.rtf inside the package
    // gets no entry of its own.
    EXPECT_EQ(collect({D + "/sub/d.rtf", "/Users/scan"}),
              (std::map<std::string, std::vector<std::string>>{
                  {"docx", {D + "/a.docx"}},
                  {"docm", {D + "/m.docm"}},
                  {"txt", {D + "/b.txt"}},
                  {"rtf", {D + "/sub/d.rtf", D + "/sub/d.rtf"}},
                  {"rtfd", {D + "/notes.rtfd"}},
                  {"pdf", {"/Users/scan/top.pdf"}}}));
}

TEST_F(SimilarTextTest, ARunningScanOfTheFeatureOnlyLogs) {
    // A start entry makes the feature look busy before the call. The scan must then back off and
    // leave that entry as it is, since it belongs to the other run.
    SuperScanService::setScanStatus(kFeatureID, State::start);
    scantest::ThreadedRecorder r(mainThread_);
    tessaly::SimilarTextService::scanSimilar({URL::fileURLWithPath(P)}, feature_, 0, nullptr,
                                             nullptr, nullptr, r.onFeatureDone(), dispatch_);
    // There is no callback to wait for when nothing should happen, so the test gives stray work
    // time to arrive before it checks.
    settle();
    EXPECT_EQ(r.doneCalls(), 0);
    std::vector<std::string> lines;
    for (auto& l : logLines())
        if (l.rfind("SimilarText", 0) == 0) lines.push_back(l);
    // Exactly one matching line is expected; the prefix filter keeps log lines of other components
    // out of the comparison.
    EXPECT_EQ(lines, std::vector<std::string>{"SimilarTextScanService Scanning"});
    EXPECT_TRUE(SuperScanService::scanStatusIs(kFeatureID, State::start));
}

}  // namespace
}  // namespace similartest
