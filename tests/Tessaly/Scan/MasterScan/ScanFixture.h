#pragma once
// A temporary root for scan tests: the framework log redirected to a file of the test's own,
// the shared scan state cleared before and after, the main loop on virtual time, and builders
// for a feature tree.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Corvane/SerialGCDService.h"
#include "Platform/Dispatch/RunLoop.h"
#include "Platform/Foundation/FileManager.h"
#include "Platform/System/UserIdentity.h"
#include "Tessaly/Model/CategoryInformation.h"
#include "Tessaly/Model/Enumerations.h"
#include "Tessaly/Model/FeatureInformation.h"
#include "Tessaly/Model/FileInformation.h"
#include "Tessaly/Model/ModuleInformation.h"
#include "Tessaly/Model/ScanFilesInformation.h"
#include "Tessaly/Scan/PercentService.h"
#include "Tessaly/Scan/ScanCallbacks.h"
#include "Tessaly/Scan/SuperScanService.h"
#include "Tessaly/Units/LogService.h"
#include "tests/support/TempRoot.h"

namespace scantest {

using tessaly::CategoryInformation;
using tessaly::FeatureInformation;
using tessaly::FileInformation;
using tessaly::Int;
using tessaly::Int64;
using tessaly::SuperScanService;
using tessaly::URL;

// Records the callbacks of one scan run, and whether each came on the test's (main) thread.
struct Recorder {
    explicit Recorder(std::thread::id main) : main(main) {}

    std::thread::id main;
    // Written by whichever thread a callback comes on (the experimental scan's percent comes on
    // its runner): atomic, so that a wrong thread is reported, not raced.
    std::atomic<bool> allOnMain{true};
    std::vector<std::string> events;  // "single <index> <size>", "done"
    std::vector<float> percent;
    std::vector<std::pair<std::string, Int64>> progress;
    int doneCalls = 0;
    tessaly::JunkResults junk;
    std::shared_ptr<FeatureInformation> doneFeature;
    Int64 total = -1;

    void note() {
        if (std::this_thread::get_id() != main) allOnMain = false;
    }

    tessaly::ProgressCallback onProgress() {
        return [this](const std::string& path, Int64 size) {
            note();
            progress.emplace_back(path, size);
        };
    }
    tessaly::PercentCallback onPercent() {
        return [this](float f) {
            note();
            percent.push_back(f);
        };
    }
    tessaly::SingleDoneCallback onSingleDone() {
        return [this](Int index, Int64 size) {
            note();
            events.push_back("single " + std::to_string(index) + " " + std::to_string(size));
        };
    }
    tessaly::JunkDoneCallback onJunkDone() {
        return [this](const tessaly::JunkResults& results) {
            note();
            events.push_back("done");
            ++doneCalls;
            junk = results;
        };
    }
    tessaly::FeatureDoneCallback onFeatureDone() {
        return [this](const std::shared_ptr<FeatureInformation>& f, Int64 size) {
            note();
            events.push_back("done");
            ++doneCalls;
            doneFeature = f;
            total = size;
        };
    }
};

class ScanFixture : public testsupport::TempRootTest {
  protected:
    // The process's own account, so the items a test makes belong to the scanning user.
    std::string fixtureUserName() const override {
        return platform::accountName(::geteuid()).value_or("alice");
    }

    void SetUp() override {
        TempRootTest::SetUp();
        platform::RunLoop::main().setVirtualTime(true);
        log_ = std::make_unique<tessaly::LogService>();
        savedLogPath_ = tessaly::LogService::shard().logPath();
        tessaly::LogService::shard().setLogPath(log_->logPath());
        resetShared();
        module_ = std::make_shared<tessaly::ModuleInformation>(
            0, "Cleanup", "Cleanup", platform::Image(), "", "1.0",
            std::vector<std::shared_ptr<FeatureInformation>>{});
        dispatch_ = std::make_shared<platform::SerialGCDService>(platform::GCDQOS::DEFAULT);
        mainThread_ = std::this_thread::get_id();
    }

    void TearDown() override {
        // Let every task and main-queue block of the test run out before its objects go.
        drain();
        tessaly::LogService::shard().setLogPath(savedLogPath_);
        resetShared();
        platform::RunLoop::main().setVirtualTime(false);
        TempRootTest::TearDown();
    }

