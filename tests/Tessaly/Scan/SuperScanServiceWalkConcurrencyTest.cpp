// The walk of many roots at once (getListFromUrls): root tasks on the global queue, merges on
// the caller's runner, one completion.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <tuple>

#include "Platform/Dispatch/Dispatch.h"
#include "Platform/Foundation/DirectoryEnumerator.h"
#include "Tessaly/Scan/SuperScanService.h"
#include "tests/Tessaly/Scan/MasterScan/ScanFixture.h"
#include "tests/support/FaultFileManager.h"

using namespace scantest;
using State = SuperScanService::ScanState;

namespace {

// The key under which these tests store suspend, and also the id of the feature that is walked;
// the two have to agree for a stop to reach the walk.
constexpr Int kFeature = 4;

// Starts walks whose callbacks record into an Outcome. A test calls start(), waits with settle()
// or drain(), and then checks what was recorded.
class WalkRootsTest : public ScanFixture {
  protected:
    void SetUp() override {
        ScanFixture::SetUp();
        feature_ = feature(kFeature);
        category_ = category(feature_, {});
    }

    // What the completion and the step function saw, in the order they were called.
    struct Outcome {
        // Guards the calls, fractions, results and thread fields, which the step function and the
        // completion write away from the test's thread. The filter count is atomic instead,
        // because several root tasks can raise it at once.
        std::mutex m;
        std::vector<std::string> calls;  // "percent" / "done"
        std::vector<float> fractions;
        SuperScanService::RootResults results;
        SuperScanService::RootInfos infos;
        std::atomic<int> filtered{0};
        bool callerThread = false;
        std::thread::id doneThread;
    };

    std::shared_ptr<Outcome> start(const std::vector<URL>& roots) {
        // Shared with the three callbacks, so the record stays alive for as long as one of them
        // may still run, even if the test has already returned.
        auto out = std::make_shared<Outcome>();
        auto caller = std::this_thread::get_id();
        SuperScanService::getListFromUrls(
            feature_, roots, 0,
            {platform::NSURLLocalizedNameKey, platform::NSURLFileSizeKey,
             platform::NSURLIsDirectoryKey, platform::NSURLIsPackageKey},
            0, kFeature, nullptr,
            [out](float f) {
                std::lock_guard<std::mutex> lock(out->m);
                out->calls.push_back("percent");
                out->fractions.push_back(f);
            },
            [out](const platform::URLResourceValues&, platform::DirectoryEnumerator*) {
                // Counts the items offered to the filter and takes every one, so the number of
                // calls equals the number of items the walks took.
                out->filtered.fetch_add(1);
                return true;
            },
            [out, caller](const SuperScanService::RootResults& results,
                          const SuperScanService::RootInfos& infos) {
                std::lock_guard<std::mutex> lock(out->m);
                out->calls.push_back("done");
                out->results = results;
                out->infos = infos;
                out->doneThread = std::this_thread::get_id();
                // Compared with the thread that called start(), which tells a completion delivered
                // by the runner from one made directly inside the call.
                out->callerThread = out->doneThread == caller;
            },
            dispatch_, category_);
        return out;
    }

    // Waits until the pool is idle and the runner has nothing queued.
    void settle() {
        // The pool has to finish first, since root tasks queue their merges on the runner. An
        // empty job sent before that could run ahead of merges not yet queued, and the test would
        // look at the outcome too early.
        drain();
        dispatch_->syncRun([] {}, [](auto) {});
    }

    std::vector<std::string> callsOf(const std::shared_ptr<Outcome>& out) {
        std::lock_guard<std::mutex> lock(out->m);
        return out->calls;
    }

    std::shared_ptr<FeatureInformation> feature_;
    std::shared_ptr<CategoryInformation> category_;
};

// The expected sequence whatever the number of roots: a single step report, then the completion.
// Roots do not add reports of their own.
const std::vector<std::string> kOnce = {"percent", "done"};

}  // namespace

TEST_F(WalkRootsTest, NoRootsReportOnceThroughTheRunner) {
    auto out = start({});
    settle();
    EXPECT_EQ(callsOf(out), kOnce);
    EXPECT_EQ(out->fractions, std::vector<float>{1.0f});
    EXPECT_TRUE(out->results.empty());
    EXPECT_TRUE(out->infos.empty());
    // Even with nothing to walk the completion comes from another thread, so a caller can rely on
    // it not running inside the call to getListFromUrls.
    EXPECT_FALSE(out->callerThread);
}

