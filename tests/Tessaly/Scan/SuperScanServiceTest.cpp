/*
 * Checks what stopping a scan changes and how SuperScanService turns URLs and raw values into
 * paths and states. Each fixture test calls stopScan with a feature from feature() or sets a
 * status directly, then reads the effects back through static accessors: the status map, the
 * stored progress service, the hasher's state and the log text. That state outlives a single test,
 * so SetUp and TearDown both reset it, and the shared log writes to log_'s path in between. The
 * last two tests need no fixture because they just convert values.
 */
#include "Tessaly/Scan/SuperScanService.h"

#include <gtest/gtest.h>

#include "Platform/Dispatch/RunLoop.h"
#include "Tessaly/Model/FeatureInformation.h"
#include "Tessaly/Model/ModuleInformation.h"
#include "Tessaly/Scan/PercentService.h"
#include "Tessaly/Units/FileHashUnit.h"
#include "Tessaly/Units/LogService.h"
#include "tests/support/TempRoot.h"

using namespace tessaly;
using State = SuperScanService::ScanState;

namespace {

class SuperScanServiceTest : public testsupport::TempRootTest {
  protected:
    void SetUp() override {
        TempRootTest::SetUp();
        // Entries of this test's own log, so stop entries can be counted.
        log_ = std::make_unique<LogService>();
        // Must be read before the next line replaces it; TearDown puts this path back so that
        // later tests log where they did before.
        savedLogPath_ = LogService::shard().logPath();
        LogService::shard().setLogPath(log_->logPath());
        module_ = std::make_shared<ModuleInformation>(
            0, "M", "T", Image(), "", "1", std::vector<std::shared_ptr<FeatureInformation>>{});
        // The map is emptied rather than filled with zeros: raw 0 is start, while a feature
        // without an entry has no state.
        SuperScanService::setScanStatus(std::map<Int, Int>{});
        SuperScanService::setPercentService(nullptr);
        FileHashUnit::shard().setScanState(0);
    }
    void TearDown() override {
        LogService::shard().setLogPath(savedLogPath_);
        SuperScanService::setPercentService(nullptr);
        SuperScanService::setScanStatus(std::map<Int, Int>{});
        FileHashUnit::shard().setScanState(0);
        TempRootTest::TearDown();
    }
    std::shared_ptr<FeatureInformation> feature(Int id) {
        return std::make_shared<FeatureInformation>(
            id, 1, Image(), "F", "", std::vector<std::shared_ptr<CategoryInformation>>{}, module_,
            std::any());
    }
    // The needle ends with the newline, so counting id 4 does not also count an entry for id 40.
    int stopEntries(Int id) {
        std::string text = read(log_->logPath().path());
        std::string needle = ":Info>:Stop Scan FeatureInfo:" + std::to_string(id) + "\n";
        int n = 0;
        for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1))
            ++n;
        return n;
    }

    std::unique_ptr<LogService> log_;
    platform::URL savedLogPath_;
    std::shared_ptr<ModuleInformation> module_;
};

}  // namespace

TEST_F(SuperScanServiceTest, StopSetsSuspendFromAnyStateAndLogsEveryCall) {
    // Covers no entry, start (0) and end (1). The map is emptied on each pass, otherwise the 2
    // left by the previous pass would stand in for the missing entry.
    for (std::optional<Int> before :
         {std::optional<Int>(), std::optional<Int>(0), std::optional<Int>(1)}) {
        SuperScanService::setScanStatus(std::map<Int, Int>{});
        if (before) SuperScanService::setScanStatus(4, *before);
        SuperScanService::stopScan(feature(4));
        EXPECT_EQ(SuperScanService::scanStatus(4), std::optional<Int>(2));
    }
    EXPECT_EQ(stopEntries(4), 3);
    // A second stop logs again and changes nothing else.
    std::vector<float> reports;
    // Feature 4 is already suspended and this service was never started, so the stop sends no
    // report and leaves the service stored. The next test has a started service, which is ended.
    auto service = PercentService::make([&](float f) { reports.push_back(f); }, 2);
    SuperScanService::setPercentService(service);
    SuperScanService::stopScan(feature(4));
    EXPECT_EQ(stopEntries(4), 4);
    EXPECT_TRUE(reports.empty());
    EXPECT_EQ(SuperScanService::percentService(), service);
    // A stopped feature is not refused for it: a new run may set start again.
    SuperScanService::setScanStatus(4, State::start);
    EXPECT_TRUE(SuperScanService::scanStatusIs(4, State::start));
}

