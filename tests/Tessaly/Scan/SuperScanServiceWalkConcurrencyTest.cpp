// The walk of many roots at once (getListFromUrls): root tasks on the global queue, merges on
// the caller's runner, one completion.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <mutex>

#include "Platform/Dispatch/Dispatch.h"
#include "Tessaly/Scan/SuperScanService.h"
#include "tests/Tessaly/Scan/MasterScan/ScanFixture.h"

using namespace scantest;
using State = SuperScanService::ScanState;

namespace {

constexpr Int kFeature = 4;

class WalkRootsTest : public ScanFixture {
  protected:
    void SetUp() override {
        ScanFixture::SetUp();
        feature_ = feature(kFeature);
        category_ = category(feature_, {});
    }

    // What the completion and the step function saw, in the order they were called.
    struct Outcome {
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
                out->callerThread = out->doneThread == caller;
            },
            dispatch_, category_);
        return out;
    }

    // Waits until the pool is idle and the runner has nothing queued.
    void settle() {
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

const std::vector<std::string> kOnce = {"percent", "done"};

}  // namespace

TEST_F(WalkRootsTest, NoRootsReportOnceThroughTheRunner) {
    auto out = start({});
    settle();
    EXPECT_EQ(callsOf(out), kOnce);
    EXPECT_EQ(out->fractions, std::vector<float>{1.0f});
    EXPECT_TRUE(out->results.empty());
    EXPECT_TRUE(out->infos.empty());
    EXPECT_FALSE(out->callerThread);
}

TEST_F(WalkRootsTest, EveryRootIsMergedBeforeTheOneCompletion) {
    const std::string base = home() + "/R";
    for (int r = 0; r < 6; ++r)
        for (int f = 0; f < 20; ++f)
            writeFile(base + std::to_string(r) + "/f" + std::to_string(f), std::string(r + 1, 'x'));
    writeFile(base + "file.bin", std::string(9, 'f'));
    for (size_t n : {1u, 8u}) {
        SCOPED_TRACE(n);
        std::vector<URL> roots;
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
            const auto& entries = out->results.at(roots[r]);
            const auto& info = out->infos.at(roots[r]);
            EXPECT_EQ(info->url, roots[r]);
            // Each root numbers its own entries from 0.
            std::vector<Int> ids = finderIDs(entries);
            std::sort(ids.begin(), ids.end());
            EXPECT_EQ(ids, iota(entries.size()));
            if (r < 6 && r < n) {
                EXPECT_EQ(entries.size(), 20u);
                EXPECT_EQ(info->fileSize, 20 * static_cast<Int64>(r + 1));
            }
        }
        if (n > 1) {
            EXPECT_EQ(out->results.at(roots[6]).size(), 1u);
            EXPECT_TRUE(out->results.at(roots[7]).empty());
        }
    }
}

TEST_F(WalkRootsTest, DuplicateRootsShareOneKeyAndAreBothWaitedFor) {
    const std::string dir = home() + "/Dup";
    for (int f = 0; f < 5; ++f) writeFile(dir + "/f" + std::to_string(f), "data");
    URL root = URL::fileURLWithPath(dir);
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
    std::atomic<int> taken{0};
    std::atomic<int> afterStop{0};
    SuperScanService::getListFromUrls(
        feature_, {URL::fileURLWithPath(dir), URL::fileURLWithPath(dir)}, 0,
        {platform::NSURLFileSizeKey}, 0, kFeature, nullptr, [](float) {},
        [&](const platform::URLResourceValues&, platform::DirectoryEnumerator*) {
            if (SuperScanService::scanStatusIs(kFeature, State::suspend)) afterStop.fetch_add(1);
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
    dispatch_->stop();
    auto out = start({URL::fileURLWithPath(dir), URL::fileURLWithPath(dir + "/f")});
    drain();
    EXPECT_EQ(out->filtered.load(), 2);  // both roots were walked
    EXPECT_TRUE(callsOf(out).empty());
}

// Folders are measured on other threads while the walk goes on; what is reported must still
// come in taking order, numbered in that order, each with its own size.
TEST_F(WalkRootsTest, FoldersMeasuredAlongsideTheWalkKeepTheTakingOrder) {
    const std::string dir = home() + "/M";
    std::vector<std::pair<std::string, Int64>> expected;  // in byte order of the names
    for (int i = 0; i < 60; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "%02d", i);
        if (i % 3 == 0) {
            writeFile(dir + "/" + name, std::string(static_cast<size_t>(i + 1), 'f'));
            expected.emplace_back(dir + "/" + name, i + 1);
        } else {
            for (int f = 0; f < i; ++f) writeFile(dir + "/" + name + "/x" + std::to_string(f), 3);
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
            if (e->level() != 1) return false;
            e->skipDescendants();
            return true;
        },
        [&](const std::string& path, Int64 size) {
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
    EXPECT_EQ(reported, expected);
    ASSERT_EQ(entries.size(), expected.size());
    std::sort(entries.begin(), entries.end(),
              [](auto& a, auto& b) { return a->finderID() < b->finderID(); });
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