TEST_F(WalkRootsTest, EveryRootIsMergedBeforeTheOneCompletion) {
    const std::string base = home() + "/R";
    // Root r holds 20 files of r + 1 bytes, so every root has a total of its own: R0 gives 20
    // bytes, R2 gives 60, R5 gives 120. A result merged under the wrong key would show in the
    // size.
    for (int r = 0; r < 6; ++r)
        for (int f = 0; f < 20; ++f)
            writeFile(base + std::to_string(r) + "/f" + std::to_string(f), std::string(r + 1, 'x'));
    writeFile(base + "file.bin", std::string(9, 'f'));
    for (size_t n : {1u, 8u}) {
        SCOPED_TRACE(n);
        std::vector<URL> roots;
        // For n = 8 this adds six folders, and the block below adds a file and a missing folder,
        // which makes eight roots; for n = 1 just R0 is walked.
        for (size_t r = 0; r < std::min<size_t>(n, 6); ++r)
            roots.push_back(URL::fileURLWithPath(base + std::to_string(r)));
        if (n > 1) {
            roots.push_back(URL::fileURLWithPath(base + "file.bin"));
            roots.push_back(URL::fileURLWithPath(base + "missing/", true));
        }
        auto out = start(roots);
        settle();
        EXPECT_EQ(callsOf(out), kOnce);
        EXPECT_EQ(out->fractions, std::vector<float>{1.0f});
        ASSERT_EQ(out->infos.size(), roots.size());
        ASSERT_EQ(out->results.size(), roots.size());
        for (size_t r = 0; r < roots.size(); ++r) {
            SCOPED_TRACE(roots[r].absoluteString());
            // at() throws if a root has no entry, so each lookup also proves that the root was
            // merged, whatever it contained.
            const auto& entries = out->results.at(roots[r]);
            const auto& info = out->infos.at(roots[r]);
            EXPECT_EQ(info->url, roots[r]);
            // Each root numbers its own entries from 0.
            std::vector<Int> ids = finderIDs(entries);
            // The order of the entries is not part of the promise; sorted, the ids must be exactly
            // 0 to size - 1, with no gap and no repeat.
            std::sort(ids.begin(), ids.end());
            EXPECT_EQ(ids, iota(entries.size()));
            if (r < 6 && r < n) {
                EXPECT_EQ(entries.size(), 20u);
                EXPECT_EQ(info->fileSize, 20 * static_cast<Int64>(r + 1));
            }
        }
        if (n > 1) {
            // A root that is a file yields itself as its one entry. A missing root yields nothing
            // but still has its key, so callers can tell "walked and empty" from "not asked for".
            EXPECT_EQ(out->results.at(roots[6]).size(), 1u);
            EXPECT_TRUE(out->results.at(roots[7]).empty());
        }
    }
}

TEST_F(WalkRootsTest, DuplicateRootsShareOneKeyAndAreBothWaitedFor) {
    const std::string dir = home() + "/Dup";
    for (int f = 0; f < 5; ++f) writeFile(dir + "/f" + std::to_string(f), "data");
    URL root = URL::fileURLWithPath(dir);
    // The results are keyed by URL, so three equal roots share one key. Each copy is still walked,
    // 3 x 5 = 15 filter calls, but the merged entry holds 5 items and not 15.
    auto out = start({root, root, root});
    settle();
    EXPECT_EQ(callsOf(out), kOnce);
    EXPECT_EQ(out->filtered.load(), 15);  // every copy was walked before done
    ASSERT_EQ(out->results.size(), 1u);
    EXPECT_EQ(out->results.at(root).size(), 5u);
}

