// The experimental walk: progress for the large files, one system-log line, nothing kept.
#include <gtest/gtest.h>

#include <mutex>
#include <set>

#include "Platform/Foundation/SystemLog.h"
#include "Tessaly/Scan/Duplicate/DuplicateScanService.h"
#include "tests/Tessaly/Scan/MasterScan/ScanFixture.h"

namespace duptest {
namespace {

using Service = tessaly::DuplicateScanService;
using scantest::Recorder;
using scantest::SuperScanService;
using scantest::URL;

// Fixture that collects system-log lines through a sink. The walk under test calls no completion,
// so the arrival of such a line is the signal run() waits for.
class ExperimentalScanTest : public scantest::ScanFixture {
  protected:
    void SetUp() override {
        ScanFixture::SetUp();
        platform::setSystemLogSink([this](const std::string& text) {
            // The sink may be called from a worker thread while the test's thread polls
            // systemLog(), so both take the mutex.
            std::lock_guard<std::mutex> lock(mutex_);
            systemLog_.push_back(text);
        });
    }
    void TearDown() override {
        ScanFixture::TearDown();
        // The sink captures this fixture, so it has to be cleared before the object is destroyed.
        // That happens after the base teardown, which leaves it in place for lines logged until
        // then.
        platform::setSystemLogSink(nullptr);
    }
    std::vector<std::string> systemLog() {
        std::lock_guard<std::mutex> lock(mutex_);
        return systemLog_;
    }
    // Runs the walk over the paths and waits for the system-log line, or for quiet.
    void run(Recorder& r, const std::vector<std::string>& paths, bool expectLine = true) {
        std::vector<URL> urls;
        for (const auto& p : paths) urls.push_back(URL::fileURLWithPath(p));
        auto f = feature(7);
        category(f, {});
        Service::scanTestAProDuplicate(f, urls, r.onProgress(), r.onPercent(), r.onSingleDone(),
                                       r.onFeatureDone(), dispatch_);
        // Without an expected line there is no event to wait for, and drain() alone has to let the
        // work finish.
        if (expectLine) {
            EXPECT_TRUE(pumpUntil([&] { return !systemLog().empty(); }));
        }
        drain();
    }

    std::mutex mutex_;
    std::vector<std::string> systemLog_;
};

TEST_F(ExperimentalScanTest, ReportsLargeFilesOfEachRootAndLogsTheEndOnce) {
    const std::string scan = home() + "/Scan";
    writeFile(scan + "/A/limit.bin", std::int64_t{524288});  // reported: at least the limit
    writeFile(scan + "/A/below.bin", std::int64_t{524287});
    // A hidden file deeper down is reported, unlike the content of the hidden folder directly
    // inside Scan.
    writeFile(scan + "/A/deep/more/.hidden.bin", std::int64_t{600000});
    writeFile(scan + "/B/Tool.app/Contents/big.bin", std::int64_t{900000});  // not entered
    writeFile(scan + "/B/Folder.bundle/big.bin", std::int64_t{900000});
    writeFile(scan + "/.skipped/big.bin", std::int64_t{900000});  // hidden: not a root

    Recorder r(mainThread_);
    run(r, {scan});
    // A set, because neither the order nor a repeat of progress calls matters here.
    std::set<std::string> reported;
    for (const auto& [path, size] : r.progress) reported.insert(path);
    EXPECT_EQ(reported,
              (std::set<std::string>{scan + "/A/limit.bin", scan + "/A/deep/more/.hidden.bin"}));
    // Two full-bar calls are expected for a scan folder with two visible sub-folders, A and B.
    EXPECT_EQ(r.percent, (std::vector<float>{1.0f, 1.0f}));
    EXPECT_EQ(systemLog(), std::vector<std::string>{"ZQTest Scan Done"});
    EXPECT_EQ(r.doneCalls, 0);
    EXPECT_TRUE(r.events.empty());
    EXPECT_TRUE(SuperScanService::scanStatus().empty());
    EXPECT_TRUE(logLines().empty());
}

TEST_F(ExperimentalScanTest, NoRootsNoWork) {
    mkdir(home() + "/Empty");
    writeFile(home() + "/file.bin", std::int64_t{900000});
    // Second round: an empty folder, a path that is a file and a missing path. file.bin is well
    // above the limit, yet must not be reported.
    for (const std::vector<std::string>& paths :
         {std::vector<std::string>{}, {home() + "/Empty", home() + "/file.bin", "/nowhere"}}) {
        Recorder r(mainThread_);
        run(r, paths, false);
        EXPECT_TRUE(r.progress.empty());
        EXPECT_TRUE(r.percent.empty());
        EXPECT_EQ(r.doneCalls, 0);
    }
    EXPECT_TRUE(systemLog().empty());
}

}  // namespace
}  // namespace duptest
