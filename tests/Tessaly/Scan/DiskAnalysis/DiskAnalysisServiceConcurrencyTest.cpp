// The disk-usage scan over fixture trees.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>

#include "Platform/Foundation/SafeRemove.h"
#include "Tessaly/Scan/DiskAnalysis/DiskAnalysisService.h"
#include "tests/Tessaly/Clean/CleanFixture.h"
#include "tests/Tessaly/Scan/DiskAnalysis/ThreadedRecorder.h"
#include "tests/Tessaly/Scan/MasterScan/ScanFixture.h"
#include "tests/support/FaultFileManager.h"
#include "tests/support/PrivateMounts.h"
#include "tests/support/RunProgram.h"

using namespace scantest;
using tessaly::DiskAnalysisService;
using State = SuperScanService::ScanState;

namespace {

// The finder ID also keys the scan state, so a test can preset or check the state by this number
// without going through the feature.
constexpr Int kFeature = 6;

// Scans a folder below home() and takes the resulting tree apart. scan() runs one scan to its
// completion and returns the root entry, and child() and forEach() then look into it. Paths are
// written as the scanner sees them; host() gives the form that direct system calls and
// std::filesystem need.
class DiskUsageTest : public ScanFixture {
  protected:
    std::string tree() const { return home() + "/T"; }

    // Scans a folder and waits for the completion.
    std::shared_ptr<FileInformation> scan(const std::shared_ptr<FeatureInformation>& f,
                                          const std::string& path, ThreadedRecorder& r,
                                          tessaly::PercentCallback percent = nullptr) {
        // The scan appends to the feature's list, so the count from before tells whether this run
        // added exactly one category.
        const size_t before = f->categoryInfo.size();
        DiskAnalysisService::scanDiskAnalysisService(
            f, URL::fileURLWithPath(path), r.onProgress(), percent ? percent : r.onPercent(),
            [](Int, Int64) { ADD_FAILURE() << "singleDone is never called"; }, r.onFeatureDone(),
            dispatch_);
        EXPECT_TRUE(pumpUntil([&] { return r.doneCalls() > 0; }));
        // Callbacks may still be queued behind the completion; draining lets a surplus one reach
        // the recorder before the test compares events.
        drain();
        // Null means that no category, or more than one, was added, which is why callers assert
        // the result before using it.
        if (f->categoryInfo.size() != before + 1) return nullptr;
        return f->categoryInfo.back()->childrens.at(0);
    }

    // Looks at direct children only, so deeper entries are reached by nesting calls. A missing
    // title is reported here with its parent's name.
    static std::shared_ptr<FileInformation> child(const std::shared_ptr<FileInformation>& parent,
                                                  const std::string& title) {
        for (const auto& c : parent->childrens)
            if (c->title == title) return c;
        ADD_FAILURE() << "no entry " << title << " below " << parent->title;
        return nullptr;
    }

    static void forEach(const std::shared_ptr<FileInformation>& entry,
                        const std::function<void(const FileInformation&)>& visit) {
        // The entry itself comes before its children, so counts made with forEach include the
        // entry it starts from.
        visit(*entry);
        for (const auto& c : entry->childrens) forEach(c, visit);
    }
};

}  // namespace