    static void resetShared() {
        SuperScanService::setScanStatus(std::map<Int, Int>{});
        if (auto service = SuperScanService::percentService()) {
            if (service->timer()) service->timer()->invalidate();
        }
        SuperScanService::setPercentService(nullptr);
        tessaly::setFileManager(nullptr);
        SuperScanService::setDefaultTitle("");
        SuperScanService::setDefaultSize(0);
        platform::FileManager::setMountedVolumesOverride(std::nullopt);
    }

    // Runs the main loop until the global pool is idle and nothing is left to do soon.
    static void drain() { platform::RunLoop::main().runFor(1.0); }

    static bool pumpUntil(const std::function<bool()>& predicate) {
        return platform::RunLoop::main().runUntil(predicate, 30.0);
    }

    std::shared_ptr<FeatureInformation> feature(Int finderID) {
        auto f = std::make_shared<FeatureInformation>(
            finderID, 1, platform::Image(), "Feature", "",
            std::vector<std::shared_ptr<CategoryInformation>>{}, module_, std::any());
        module_->featureInfo.push_back(f);
        return f;
    }

    // A category of the feature, at the end of its list.
    std::shared_ptr<CategoryInformation> category(
        const std::shared_ptr<FeatureInformation>& f, std::vector<std::string> paths,
        tessaly::CategoryInfomationKind kind = tessaly::CategoryInfomationKind::Common,
        Int state = 1) {
        std::vector<URL> urls;
        for (auto& p : paths) urls.push_back(URL::fileURLWithPath(p));
        auto c = std::make_shared<CategoryInformation>(
            state, static_cast<Int>(f->categoryInfo.size()), "Category", platform::Image(), 0, "",
            tessaly::rawValue(kind), urls, std::vector<std::shared_ptr<FileInformation>>{}, f,
            std::any(), 0, false);
        f->categoryInfo.push_back(c);
        return c;
    }

    // The framework log's lines written during the test, without their time stamps.
    std::vector<std::string> logLines() const {
        std::vector<std::string> lines;
        std::string text = read(log_->logPath().path());
        size_t start = 0;
        while (start < text.size()) {
            size_t end = text.find('\n', start);
            if (end == std::string::npos) end = text.size();
            std::string line = text.substr(start, end - start);
            size_t body = line.find(">:");
            lines.push_back(body == std::string::npos ? line : line.substr(body + 2));
            start = end + 1;
        }
        return lines;
    }

    bool onMainThread() const { return std::this_thread::get_id() == mainThread_; }

    // Pumps until the run reported done, then lets everything after it run out too (the last
    // progress tick, any call that should not come).
    void finish(const Recorder& r) {
        ASSERT_TRUE(pumpUntil([&] { return r.doneCalls > 0; }));
        drain();
    }

    // Titles of entries, sorted, for order-free comparison.
    static std::vector<std::string> titles(const std::vector<std::shared_ptr<FileInformation>>& e) {
        std::vector<std::string> t;
        for (auto& x : e) t.push_back(x->title);
        std::sort(t.begin(), t.end());
        return t;
    }

    static std::vector<Int> finderIDs(const std::vector<std::shared_ptr<FileInformation>>& e) {
        std::vector<Int> ids;
        for (auto& x : e) ids.push_back(x->finderID());
        return ids;
    }

    static std::vector<Int> iota(size_t n) {
        std::vector<Int> v(n);
        for (size_t i = 0; i < n; ++i) v[i] = static_cast<Int>(i);
        return v;
    }

    std::unique_ptr<tessaly::LogService> log_;
    URL savedLogPath_;
    std::shared_ptr<tessaly::ModuleInformation> module_;
    std::shared_ptr<platform::SerialGCDService> dispatch_;
    std::thread::id mainThread_;
};

// A file manager that runs a hook before it answers the deletable test of a path: the walk
// asks it once per taken item, so a hook can stop a scan right after a chosen item.
class HookFileManager : public platform::FileManager {
  public:
    using FileManager::fileExists;
    std::function<void(const std::string&)> onDeletableTest;
    bool isDeletableFile(const std::string& path) override {
        if (onDeletableTest) onDeletableTest(path);
        return FileManager::isDeletableFile(path);
    }
    bool isDeletableListedItem(const URL& item, const platform::FolderRemovalRight& folder,
                               uid_t owner) override {
        if (onDeletableTest) onDeletableTest(item.path());
        return FileManager::isDeletableListedItem(item, folder, owner);
    }
};

}  // namespace scantest