TEST_F(WalkRootsTest, StoppedWalkStillCompletesWithEmptyRoots) {
    const std::string dir = home() + "/S";
    for (int f = 0; f < 50; ++f) writeFile(dir + "/f" + std::to_string(f), "data");
    // Suspend is set before the walk begins. The folder then offers none of its 50 files to the
    // filter, while the root that is itself a file is still taken, which accounts for the single
    // filter call below.
    SuperScanService::setScanStatus(kFeature, State::suspend);
    auto out = start({URL::fileURLWithPath(dir), URL::fileURLWithPath(dir + "/f1")});
    settle();
    EXPECT_EQ(callsOf(out), kOnce);
    EXPECT_EQ(out->filtered.load(), 1);  // only the root that is a file
    EXPECT_TRUE(out->results.at(URL::fileURLWithPath(dir)).empty());
    EXPECT_EQ(out->results.at(URL::fileURLWithPath(dir + "/f1")).size(), 1u);
}

TEST_F(WalkRootsTest, StopDuringTheWalkDeliversThePartialResultOnce) {
    const std::string dir = home() + "/P";
    for (int f = 0; f < 200; ++f) writeFile(dir + "/f" + std::to_string(1000 + f), "data");
    auto out = std::make_shared<Outcome>();
    // Both counters are captured by reference, so settle() has to return before they go out of
    // scope. They are shared by the two copies of the root, which would together make 400 filter
    // calls without a stop.
    std::atomic<int> taken{0};
    std::atomic<int> afterStop{0};
    SuperScanService::getListFromUrls(
        feature_, {URL::fileURLWithPath(dir), URL::fileURLWithPath(dir)}, 0,
        {platform::NSURLFileSizeKey}, 0, kFeature, nullptr, [](float) {},
        [&](const platform::URLResourceValues&, platform::DirectoryEnumerator*) {
            // Tested before the line that sets suspend, so the call that causes the stop does not
            // count itself as one made after it.
            if (SuperScanService::scanStatusIs(kFeature, State::suspend)) afterStop.fetch_add(1);
            // fetch_add returns the value before the addition, so exactly one call sees 30: the
            // 31st over both walks. Neither copy can have reached its 200 files by then.
            if (taken.fetch_add(1) == 30) SuperScanService::setScanStatus(kFeature, State::suspend);
            return true;
        },
        [out](const SuperScanService::RootResults& results, const SuperScanService::RootInfos&) {
            std::lock_guard<std::mutex> lock(out->m);
            out->calls.push_back("done");
            out->results = results;
        },
        dispatch_, category_);
    settle();
    // The step function of this test records nothing, hence "done" without "percent" in front of
    // it.
    EXPECT_EQ(callsOf(out), std::vector<std::string>{"done"});
    // The root that stopped takes nothing more; the other at most the item it was on.
    EXPECT_LE(afterStop.load(), 1);
    EXPECT_LT(taken.load(), 400);
    ASSERT_EQ(out->results.size(), 1u);
    EXPECT_LT(out->results.begin()->second.size(), 200u);
}

TEST_F(WalkRootsTest, StoppedRunnerDropsTheMergesAndNeverCompletes) {
    const std::string dir = home() + "/Q";
    writeFile(dir + "/f", "data");
    // Stopped before the walk starts, so no merge can slip through ahead of the stop.
    dispatch_->stop();
    auto out = start({URL::fileURLWithPath(dir), URL::fileURLWithPath(dir + "/f")});
    // Waits for the pool alone: settle() would also send a job through the runner, which has been
    // stopped.
    drain();
    // One call for the file found in the folder and one for the root that is that same file. The
    // walks themselves do not depend on the runner; it is their merges and the completion that are
    // lost.
    EXPECT_EQ(out->filtered.load(), 2);  // both roots were walked
    EXPECT_TRUE(callsOf(out).empty());
}