TEST_F(DiskUsageTest, FileAndEmptyFolderMakeANumberedTreeInACategory) {
    writeFile(tree() + "/f", std::string(10, 'f'));
    mkdir(tree() + "/e");
    auto f = feature(kFeature);
    ThreadedRecorder r(mainThread_);
    auto root = scan(f, tree(), r);
    ASSERT_TRUE(root);

    // The number in an event is the byte total handed to the completion, and the word before it is
    // the recorder's label, which the stop tests change to tell completions apart.
    EXPECT_EQ(r.events(), std::vector<std::string>{"done 10"});
    EXPECT_EQ(r.feature(), f);
    // The fractions are one third, two thirds and one as the nearest floats, so they can be
    // compared exactly.
    EXPECT_EQ(r.percent(), (std::vector<float>{0.33333334f, 0.6666667f, 1.0f}));
    EXPECT_TRUE(SuperScanService::scanStatusIs(kFeature, State::end));

    ASSERT_EQ(f->categoryInfo.size(), 1u);
    const auto& all = f->categoryInfo[0];
    EXPECT_EQ(all->title, "All");
    EXPECT_EQ(all->kind, tessaly::rawValue(tessaly::CategoryInfomationKind::AnalysisDisk));
    EXPECT_EQ(all->size, 10);
    EXPECT_EQ(all->state, 0);
    EXPECT_EQ(all->finderID(), 0);
    EXPECT_TRUE(all->urls.empty());
    EXPECT_FALSE(all->needRemoveCategory);
    EXPECT_EQ(all->childrens.size(), 1u);

    EXPECT_EQ(root->title, "T");
    EXPECT_EQ(root->size, 10);
    EXPECT_EQ(root->finderID(), 0);
    EXPECT_EQ(root->parentFinderID, -1);
    EXPECT_TRUE(root->canDelete);
    // The category lists the root in childrens, but the root has no link back to it.
    EXPECT_EQ(root->parentCategoryInfo(), nullptr);
    ASSERT_EQ(root->childrens.size(), 2u);
    // The order of the listing is not assumed: numbers are checked against positions, 1 for the
    // first child and 2 for the second, and the entries are looked up by title afterwards.
    for (size_t i = 0; i < 2; ++i) {
        const auto& c = root->childrens[i];
        EXPECT_EQ(c->finderID(), static_cast<Int>(i + 1));  // in childrens order
        EXPECT_EQ(c->parentFinderID, 0);
        EXPECT_EQ(c->levelInt, 1);
        EXPECT_EQ(c->parentFileInfo(), root);
    }
    auto e = child(root, "e");
    EXPECT_EQ(e->size, 0);
    EXPECT_TRUE(e->childrens.empty());
    EXPECT_EQ(child(root, "f")->size, 10);

    // Each completed scan appends its own category.
    ThreadedRecorder again(mainThread_);
    ASSERT_TRUE(scan(f, tree(), again));
    EXPECT_EQ(f->categoryInfo.size(), 2u);
}

// The root has number 0. The walk then gives a 1, b 2, c.txt 3 and d.txt 4, so a whole subtree is
// numbered before the next sibling. Sizes add up from below: b has 5, a has 5 + 2 = 7.
TEST_F(DiskUsageTest, NumberingIsDepthFirstAndFoldersSumTheirEntries) {
    writeFile(tree() + "/a/b/c.txt", std::string(5, 'c'));
    writeFile(tree() + "/a/d.txt", std::string(2, 'd'));
    auto f = feature(kFeature);
    ThreadedRecorder r(mainThread_);
    auto root = scan(f, tree(), r);
    ASSERT_TRUE(root);
    auto a = child(root, "a");
    auto b = child(a, "b");
    auto c = child(b, "c.txt");
    auto d = child(a, "d.txt");
    const struct {
        std::shared_ptr<FileInformation> entry;
        Int finderID, parentFinderID, level;
        Int64 size;
        std::shared_ptr<FileInformation> parent;
    } expected[] = {
        {a, 1, 0, 1, 7, root},
        {b, 2, 1, 2, 5, a},
        {c, 3, 2, 3, 5, b},
        {d, 4, 1, 2, 2, a},
    };
    // The digest joins number, parent number, size and URL. For c.txt it starts with 3:0:5:
    // although its parentFinderID ends up as 2.
    for (const auto& x : expected) {
        SCOPED_TRACE(x.entry->title);
        EXPECT_EQ(x.entry->finderID(), x.finderID);
        EXPECT_EQ(x.entry->parentFinderID, x.parentFinderID);
        EXPECT_EQ(x.entry->levelInt, x.level);
        EXPECT_EQ(x.entry->size, x.size);
        EXPECT_EQ(x.entry->parentFileInfo(), x.parent);
        EXPECT_EQ(x.entry->fileKind, tessaly::rawValue(tessaly::FilesKind::File));
        EXPECT_EQ(x.entry->state, 0);
        EXPECT_TRUE(x.entry->removeCategory);
        // The digest was taken when the number was set, before the parent's number.
        EXPECT_EQ(x.entry->hashValueString(), std::to_string(x.finderID) +
                                                  ":0:" + std::to_string(x.size) + ":" +
                                                  std::string(x.entry->url.absoluteString()));
    }
    EXPECT_EQ(root->size, 7);
    // Each folder below the scanned one is reported once as its walk begins, with the bytes
    // of the files listed in the folders passed since the report before (a's d.txt).
    auto progress = r.progress();
    // d.txt's 2 bytes appear with a/b, the next folder entered. The 5 bytes of c.txt are in no
    // report, because no folder follows b.
    EXPECT_EQ(progress, (std::vector<std::pair<std::string, Int64>>{{tree() + "/a", 0},
                                                                    {tree() + "/a/b", 2}}));
}