TEST_F(SuperScanServiceTest, StopEndsTheStoredProgressWhoeverStoredIt) {
    std::vector<float> reportsB;
    auto serviceB = PercentService::make([&](float f) { reportsB.push_back(f); }, 3);
    serviceB->startTime();
    SuperScanService::setPercentService(serviceB);
    SuperScanService::stopScan(feature(1));  // A stops; B's progress ends
    EXPECT_EQ(reportsB, (std::vector<float>{1.0f}));
    EXPECT_EQ(SuperScanService::percentService(), nullptr);
    EXPECT_EQ(serviceB->timer(), nullptr);
    // Gives a timer that was left running time to fire; the count staying at 1 shows that the
    // final 1.0 is not followed by further reports.
    platform::RunLoop::main().runFor(0.3);
    EXPECT_EQ(reportsB.size(), 1u);
}

TEST_F(SuperScanServiceTest, OnlyFeatureSevenReachesTheHasher) {
    SuperScanService::stopScan(feature(6));
    // SetUp stored 0, so 0 here means that stopping feature 6 left the hasher alone; feature 7
    // then passes on 2, the raw value of suspend.
    EXPECT_EQ(FileHashUnit::shard().scanState(), 0);
    SuperScanService::stopScan(feature(7));
    EXPECT_EQ(FileHashUnit::shard().scanState(), 2);
}

TEST_F(SuperScanServiceTest, MissingEntryIsNeitherStartNorSuspend) {
    EXPECT_FALSE(SuperScanService::scanStatusIs(9, State::start));
    EXPECT_FALSE(SuperScanService::scanStatusIs(9, State::suspend));
    EXPECT_EQ(SuperScanService::scanStatus(9), std::nullopt);
}

TEST(SuperScanServiceTextTest, UrlTextsBecomePaths) {
    struct Case {
        std::string text, path;
    } cases[] = {
        {"file:///tmp/a%20b", "/tmp/a b"},
        {"/tmp/plain%C3%A9", "/tmp/plain\xC3\xA9"},
        {"file:///tmp/50%zz", ""},
        {"file:///tmp/%FF", "/tmp/\xFF"},  // a name that is not UTF-8 keeps its bytes
        {"file:///tmp/dir/", "/tmp/dir/"},
        {"file:///a/file:///b", "/a//b"},
        {"file:///tmp/a%2520", "/tmp/a%20"},  // decoded once
        {"file:///tmp/%E2%82%AC%20x", "/tmp/\xE2\x82\xAC x"},
        {"file:///tmp/a%2", ""},
        {"file:///tmp/a%20%", ""},
        {"file:///tmp/a%", ""},
        {"file://", ""},
    };
    for (auto& c : cases)
        EXPECT_EQ(SuperScanService::handleStringToString(c.text), c.path) << c.text;
    auto url = platform::URL::fileURLWithPath("/tmp/a b+c", false);
    EXPECT_EQ(SuperScanService::handleURLToString(url), "/tmp/a b+c");
    // The directory flag shows in the text as a trailing slash, and a literal plus sign in the
    // case before is not turned into a space.
    auto dir = platform::URL::fileURLWithPath("/tmp/x y", true);
    EXPECT_EQ(SuperScanService::handleURLToString(dir), "/tmp/x y/");
    EXPECT_EQ(SuperScanService::handleURLToString(platform::URL::fileURLWithPath("")), "");
}

// Pins the numbers that the other tests use bare: 0 start, 1 end, 2 suspend. Values outside that
// range give nullopt.
TEST(SuperScanServiceTextTest, ScanStateRawValues) {
    EXPECT_EQ(SuperScanService::ScanStateFromRawValue(3), std::nullopt);
    EXPECT_EQ(SuperScanService::ScanStateFromRawValue(-1), std::nullopt);
    EXPECT_EQ(SuperScanService::ScanStateFromRawValue(2), State::suspend);
    EXPECT_EQ(SuperScanService::rawValue(State::start), 0);
    EXPECT_EQ(SuperScanService::rawValue(State::end), 1);
}