// Folders are measured on other threads while the walk goes on; what is reported must still
// come in taking order, numbered in that order, each with its own size.
TEST_F(WalkRootsTest, FoldersMeasuredAlongsideTheWalkKeepTheTakingOrder) {
    const std::string dir = home() + "/M";
    std::vector<std::pair<std::string, Int64>> expected;  // in byte order of the names
    // Two-digit names make byte order equal to numeric order. Every third item is a file of i + 1
    // bytes, the others are folders of i files of 3 bytes: 06 is a file of 7 bytes, 07 a folder of
    // 21. Measuring times therefore differ from folder to folder, and a size given to the wrong
    // item would be noticed.
    for (int i = 0; i < 60; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "%02d", i);
        if (i % 3 == 0) {
            writeFile(dir + "/" + name, std::string(static_cast<size_t>(i + 1), 'f'));
            expected.emplace_back(dir + "/" + name, i + 1);
        } else {
            for (int f = 0; f < i; ++f) writeFile(dir + "/" + name + "/x" + std::to_string(f), 3);
            // Folders are reported with a trailing slash; the loop that adds up the totals uses it
            // to tell them from files.
            expected.emplace_back(dir + "/" + name + "/", 3 * i);
        }
    }
    std::vector<std::pair<std::string, Int64>> reported;
    SuperScanService::Entries entries;
    std::shared_ptr<tessaly::ScanFilesInformation> info;
    SuperScanService::getListFromUrl(
        feature_, URL::fileURLWithPath(dir), 0,
        {platform::NSURLLocalizedNameKey, platform::NSURLFileSizeKey, platform::NSURLIsDirectoryKey,
         platform::NSURLIsPackageKey},
        0, kFeature, nullptr,
        [](const platform::URLResourceValues&, platform::DirectoryEnumerator* e) {
            // Takes just the direct children. skipDescendants keeps the walk from listing a
            // folder's contents, but the folder taken is still measured, contents included.
            if (e->level() != 1) return false;
            e->skipDescendants();
            return true;
        },
        [&](const std::string& path, Int64 size) {
            // Measuring happens on other threads, yet the reports have to arrive on the main
            // thread; this is also why the vector needs no lock.
            EXPECT_TRUE(onMainThread());
            reported.emplace_back(path, size);
        },
        [&](const std::shared_ptr<tessaly::ScanFilesInformation>& i,
            const SuperScanService::Entries& e) {
            info = i;
            entries = e;
        },
        category_);
    drain();
    // Compared without sorting, since the order of the reports is what is being tested.
    EXPECT_EQ(reported, expected);
    ASSERT_EQ(entries.size(), expected.size());
    std::sort(entries.begin(), entries.end(),
              [](auto& a, auto& b) { return a->finderID() < b->finderID(); });
    // The totals are kept apart by kind: the 40 folders add up to 3 x 1200 = 3600 bytes and the 20
    // files to 570 + 20 = 590.
    Int64 folders = 0, files = 0;
    for (size_t i = 0; i < entries.size(); ++i) {
        EXPECT_EQ(entries[i]->finderID(), static_cast<Int>(i));
        EXPECT_EQ(entries[i]->size, expected[i].second);
        (expected[i].first.back() == '/' ? folders : files) += expected[i].second;
    }
    EXPECT_EQ(info->folderSize, folders);
    EXPECT_EQ(info->fileSize, files);
    EXPECT_EQ(info->folderNumber, 40);
    EXPECT_EQ(info->fileNumber, 20);
}

namespace {

// One root walked by getListFromUrl, as the walk reported it: progress in the order it came,
// entries in finderID order.
struct OneRoot {
    std::vector<std::pair<std::string, Int64>> reported;
    // path, size, kind, finderID, canDelete
    std::vector<std::tuple<std::string, Int64, Int, Int, bool>> entries;
    Int64 fileSize = 0, folderSize = 0;
    Int fileNumber = 0, folderNumber = 0;
};

// Walks the same tree once on one thread and once in parallel, and requires the same record from
// both; the walk of one thread is the reference.
class ParallelWalkTest : public WalkRootsTest {
  protected:
    OneRoot walk(const std::string& root, platform::NSDirectoryEnumerationOptions options,
                 const SuperScanService::FilterFunc& filter, bool parallel,
                 SuperScanService::ResourceKeys filterKeys = {}) {
        OneRoot out;
        // The path key is requested because unevenFilter takes an item's name from it. Without a
        // path every name would be empty and none of its name rules would apply.
        SuperScanService::getListFromUrl(
            feature_, URL::fileURLWithPath(root), 0,
            {platform::NSURLLocalizedNameKey, platform::NSURLFileSizeKey,
             platform::NSURLIsDirectoryKey, platform::NSURLIsPackageKey, platform::NSURLPathKey},
            options, kFeature, nullptr, filter,
            [&](const std::string& path, Int64 size) { out.reported.emplace_back(path, size); },
            [&](const std::shared_ptr<tessaly::ScanFilesInformation>& info,
                const SuperScanService::Entries& entries) {
                out.fileSize = info->fileSize;
                out.folderSize = info->folderSize;
                out.fileNumber = info->fileNumber;
                out.folderNumber = info->folderNumber;
                for (const auto& e : entries)
                    out.entries.emplace_back(e->url.path(), e->size, e->fileKind, e->finderID(),
                                             e->canDelete);
            },
            category_, false, filterKeys, parallel);
        // The callbacks write into the local out by reference, so they must all have run before it
        // is read or returned.
        drain();
        // Field 3 is the finderID. Sorting by it removes the order of delivery but leaves the
        // numbering to be compared, so an item that got another number in the parallel walk still
        // shows up as a difference.
        std::sort(out.entries.begin(), out.entries.end(),
                  [](auto& a, auto& b) { return std::get<3>(a) < std::get<3>(b); });
        return out;
    }