TEST_F(DiskUsageTest, HiddenEmptyBundlesAndLinksAsTheyAre) {
    writeFile(tree() + "/.hidden", std::string(3, 'h'));
    writeFile(tree() + "/zero", "");
    writeFile(tree() + "/Tool.app/Contents/MacOS/bin", std::string(7, 'b'));
    // Large enough that following the link below would show at once in the root's size.
    writeFile(home() + "/Big/huge", std::int64_t{1000000});
    // The helper takes the link first and its target second, the reverse of the system call.
    symlink(tree() + "/link", home() + "/Big");
    // Names that need encoding, and a folder whose name is not UTF-8: it is listed and
    // measured like any other, under a readable title.
    writeFile(tree() + "/Odd names/50% off #1 é", "");
    writeFile(tree() + "/bad\xff/inner", std::string(5, 'i'));
    auto f = feature(kFeature);
    ThreadedRecorder r(mainThread_);
    auto root = scan(f, tree(), r);
    ASSERT_TRUE(root);
    // A link counts with its own size, which depends on the length of the target path and so on
    // where the test root lies. It is read here instead of being written as a number.
    auto linkAttributes =
        platform::FileManager::defaultManager()->attributesOfItem(tree() + "/link");
    ASSERT_TRUE(linkAttributes);
    const Int64 linkSize = linkAttributes->size;

    EXPECT_EQ(child(root, ".hidden")->size, 3);
    auto zero = child(root, "zero");
    EXPECT_EQ(zero->size, 0);
    auto link = child(root, "link");
    EXPECT_EQ(link->size, linkSize);
    EXPECT_TRUE(link->childrens.empty());
    auto bundle = child(root, "Tool.app");
    EXPECT_EQ(bundle->size, 7);
    EXPECT_EQ(child(child(child(bundle, "Contents"), "MacOS"), "bin")->size, 7);
    // .hidden gives 3, bin 7, the link its own size and inner 5; the two empty files add nothing.
    EXPECT_EQ(root->size, 3 + 7 + linkSize + 5);
    EXPECT_EQ(r.total(), root->size);
    EXPECT_EQ(child(child(root, "Odd names"), "50% off #1 é")->size, 0);
    // The title shows the invalid byte as U+FFFD, while the URL must keep the raw byte, or the
    // path would no longer name the folder on disk.
    auto bad = child(root, "bad\xEF\xBF\xBD");
    EXPECT_EQ(bad->url.path(), tree() + "/bad\xff");
    EXPECT_EQ(bad->size, 5);
    EXPECT_EQ(child(bad, "inner")->size, 5);
    int entries = 0;
    forEach(root, [&](const FileInformation& e) {
        ++entries;
        EXPECT_EQ(e.fileKind, tessaly::rawValue(tessaly::FilesKind::File)) << e.title;
        EXPECT_EQ(e.title, e.url.displayName()) << e.url.absoluteString();
    });
    // The root, then its six direct entries, then five deeper ones: Contents, MacOS, bin, the file
    // in Odd names and inner.
    EXPECT_EQ(entries, 1 + 6 + 5);
}

TEST_F(DiskUsageTest, UnlistableFoldersAreEmptyAndTheFileManagerDecidesDeletable) {
    writeFile(tree() + "/open/x", std::string(4, 'x'));
    writeFile(tree() + "/locked/y", std::string(9, 'y'));
    writeFile(tree() + "/kept", std::string(2, 'k'));
    auto fm = std::make_shared<testsupport::FaultFileManager>();
    // Only the listing of this folder fails. Its entry stays in the tree and stays deletable, but
    // the 9 bytes of y are not seen.
    fm->failEnumerator(tree() + "/locked");
    fm->setNotDeletable(tree() + "/kept");
    fm->setNotDeletable(tree() + "/open/x");
    tessaly::setFileManager(fm);
    auto f = feature(kFeature);
    ThreadedRecorder r(mainThread_);
    auto root = scan(f, tree(), r);
    ASSERT_TRUE(root);
    auto locked = child(root, "locked");
    EXPECT_EQ(locked->size, 0);
    EXPECT_TRUE(locked->childrens.empty());
    EXPECT_TRUE(locked->canDelete);
    EXPECT_FALSE(child(root, "kept")->canDelete);
    EXPECT_FALSE(child(child(root, "open"), "x")->canDelete);
    // x gives 4 and kept gives 2; being undeletable does not take an entry out of the total.
    EXPECT_EQ(root->size, 6);
}

// canDelete follows the file manager's rule in a sticky folder, where it depends on the owner.
TEST_F(DiskUsageTest, DeletableFollowsTheStickyFolderRule) {
    // Giving files to another user needs root.
    TEMPROOT_REQUIRE_ROOT();
    writeFile(tree() + "/shared/mine", "m");
    writeFile(tree() + "/shared/theirs", "t");
    writeFile(tree() + "/shared/sub/inner", "i");
    writeFile(tree() + "/plain/theirs", "t");
    // In a folder with the sticky bit an item may be removed only by its owner, the folder's owner
    // or root, so write permission on the folder does not settle the answer.
    chmod(tree() + "/shared", 01777);
    chown(tree() + "/shared", testsupport::kNobodyUID);
    chown(tree() + "/shared/theirs", testsupport::kNobodyUID);
    chown(tree() + "/shared/sub", testsupport::kNobodyUID);
    chown(tree() + "/plain/theirs", testsupport::kNobodyUID);
    auto f = feature(kFeature);
    ThreadedRecorder r(mainThread_);
    auto root = scan(f, tree(), r);
    ASSERT_TRUE(root);
    auto fm = platform::FileManager::defaultManager();
    int checked = 0;
    // Starts at the root's children, so the scanned folder itself is not part of the comparison.
    for (const auto& top : root->childrens) {
        forEach(top, [&](const FileInformation& e) {
            ++checked;
            EXPECT_EQ(e.canDelete, fm->isDeletableFile(e.url.path())) << e.url.path();
        });
    }
    // shared with mine, theirs, sub and inner makes five, plain with its file two more. The count
    // guards against a loop that compared nothing.
    EXPECT_EQ(checked, 7);
    EXPECT_FALSE(child(child(root, "shared"), "theirs")->canDelete);
    EXPECT_TRUE(child(child(root, "shared"), "mine")->canDelete);
}

TEST_F(DiskUsageTest, TotalAgreesWithDu) {
    // The sizes differ between files and run from 0 bytes for d0/s0/f0 to 4 * 97 + 3 * 13 + 5 * 7
    // = 462 for the last one, so a skipped or doubled file is likely to change the sum.
    for (int d = 0; d < 5; ++d)
        for (int s = 0; s < 4; ++s)
            for (int i = 0; i < 6; ++i)
                writeFile(tree() + "/d" + std::to_string(d) + "/s" + std::to_string(s) + "/f" +
                              std::to_string(i),
                          std::string(static_cast<size_t>(d * 97 + s * 13 + i * 7), 'x'));
    writeFile(tree() + "/.dot", std::string(33, 'h'));
    writeFile(tree() + "/top file", std::string(1234, 't'));
    writeFile(tree() + "/sparse", std::int64_t{5000000});
    writeFile(tree() + "/d0/empty", "");
    mkdir(tree() + "/d1/nothing");
    symlink(tree() + "/d2/link", tree() + "/d3");
    auto f = feature(kFeature);
    ThreadedRecorder r(mainThread_);
    auto root = scan(f, tree(), r);
    ASSERT_TRUE(root);

    // du counts folders' own sizes as well; the tree does not.
    const std::string hostTree = host(tree());
    // Apparent size makes du add up file lengths, as the tree does, and not allocated blocks,
    // which would differ for small and sparse files.
    const auto ran = testsupport::runProgram({"/usr/bin/du", "-sb", "--apparent-size", hostTree});
    ASSERT_EQ(ran.status, 0) << ran.err;
    const std::string& du = ran.out;
    ASSERT_FALSE(du.empty());
    // du prints the total, a tab and then the path.
    long long duTotal = std::stoll(du.substr(0, du.find('\t')));
    long long folders = 0;
    namespace fs = std::filesystem;
    // lstat describes a link itself, so the link to d3 is not taken for a folder and d3 is not
    // subtracted twice.
    auto addFolder = [&](const fs::path& p) {
        struct stat st;
        ASSERT_EQ(::lstat(p.c_str(), &st), 0);
        if (S_ISDIR(st.st_mode)) folders += st.st_size;
    };
    // The iterator below does not yield the folder it starts from, so that one is added by hand.
    // It does not descend through links either.
    addFolder(hostTree);
    for (const auto& item : fs::recursive_directory_iterator(hostTree)) addFolder(item.path());
    EXPECT_EQ(root->size, duTotal - folders);
    EXPECT_EQ(r.total(), duTotal - folders);
}