    static void expectSame(const OneRoot& parallel, const OneRoot& serial) {
        // Not sorted beforehand: the parallel walk must report in the same order, not just report
        // the same items.
        EXPECT_EQ(parallel.reported, serial.reported);
        EXPECT_EQ(parallel.entries, serial.entries);
        EXPECT_EQ(parallel.fileSize, serial.fileSize);
        EXPECT_EQ(parallel.folderSize, serial.folderSize);
        EXPECT_EQ(parallel.fileNumber, serial.fileNumber);
        EXPECT_EQ(parallel.folderNumber, serial.folderNumber);
    }

    // Folders of uneven size at several depths, hidden items, a package, an empty file, a link
    // to a folder outside the root and a folder the filter keeps the walk out of.
    std::string unevenTree() {
        const std::string root = home() + "/U";
        for (int a = 0; a < 12; ++a) {
            const std::string top = root + "/t" + std::to_string(a);
            // Gives counts that jump about: t1 has 7 files, t3 has 21, t4 has 5, t10 has 1. With a
            // % 4 subfolders on top, neighbouring folders take very different amounts of work. For
            // a = 0 both counts are 0, so nothing is written for t0.
            for (int f = 0; f < a * 7 % 23; ++f)
                writeFile(top + "/f" + std::to_string(f), std::int64_t{f + a});
            for (int b = 0; b < a % 4; ++b)
                for (int f = 0; f < 9; ++f)
                    writeFile(top + "/s" + std::to_string(b) + "/deep/g" + std::to_string(f),
                              std::int64_t{3 * f});
        }
        writeFile(root + "/.hidden/h", std::int64_t{5});
        writeFile(root + "/top.txt", std::int64_t{6});
        writeFile(root + "/Bundle.app/Contents/x", std::int64_t{7});
        writeFile(root + "/t3/empty", std::int64_t{0});
        writeFile(root + "/t5/skip/inside", std::int64_t{11});
        writeFile(home() + "/Outside/o", std::int64_t{13});
        // Following this link would bring /Outside paths into the reports, which the listing test
        // checks for.
        symlink(root + "/t4/link", home() + "/Outside");
        return root;
    }
};

// Takes the files not named "f1" and the folders named "s1" or "t2", which are measured; keeps
// the walk out of every folder named "skip".
bool unevenFilter(const platform::URLResourceValues& values, platform::DirectoryEnumerator* e) {
    const std::string name = values.path ? URL::fileURLWithPath(*values.path).lastPathComponent()
                                         : std::string();
    // Comes before the folder rule, which would refuse this name. Returning true takes the folder
    // itself although nothing below it is listed.
    if (name == "skip") {
        e->skipDescendants();
        return true;
    }
    // An item without the directory value counts as a file. The folders taken here are not
    // skipped, so the walk also goes on to the items inside them.
    if (values.isDirectory.value_or(false)) return name == "s1" || name == "t2";
    return name != "f1";
}

}  // namespace

TEST_F(ParallelWalkTest, ListingOnEveryCoreKeepsWhatAndInWhichOrderOneThreadTakes) {
    const std::string root = unevenTree();
    const struct {
        const char* name;
        platform::NSDirectoryEnumerationOptions options;
        SuperScanService::ResourceKeys filterKeys;
    } cases[] = {
        {"every item", 0, {}},
        {"no hidden items, packages whole", platform::skipsHiddenFiles |
                                                platform::skipsPackageDescendants, {}},
        {"the direct children", platform::skipsSubdirectoryDescendants, {}},
        {"a narrow filter", 0, {platform::NSURLPathKey, platform::NSURLIsDirectoryKey}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OneRoot serial = walk(root, c.options, unevenFilter, false, c.filterKeys);
        OneRoot parallel = walk(root, c.options, unevenFilter, true, c.filterKeys);
        // Two empty walks would compare as equal, so the reference has to hold something before
        // the comparison means anything.
        ASSERT_FALSE(serial.reported.empty());
        expectSame(parallel, serial);
        for (const auto& [path, size] : parallel.reported)
            EXPECT_EQ(path.find("/Outside"), std::string::npos) << path;  // never through a link
    }
}

// The injected file manager's answers reach the walk on every core: folders it will not open are
// passed over and items it keeps are not deletable, as in the walk of one thread.
TEST_F(ParallelWalkTest, TheFileManagersAnswersHoldOnEveryCore) {
    const std::string root = unevenTree();
    auto faults = std::make_shared<testsupport::FaultFileManager>();
    for (const char* folder : {"/t9", "/t7/s2"}) faults->failOpeningFolder(root + folder);
    // A folder, a plain file and a file three folders down, so the answer is checked for different
    // kinds of item and at different depths.
    const std::vector<std::string> kept = {root + "/t2", root + "/t6/f3",
                                           root + "/t1/s0/deep/g4"};
    for (const auto& path : kept) faults->setNotDeletable(path);
    tessaly::setFileManager(faults);
    auto takeAll = [](const platform::URLResourceValues&, platform::DirectoryEnumerator*) {
        return true;
    };
    const OneRoot serial = walk(root, 0, takeAll, false);
    const OneRoot parallel = walk(root, 0, takeAll, true);
    // Withdrawn after both walks, so they get the same answers, and before the lookups below,
    // which can throw and would otherwise leave the injected manager in place for later tests.
    tessaly::setFileManager(nullptr);
    expectSame(parallel, serial);
    // Built from the parallel walk alone, since expectSame has already tied it to the serial one.
    // The keys come from the entries' url.path(), which has no trailing slash even for a folder
    // such as t2.
    std::map<std::string, bool> canDelete;
    for (const auto& e : parallel.entries) canDelete[std::get<0>(e)] = std::get<4>(e);
    for (const auto& path : kept) EXPECT_FALSE(canDelete.at(path)) << path;
    EXPECT_TRUE(canDelete.at(root + "/t6/f2"));
    // A folder that cannot be opened affects its own subtree; its sibling in t7 is still taken.
    EXPECT_TRUE(canDelete.count(root + "/t7/s1"));
    // Nothing below them is read, so the folders measure 0 and are not taken either.
    for (const auto& [path, deletable] : canDelete)
        EXPECT_TRUE(path.rfind(root + "/t9", 0) != 0 && path.rfind(root + "/t7/s2", 0) != 0)
            << path;
}

TEST_F(ParallelWalkTest, AStopLeavesWhatOneThreadTakesUpToSomePoint) {
    const std::string root = home() + "/Stop";
    for (int a = 0; a < 40; ++a)
        for (int f = 0; f < 20; ++f)
            writeFile(root + "/d" + std::to_string(a) + "/e/f" + std::to_string(f),
                      std::int64_t{f + 1});
    auto takeFiles = [](const platform::URLResourceValues& v, platform::DirectoryEnumerator*) {
        return !v.isDirectory.value_or(false);
    };
    // Has to run before the stopped walk, which leaves the feature suspended. It takes 40 x 20 =
    // 800 files and gives the order the shorter walk is measured against.
    const OneRoot whole = walk(root, 0, takeFiles, false);
    ASSERT_EQ(whole.reported.size(), 800u);
    std::atomic<int> taken{0};
    const OneRoot stopped = walk(
        root, 0,
        [&](const platform::URLResourceValues& v, platform::DirectoryEnumerator* e) {
            // The 151st filter call sets the stop. Folders pass through the filter too, and other
            // threads may be ahead of or behind this call, so the number of files reported is not
            // fixed and is read from the result.
            if (taken.fetch_add(1) == 150) SuperScanService::setScanStatus(kFeature, State::suspend);
            return takeFiles(v, e);
        },
        true);
    SCOPED_TRACE(stopped.reported.size());
    EXPECT_LT(stopped.reported.size(), whole.reported.size());
    const size_t n = stopped.reported.size();
    // The result must be the first n items of the full walk. Items that threads had listed beyond
    // a gap must not appear, because the list would then have a hole in it.
    EXPECT_EQ(stopped.reported,
              std::vector(whole.reported.begin(), whole.reported.begin() + static_cast<long>(n)));
    // The entries are in finderID order, so this also requires the numbers of the shortened walk
    // to run from 0 to n - 1.
    EXPECT_EQ(stopped.entries,
              std::vector(whole.entries.begin(), whole.entries.begin() + static_cast<long>(n)));
    // Adds up just the first n sizes: the totals must cover what was reported and nothing that was
    // listed but then dropped.
    Int64 bytes = 0;
    for (size_t i = 0; i < n; ++i) bytes += whole.reported[i].second;
    EXPECT_EQ(stopped.fileSize, bytes);
    EXPECT_EQ(stopped.fileNumber, static_cast<Int>(n));
}

// A chain deeper than a path may be long, and a walk that finds too many folders held open
// already: the walk opens folders by name all the same, or by their path, and holds few.
TEST_F(ParallelWalkTest, DeepTreesAndTheHeldFolderBoundGiveTheSameWalk) {
    const std::string deep = home() + "/Deep";
    deepChain(deep, 2500, "leaf");
    const std::string wide = unevenTree();
    auto files = [](const platform::URLResourceValues& v, platform::DirectoryEnumerator*) {
        return !v.isDirectory.value_or(false);
    };
    // Listing the folder opens a descriptor that is counted as well. It is in the count taken
    // before the walk and in those taken during it, so it cancels out in the difference.
    auto openDescriptors = [] {
        return std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                             std::filesystem::directory_iterator());
    };
    // Both baselines are taken before the first walk, so whatever the process already holds is not
    // charged to it.
    const auto before = openDescriptors();
    const size_t handles = platform::FolderHandle::liveCount();
    std::atomic<long> most{0};
    // One count at a time: each count holds a descriptor of its own while it lists, so counts
    // made at once on several walk threads would add theirs to what the walk holds.
    std::mutex counted;
    auto counting = [&](const platform::URLResourceValues& v, platform::DirectoryEnumerator* e) {
        long now = 0;
        {
            std::lock_guard<std::mutex> lock(counted);
            now = openDescriptors();
        }
        // Raises the maximum without a lock. A failed exchange reloads m: if now is 45 and another
        // thread has just stored 50, m becomes 50 and the loop ends without lowering it.
        for (long m = most.load(); now > m && !most.compare_exchange_weak(m, now);) {
        }
        return files(v, e);
    };
    // Uses the plain filter, so the highest count below comes from the parallel walk alone. The
    // chain ends in one file, hence the single report.
    OneRoot serial = walk(deep, 0, files, false);
    ASSERT_EQ(serial.reported.size(), 1u);
    expectSame(walk(deep, 0, counting, true), serial);
    // On one processor the walk lists on one thread, which keeps its root and the 64 folders
    // nearest the one it lists open; with more it holds fewer.
    EXPECT_LE(most.load() - before, 65);
    EXPECT_EQ(platform::FolderHandle::liveCount(), handles);  // every folder let go again

    // Past the bound every folder is opened by its path.
    std::vector<std::shared_ptr<platform::DirectoryEnumerator>> listings;
    // Keeps the folder handles alive along with their listings. Letting them go inside the loop
    // would bring the live count down again, and the loop would not reach its limit.
    std::vector<std::shared_ptr<const platform::FolderHandle>> held;
    while (platform::FolderHandle::liveCount() < 300) {
        listings.push_back(platform::FileManager::defaultManager()->enumerator(
            URL::fileURLWithPath(home())));
        held.push_back(listings.back()->rootFolder());
    }
    // Both walks run while the handles are held. Neither changes the tree, so it does not matter
    // which of the two arguments is evaluated first.
    expectSame(walk(wide, 0, unevenFilter, true), walk(wide, 0, unevenFilter, false));
}