// Depth is not bounded by how long a path may be: a chain far below PATH_MAX is measured
// whole, every folder of it an entry holding the file at the bottom.
TEST_F(DiskUsageTest, AChainDeeperThanAPathMayBeIsMeasuredWhole) {
    constexpr int kDepth = 3000;  // 6 000 bytes of path below the tree, past PATH_MAX
    // The returned path is that of the lowest folder; the file f with the 5 bytes lies in it.
    const std::string deepest = deepChain(tree() + "/chain", kDepth, "12345");
    writeFile(tree() + "/top", "123");
    auto f = feature(kFeature);
    ThreadedRecorder r(mainThread_);
    auto root = scan(f, tree(), r);
    ASSERT_TRUE(root);
    EXPECT_EQ(r.events(), std::vector<std::string>{"done 8"});
    // 5 bytes at the bottom of the chain and 3 in top.
    EXPECT_EQ(root->size, 8);
    size_t entries = 0, folders = 0;
    std::string bottom;
    forEach(child(root, "chain"), [&](const FileInformation& entry) {
        entries += 1;
        // Each folder of the chain holds something, so the only entry without children is the file
        // at the bottom.
        if (entry.childrens.empty()) bottom = entry.url.path();
        if (entry.title == "d") {
            folders += 1;
            EXPECT_EQ(entry.size, 5);
            EXPECT_TRUE(entry.canDelete);
        }
    });
    EXPECT_EQ(folders, static_cast<size_t>(kDepth));
    EXPECT_EQ(entries, static_cast<size_t>(kDepth) + 2);  // the chain's top and its file
    EXPECT_EQ(bottom, deepest + "/f");
    // One report for each folder below the scanned one: the chain's top and the 3000 folders under
    // it.
    EXPECT_EQ(r.progress().size(), static_cast<size_t>(kDepth) + 1);
}

// A folder that is empty, missing or a file still completes, with an empty root.
TEST_F(DiskUsageTest, NothingToListStillCompletes) {
    mkdir(tree() + "/empty");
    writeFile(tree() + "/file", std::string(8, 'f'));
    for (std::string path : {tree() + "/empty", tree() + "/missing", tree() + "/file"}) {
        SCOPED_TRACE(path);
        // An empty map clears the state of every feature, so each path starts as if nothing had
        // been scanned.
        SuperScanService::setScanStatus(std::map<Int, Int>{});
        auto f = feature(kFeature);
        ThreadedRecorder r(mainThread_);
        auto root = scan(f, path, r);
        ASSERT_TRUE(root);
        EXPECT_TRUE(root->childrens.empty());
        // This holds for the plain file too: its 8 bytes are not counted, since only entries found
        // by listing the path add to the size.
        EXPECT_EQ(root->size, 0);
        EXPECT_EQ(r.events(), std::vector<std::string>{"done 0"});
        EXPECT_EQ(r.percent(), (std::vector<float>{0.33333334f, 0.6666667f, 1.0f}));
        EXPECT_EQ(f->categoryInfo.at(0)->size, 0);
    }
}

TEST_F(DiskUsageTest, ScanOfARunningFeatureOnlyLogs) {
    writeFile(tree() + "/f", "1");
    auto f = feature(kFeature);
    // The state is set by hand with no scan behind it, so whatever the recorder received could
    // only come from the refused call.
    SuperScanService::setScanStatus(kFeature, State::start);
    ThreadedRecorder r(mainThread_);
    DiskAnalysisService::scanDiskAnalysisService(f, URL::fileURLWithPath(tree()), r.onProgress(),
                                                 r.onPercent(), nullptr, r.onFeatureDone(),
                                                 dispatch_);
    // No completion is expected, so there is nothing to pump for as scan() does.
    drain();
    EXPECT_TRUE(r.events().empty());
    EXPECT_TRUE(r.percent().empty());
    EXPECT_TRUE(f->categoryInfo.empty());
    EXPECT_EQ(logLines(), std::vector<std::string>{"scanDiskAnalysisService Scanning"});
}

// Stopped in the middle of the walk: the feature's own stop completes at once with 0 and the
// scan's finish stays silent; the shared stop of all scanners ends it with no completion.
TEST_F(DiskUsageTest, StopDuringTheWalk) {
    // Four d folders with ten s folders each make 44 folders, which is the number of reports a
    // full walk would give. The 40 files of 5 bytes make the 200 of the scan that follows.
    for (int d = 0; d < 4; ++d)
        for (int i = 0; i < 10; ++i)
            writeFile(tree() + "/d" + std::to_string(d) + "/s" + std::to_string(i) + "/f", "12345");
    for (bool ownStop : {true, false}) {
        SCOPED_TRACE(ownStop);
        SuperScanService::setScanStatus(std::map<Int, Int>{});
        auto f = feature(kFeature);
        ThreadedRecorder r(mainThread_);
        auto hook = std::make_shared<HookFileManager>();
        std::atomic<bool> stopped{false};
        hook->onDeletableTest = [&](const std::string& path) {
            // The walk asks about many paths. The exchange lets just the first one inside an s3
            // folder trigger the stop, so each round stops once.
            if (path.find("/s3/") == std::string::npos || stopped.exchange(true)) return;
            if (ownStop)
                DiskAnalysisService::stopDsikAnalysis(f, r.onFeatureDone("stop"));
            else
                SuperScanService::stopScan(f);
        };
        tessaly::setFileManager(hook);
        DiskAnalysisService::scanDiskAnalysisService(f, URL::fileURLWithPath(tree()),
                                                     r.onProgress(), r.onPercent(), nullptr,
                                                     r.onFeatureDone(), dispatch_);
        // The hook refers to locals of this round, so the walk has to be over before the file
        // manager is replaced and they go out of scope.
        drain();
        tessaly::setFileManager(nullptr);
        EXPECT_TRUE(stopped.load());
        EXPECT_EQ(r.events(),
                  ownStop ? std::vector<std::string>{"stop 0"} : std::vector<std::string>{});
        EXPECT_TRUE(f->categoryInfo.empty());
        // The first fraction was reported before the stop; the other two belong to a finish that
        // never came.
        EXPECT_EQ(r.percent(), std::vector<float>{0.33333334f});
        EXPECT_TRUE(SuperScanService::scanStatusIs(kFeature, State::suspend));
        // The walk gave up: not every folder was entered.
        EXPECT_LT(r.progress().size(), 44u);

        // The feature may be scanned again at once.
        ThreadedRecorder next(mainThread_);
        auto root = scan(f, tree(), next);
        ASSERT_TRUE(root);
        EXPECT_EQ(next.events(), std::vector<std::string>{"done 200"});
    }
    // Two rounds but one line: the feature's own stop writes it, the shared stop does not.
    auto lines = logLines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         std::string("DiskAnalysisService stopDiskAnalysis Supend")),
              1);
}

// A stop that arrives while the finish is reporting adds no second completion; every stop
// after the finish, or with no scan behind it, completes at once.
TEST_F(DiskUsageTest, StopRacingTheFinishCompletesOnce) {
    writeFile(tree() + "/a/x", std::string(3, 'x'));
    auto f = feature(kFeature);
    ThreadedRecorder r(mainThread_);
    // This callback takes the place of the recorder's and calls stop from inside the finish, which
    // fixes the moment of the race without any timing.
    auto root = scan(f, tree(), r, [&](float fraction) {
        if (fraction == DiskAnalysisService::walkedFraction)
            DiskAnalysisService::stopDsikAnalysis(f, r.onFeatureDone("stop"));
    });
    ASSERT_TRUE(root);
    // The label stop is missing: the finish had already claimed the completion, so the stop stayed
    // silent.
    EXPECT_EQ(r.events(), std::vector<std::string>{"done 3"});
    DiskAnalysisService::stopDsikAnalysis(f, r.onFeatureDone("stop"));
    DiskAnalysisService::stopDsikAnalysis(f, r.onFeatureDone("again"));
    // No drain is needed before this check, because a stop with no scan running calls its
    // completion before it returns.
    EXPECT_EQ(r.events(), (std::vector<std::string>{"done 3", "stop 0", "again 0"}));
    EXPECT_EQ(f->categoryInfo.size(), 1u);

    // A different finder ID, so the state left by the scan above does not apply.
    auto idle = feature(kFeature + 1);
    ThreadedRecorder s(mainThread_);
    DiskAnalysisService::stopDsikAnalysis(idle, s.onFeatureDone("stop"));
    EXPECT_EQ(s.events(), std::vector<std::string>{"stop 0"});
}

// Between the scan and the clean another user swaps a shared folder for a link to the victim's
// documents, and a ticked file changes: neither the victim's file nor the changed one goes.
TEST_F(DiskUsageTest, CleanRemovesOnlyWhatIsStillTheScannedItem) {
    writeFile(tree() + "/shared/report.txt", "copy");
    writeFile(tree() + "/changed.log", "old");
    writeFile(tree() + "/same.log", "same");
    writeFile(home() + "/Documents/report.txt", "the victim's original");
    auto f = feature(kFeature);
    ThreadedRecorder r(mainThread_);
    auto top = scan(f, tree(), r);
    ASSERT_TRUE(top);
    // The states are set as ticking in the window would leave them: 1 for a ticked entry, -1 for a
    // folder of which only a part is ticked.
    top->state = -1;
    child(child(top, "shared"), "report.txt")->state = 1;
    child(top, "shared")->state = -1;
    child(top, "changed.log")->state = 1;
    child(top, "same.log")->state = 1;

    // report.txt keeps its path, but the path now leads through the link into Documents, so a
    // removal going by path alone would take the original.
    root().remove(tree() + "/shared");
    symlink(tree() + "/shared", home() + "/Documents");
    writeFile(tree() + "/changed.log", "grown since");

    auto receiver = std::make_shared<cleantest::Receiver>();
    tessaly::CleanService::cleanDiskAnalysis(f->categoryInfo.back(),
                                             tessaly::CleanServiceType::AnalysisDisk, receiver, f);
    ASSERT_TRUE(receiver->waitFinish());
    EXPECT_EQ(read(home() + "/Documents/report.txt"), "the victim's original");
    EXPECT_EQ(read(tree() + "/changed.log"), "grown since");
    EXPECT_FALSE(exists(tree() + "/same.log"));
    // report.txt and changed.log are reported as failed; same.log was untouched since the scan and
    // is removed.
    EXPECT_EQ(receiver->finish().errorFiles.size(), 2u);
}

// A checked folder that holds something saved into it after the scan (a FIFO, which its removal
// would not even try) stays: it is a failed entry with the reason and the run fails, its listed
// file still goes.
TEST_F(DiskUsageTest, ACheckedFolderLeftBehindFailsTheRun) {
    writeFile(tree() + "/D/f", "ff");
    writeFile(tree() + "/keep", "k");
    auto f = feature(kFeature);
    ThreadedRecorder r(mainThread_);
    auto top = scan(f, tree(), r);
    ASSERT_TRUE(top);
    top->state = -1;
    auto d = child(top, "D");
    d->state = 1;
    child(d, "f")->state = 1;
    // Created after the scan, so the tree has no entry for it and nothing could have ticked it.
    ASSERT_EQ(::mkfifo(host(tree() + "/D/pipe").c_str(), 0600), 0);
    // The hook answers a removal step with an error number, and 0 lets the step go ahead. Only the
    // pipe gets EIO.
    platform::setSafeRemoveStepHook(
        [&](const std::string& path) { return path == tree() + "/D/pipe" ? EIO : 0; });

    auto receiver = std::make_shared<cleantest::Receiver>();
    tessaly::CleanService::cleanDiskAnalysis(f->categoryInfo.back(),
                                             tessaly::CleanServiceType::AnalysisDisk, receiver, f);
    ASSERT_TRUE(receiver->waitFinish());
    // The hook is global and captures this test, so it must not outlive the test body.
    platform::setSafeRemoveStepHook(nullptr);
    auto fin = receiver->finish();
    EXPECT_TRUE(exists(tree() + "/D/pipe"));
    EXPECT_FALSE(exists(tree() + "/D/f"));
    EXPECT_TRUE(exists(tree() + "/keep"));
    EXPECT_EQ(fin.status, tessaly::rawValue(tessaly::DeleteStatus::DeleteError));
    ASSERT_EQ(fin.errorFiles.size(), 1u);
    // The failed entry is the scanned record itself, the same pointer as in the tree, and not a
    // copy.
    EXPECT_EQ(fin.errorFiles[0], d);
    EXPECT_EQ(fin.desc, "\u201cD\u201d holds items added since the scan\n");
    // The 2 bytes of f count as cleaned although the run as a whole ends in an error.
    EXPECT_EQ(fin.size, 2);
}

// A mount point below the measured folder (a bind mount of the same file system included) is
// shown with 0 bytes and nothing below it, and the log says why; the walk goes on around it.
TEST_F(DiskUsageTest, AMountIsShownEmptyAndNoted) {
    // The expected 30 bytes are a with 10 and b with 20. Both mounts show the folder with the
    // 1000-byte file, one nested and one directly below the root, and neither may add to the sum.
    WITH_PRIVATE_MOUNTS({
        writeFile(home() + "/Elsewhere/big", std::string(1000, 'e'));
        writeFile(tree() + "/a", std::string(10, 'a'));
        writeFile(tree() + "/sub/b", std::string(20, 'b'));
        mkdir(tree() + "/sub/mnt");
        mkdir(tree() + "/top");
        ASSERT_TRUE(testsupport::bindMount(root(), home() + "/Elsewhere", tree() + "/sub/mnt"));
        ASSERT_TRUE(testsupport::bindMount(root(), home() + "/Elsewhere", tree() + "/top"));
        auto f = feature(kFeature);
        ThreadedRecorder r(mainThread_);
        auto scanned = scan(f, tree(), r);
        ASSERT_TRUE(scanned);
        EXPECT_EQ(scanned->size, 30);
        for (const auto& mounted : {child(child(scanned, "sub"), "mnt"), child(scanned, "top")}) {
            ASSERT_TRUE(mounted);
            EXPECT_EQ(mounted->size, 0);
            EXPECT_TRUE(mounted->childrens.empty());
        }
        const auto lines = logLines();
        for (const char* name : {"/sub/mnt", "/top"})
            EXPECT_NE(std::find(lines.begin(), lines.end(),
                                "“" + tree() + name + "” is on another file system: counted as 0 bytes"),
                      lines.end())
                << name;
    });
}

// A folder swapped for a link after the listing above it saw it is left out, not listed
// through the link.
TEST_F(DiskUsageTest, AFolderSwappedForALinkIsLeftOut) {
    writeFile(home() + "/Secret/s", std::string(1000, 's'));
    writeFile(tree() + "/top/t", std::string(5, 't'));
    writeFile(tree() + "/dir/sub/x", std::string(7, 'x'));
    auto hook = std::make_shared<HookFileManager>();
    // The walk asks whether an entry can be deleted after its parent was listed and before the
    // entry itself is entered, which is exactly the gap this test needs.
    hook->onDeletableTest = [&](const std::string& path) {
        // One folder directly below the root and one nested, so both depths are covered. The
        // symlink check keeps a repeated question from renaming the link as well.
        for (const std::string& swapped : {tree() + "/top", tree() + "/dir/sub"})
            if (path == swapped && !std::filesystem::is_symlink(host(swapped))) {
                // The real folder moves to a name that the finished listing does not contain, so
                // its files are out of the walk's reach.
                std::filesystem::rename(host(swapped), host(swapped + ".old"));
                std::filesystem::create_directory_symlink(host(home() + "/Secret"), host(swapped));
            }
    };
    tessaly::setFileManager(hook);
    auto f = feature(kFeature);
    ThreadedRecorder r(mainThread_);
    auto scanned = scan(f, tree(), r);
    ASSERT_TRUE(scanned);
    // Neither the 1000 bytes behind the links nor the 5 and 7 bytes that were moved away are
    // counted.
    EXPECT_EQ(scanned->size, 0);
    EXPECT_TRUE(child(scanned, "top")->childrens.empty());
    EXPECT_TRUE(child(child(scanned, "dir"), "sub")->childrens.empty());
}
