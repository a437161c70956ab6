// The privacy scan entry with substitute sources: which categories come back and how they are
// numbered, how the five completions are counted, and what is logged and reported.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "Platform/System/UserIdentity.h"
#include "Tessaly/Scan/Privacy/PrivacyScanService.h"
#include "tests/Tessaly/Scan/MasterScan/ScanFixture.h"
#include "tests/support/BrowserStores.h"
#include "tests/support/SafariStores.h"

using namespace scantest;
using tessaly::PrivacyScanService;
using Info = PrivacyScanService::PrivacyStatusInfo;

namespace {

// How a substitute source calls its finish step.
enum class Finishing {
    Inline,     // before it returns
    OwnRunner,  // later, from a runner of its own
    Held,       // when the test releases it
};

// Stands in for the five sources. Each builds one group item with one row under its category,
// numbered from the category as a real source does, and records what it was given.
class Substitutes {
  public:
    explicit Substitutes(Finishing mode) : mode_(mode) {}

    PrivacyScanService::Sources sources() {
        PrivacyScanService::Sources s;
        s.getChromeProfile = [this] {
            std::lock_guard<std::mutex> lock(m_);
            ++profileCalls_;
            return std::string("Profile 2");
        };
        s.scanSafari = [this](const auto& c, auto f) { scan("Safari", c, std::move(f)); };
        s.scanChrome = [this](const auto& c, const std::string& profile, auto f) {
            {
                std::lock_guard<std::mutex> lock(m_);
                profile_ = profile;
            }
            scan("Chrome", c, std::move(f));
        };
        s.scanFirefox = [this](const auto& c, auto f) { scan("Firefox", c, std::move(f)); };
        s.scanRecentItem = [this](const auto& c, auto f) { scan("Recent Item", c, std::move(f)); };
        s.scanApplicationPermission = [this](const auto& c, auto f) {
            scan("Application Permissions", c, std::move(f));
        };
        return s;
    }

    // Releases every held finish in the reverse of the order the sources were called, each
    // from a thread of its own, all at once; returns when every finish call has returned.
    void releaseHeldAtOnce() {
        std::vector<PrivacyScanService::Finish> held;
        {
            std::lock_guard<std::mutex> lock(m_);
            held.assign(held_.rbegin(), held_.rend());
            held_.clear();
        }
        std::mutex gateMutex;
        std::condition_variable gate;
        bool open = false;
        std::vector<std::thread> threads;
        for (auto& f : held)
            threads.emplace_back([&, f] {
                std::unique_lock<std::mutex> lock(gateMutex);
                gate.wait(lock, [&] { return open; });
                lock.unlock();
                f();
            });
        {
            std::lock_guard<std::mutex> lock(gateMutex);
            open = true;
        }
        gate.notify_all();
        for (auto& t : threads) t.join();
    }

    std::vector<std::string> called() const {
        std::lock_guard<std::mutex> lock(m_);
        return called_;
    }
    size_t heldCount() const {
        std::lock_guard<std::mutex> lock(m_);
        return held_.size();
    }
    // The finderID each category had when its source was handed it.
    std::map<std::string, Int> finderIDsAtScan() const {
        std::lock_guard<std::mutex> lock(m_);
        return finderIDs_;
    }
    std::string profile() const {
        std::lock_guard<std::mutex> lock(m_);
        return profile_;
    }
    int profileCalls() const {
        std::lock_guard<std::mutex> lock(m_);
        return profileCalls_;
    }

  private:
    void scan(const std::string& name, const PrivacyScanService::CategoryPtr& category,
              PrivacyScanService::Finish finish) {
        auto group = std::make_shared<FileInformation>(
            0, 0, category->finderID(), name + " group", platform::Image(), 0,
            platform::Date::now(), URL::fileURLWithPath("/store"), "", true, false, std::any(),
            std::vector<std::shared_ptr<FileInformation>>{}, category, 3, 0, nullptr);
        group->childrens.push_back(std::make_shared<FileInformation>(
            0, 0, group->finderID(), name + " row", platform::Image(), 0, platform::Date::now(),
            URL::fileURLWithPath("/store/row"), "", true, false, std::any(),
            std::vector<std::shared_ptr<FileInformation>>{}, category, 3, 1, group));
        category->childrens.push_back(group);
        {
            std::lock_guard<std::mutex> lock(m_);
            called_.push_back(name);
            finderIDs_[name] = category->finderID();
            if (mode_ == Finishing::Held) {
                held_.push_back(std::move(finish));
                return;
            }
        }
        if (mode_ == Finishing::Inline) {
            finish();
        } else {
            // The source's own runner outlives the call; only the step keeps it.
            auto runner = std::make_shared<platform::SerialGCDService>(platform::GCDQOS::DEFAULT);
            runner->asyncRun([runner, finish] { finish(); }, nullptr);
        }
    }

    Finishing mode_;
    mutable std::mutex m_;
    std::vector<std::string> called_;
    std::map<std::string, Int> finderIDs_;
    std::vector<PrivacyScanService::Finish> held_;
    std::string profile_;
    int profileCalls_ = 0;
};

// The scan reports on dispatch's thread: the recorder is read from the test's thread.
struct DoneRecorder {
    std::mutex m;
    std::atomic<int> doneCalls{0};
    std::atomic<int> otherCalls{0};  // progress and singleDone
    std::shared_ptr<FeatureInformation> feature;
    Int64 size = -1;
    std::thread::id thread;
    std::vector<float> percent;  // main thread only
    // Log lines already written when done came.
    size_t logLinesAtDone = 0;
};

class PrivacyScanTest : public ScanFixture {
  protected:
    void SetUp() override {
        ScanFixture::SetUp();
        support_ = home() + "/Library/Application Support";
        PrivacyScanService::setPrivacyDescDict({{Info::Safari, "Safari traces"},
                                                {Info::Chrome, "Chrome traces"},
                                                {Info::Firefox, "Firefox traces"},
                                                {Info::RecentItem, "Recently opened"}});
        platform::Image::registerNamed("Safari", platform::Image::withName("Safari"));
    }
    void TearDown() override {
        ScanFixture::TearDown();
        PrivacyScanService::setSources({});
        PrivacyScanService::setPrivacyDescDict({});
        platform::Image::clearRegisteredNames();
        platform::resetOSVersion();
    }

    void start(const std::shared_ptr<FeatureInformation>& f, DoneRecorder& r,
               const std::shared_ptr<platform::SerialGCDService>& dispatch) {
        PrivacyScanService::scanPrivacy(
            f, [&r](const std::string&, Int64) { ++r.otherCalls; },
            [&r](float p) { r.percent.push_back(p); }, [&r](Int, Int64) { ++r.otherCalls; },
            [this, &r](const std::shared_ptr<FeatureInformation>& feature, Int64 size) {
                std::lock_guard<std::mutex> lock(r.m);
                r.feature = feature;
                r.size = size;
                r.thread = std::this_thread::get_id();
                r.logLinesAtDone = logLines().size();
                ++r.doneCalls;
            },
            dispatch);
    }
    void start(const std::shared_ptr<FeatureInformation>& f, DoneRecorder& r) {
        start(f, r, dispatch_);
    }

    void finishRun(DoneRecorder& r) {
        ASSERT_TRUE(pumpUntil([&] { return r.doneCalls.load() > 0; }));
        drain();
    }

    void makeChromeProfile(const std::string& profile = "Profile 2") {
        mkdir(support_ + "/Google/Chrome/" + profile);
    }
    void makeFirefoxProfiles() { mkdir(support_ + "/Firefox/Profiles"); }

    static std::vector<std::string> titlesInOrder(const std::shared_ptr<FeatureInformation>& f) {
        std::vector<std::string> t;
        for (auto& c : f->categoryInfo) t.push_back(c->title);
        return t;
    }

    std::string support_;
};

std::vector<std::string> scanDoneLines(int n) {
    std::vector<std::string> lines;
    for (int i = 1; i <= n; ++i)
        lines.push_back("PrivacyScanService Scan Done:" + std::to_string(i));
    return lines;
}

}  // namespace

// Every folder combination, with sources that finish inline, later from their own runners, or
// all at once from several threads in the reverse of their start order.
TEST_F(PrivacyScanTest, CategoriesComeInTheFixedOrderWhateverOrderTheSourcesFinishIn) {
    struct Case {
        bool chrome, firefox;
        std::vector<std::string> titles;
    };
    const std::vector<Case> cases = {
        {false, false, {"Safari", "Recent Item", "Application Permissions"}},
        {true, false, {"Safari", "Chrome", "Recent Item", "Application Permissions"}},
        {false, true, {"Safari", "Firefox", "Recent Item", "Application Permissions"}},
        {true, true, {"Safari", "Chrome", "Firefox", "Recent Item", "Application Permissions"}},
    };
    Int featureID = 100;
    for (Finishing mode : {Finishing::Inline, Finishing::OwnRunner, Finishing::Held}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << "mode " << static_cast<int>(mode) << " chrome "
                                            << c.chrome << " firefox " << c.firefox);
            root().remove(support_ + "/Google");
            root().remove(support_ + "/Firefox");
            if (c.chrome) makeChromeProfile();
            if (c.firefox) makeFirefoxProfiles();
            auto logStart = logLines().size();
            Substitutes subs(mode);
            PrivacyScanService::setSources(subs.sources());
            auto f = feature(++featureID);
            DoneRecorder r;
            start(f, r);
            if (mode == Finishing::Held) {
                ASSERT_TRUE(pumpUntil([&] { return subs.heldCount() == c.titles.size(); }));
                EXPECT_EQ(r.doneCalls.load(), 0);
                EXPECT_TRUE(f->categoryInfo.empty());  // nothing is delivered before the fifth
                subs.releaseHeldAtOnce();
            }
            finishRun(r);

            EXPECT_EQ(titlesInOrder(f), c.titles);
            for (size_t i = 0; i < f->categoryInfo.size(); ++i) {
                const auto& category = f->categoryInfo[i];
                SCOPED_TRACE(category->title);
                EXPECT_EQ(category->finderID(), static_cast<Int>(i));
                EXPECT_EQ(category->kind,
                          tessaly::rawValue(tessaly::CategoryInfomationKind::Privacy));
                EXPECT_EQ(category->state, 0);
                EXPECT_EQ(category->size, 0);
                EXPECT_EQ(category->featureInfo(), f);
                // What its own source built, built while the category was still numbered 0.
                ASSERT_EQ(category->childrens.size(), 1u);
                EXPECT_EQ(category->childrens[0]->title, category->title + " group");
                EXPECT_EQ(category->childrens[0]->parentFinderID, 0);
                EXPECT_EQ(subs.finderIDsAtScan().at(category->title), 0);
            }
            std::vector<std::string> called = subs.called();
            std::sort(called.begin(), called.end());
            std::vector<std::string> expected = c.titles;
            std::sort(expected.begin(), expected.end());
            EXPECT_EQ(called, expected);  // absent browsers are never scanned
            EXPECT_EQ(subs.profile(), c.chrome ? "Profile 2" : "");
            EXPECT_EQ(subs.profileCalls(), 1);

            EXPECT_EQ(r.doneCalls.load(), 1);
            EXPECT_EQ(r.feature, f);
            EXPECT_EQ(r.size, 0);
            EXPECT_NE(r.thread, mainThread_);
            EXPECT_EQ(r.otherCalls.load(), 0);
            EXPECT_TRUE(
                SuperScanService::scanStatusIs(f->finderID(), SuperScanService::ScanState::end));
            // The scan's own progress service ran to its end and is not the shared one.
            ASSERT_FALSE(r.percent.empty());
            EXPECT_EQ(r.percent.back(), 1.0f);
            EXPECT_EQ(SuperScanService::percentService(), nullptr);

            auto lines = logLines();
            lines.erase(lines.begin(), lines.begin() + static_cast<long>(logStart));
            std::vector<std::string> expectedLog = {"PrivacyScanService Start",
                                                    "Privacy Info:Profile 2"};
            for (auto& line : scanDoneLines(5)) expectedLog.push_back(line);
            EXPECT_EQ(lines, expectedLog);
            EXPECT_EQ(r.logLinesAtDone, logStart + expectedLog.size());  // done after the fifth
        }
    }
}

TEST_F(PrivacyScanTest, CategoriesCarryTheirTitlesIconsAndDescriptions) {
    makeChromeProfile();
    makeFirefoxProfiles();
    Substitutes subs(Finishing::Inline);
    PrivacyScanService::setSources(subs.sources());
    auto f = feature(7);
    DoneRecorder r;
    start(f, r);
    finishRun(r);
    ASSERT_EQ(f->categoryInfo.size(), 5u);
    // The image registry has "Safari" only: the other browsers get an empty image, and the
    // last two never look one up.
    EXPECT_EQ(f->categoryInfo[0]->icon.name(), "Safari");
    for (size_t i = 1; i < 5; ++i) EXPECT_TRUE(f->categoryInfo[i]->icon.isEmpty()) << i;
    std::vector<std::string> descriptions;
    for (auto& c : f->categoryInfo) descriptions.push_back(c->description);
    EXPECT_EQ(descriptions, (std::vector<std::string>{"Safari traces", "Chrome traces",
                                                      "Firefox traces", "Recently opened", ""}));
    for (auto& c : f->categoryInfo) {
        EXPECT_TRUE(c->urls.empty());
        EXPECT_FALSE(c->childrenCateogry.has_value());
        EXPECT_FALSE(c->attachInfomation.has_value());
        EXPECT_EQ(c->levelInt, 0);
        EXPECT_FALSE(c->needRemoveCategory);
    }
}

// The Chrome category depends on the folder of the profile the profile choice names.
TEST_F(PrivacyScanTest, OnlyTheChosenChromeProfileFolderCounts) {
    makeChromeProfile("Default");  // not the one the substitute chooses
    Substitutes subs(Finishing::Inline);
    PrivacyScanService::setSources(subs.sources());
    auto f = feature(8);
    DoneRecorder r;
    start(f, r);
    finishRun(r);
    EXPECT_EQ(titlesInOrder(f),
              (std::vector<std::string>{"Safari", "Recent Item", "Application Permissions"}));
}

// Counting steps run on dispatch: while the runner is busy, all five sources can finish and
// still nothing is reported.
TEST_F(PrivacyScanTest, CompletionsAreCountedOnTheDispatchRunner) {
    makeChromeProfile();
    makeFirefoxProfiles();
    Substitutes subs(Finishing::Inline);
    PrivacyScanService::setSources(subs.sources());
    std::mutex m;
    std::condition_variable cv;
    bool release = false, blocking = false;
    dispatch_->asyncRun(
        [&] {
            std::unique_lock<std::mutex> lock(m);
            blocking = true;
            cv.notify_all();
            cv.wait(lock, [&] { return release; });
        },
        nullptr);
    {
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return blocking; });
    }
    auto f = feature(9);
    DoneRecorder r;
    start(f, r);
    ASSERT_TRUE(pumpUntil([&] { return subs.called().size() == 5; }));
    // Sources have all returned, and their finish calls only queued steps behind the blocker.
    EXPECT_EQ(r.doneCalls.load(), 0);
    EXPECT_TRUE(f->categoryInfo.empty());
    EXPECT_TRUE(SuperScanService::scanStatusIs(9, SuperScanService::ScanState::start));
    {
        std::lock_guard<std::mutex> lock(m);
        release = true;
    }
    cv.notify_all();
    finishRun(r);
    EXPECT_EQ(r.doneCalls.load(), 1);
    EXPECT_EQ(f->categoryInfo.size(), 5u);
}

TEST_F(PrivacyScanTest, OnlyVersionTenFourteenSkipsThePermissionsScan) {
    struct Case {
        int major, minor, patch;
        bool scans;
    };
    const Case cases[] = {{10, 13, 6, true}, {10, 14, 0, false}, {10, 14, 6, false},
                          {10, 15, 7, true}, {11, 0, 0, true},   {14, 14, 0, true}};
    Int featureID = 200;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.major << "." << c.minor << "." << c.patch);
        platform::setOSVersion(c.major, c.minor, c.patch);
        Substitutes subs(Finishing::Inline);
        PrivacyScanService::setSources(subs.sources());
        auto f = feature(++featureID);
        DoneRecorder r;
        start(f, r);
        finishRun(r);
        auto called = subs.called();
        EXPECT_EQ(std::count(called.begin(), called.end(), "Application Permissions"),
                  c.scans ? 1 : 0);
        // The category is delivered either way; skipped, it has nothing in it.
        ASSERT_EQ(f->categoryInfo.size(), 3u);
        EXPECT_EQ(f->categoryInfo[2]->title, "Application Permissions");
        EXPECT_EQ(f->categoryInfo[2]->childrens.size(), c.scans ? 1u : 0u);
        EXPECT_EQ(r.doneCalls.load(), 1);
    }
}

TEST_F(PrivacyScanTest, ASecondScanWhileRunningDoesNothingAndALaterOneReplacesTheCategories) {
    Substitutes held(Finishing::Held);
    PrivacyScanService::setSources(held.sources());
    auto f = feature(11);
    DoneRecorder first, second;
    start(f, first);
    // Chrome and Firefox are absent: their steps are counted (and logged) on the runner, so wait
    // for both lines too before taking the log's length.
    ASSERT_TRUE(pumpUntil([&] {
        auto lines = logLines();
        return held.heldCount() == 3 &&
               std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
                   return l.find("PrivacyScanService Scan Done:") != std::string::npos;
               }) == 2;
    }));
    auto logBefore = logLines().size();
    start(f, second);  // the feature reads start
    EXPECT_EQ(logLines().size(), logBefore);
    held.releaseHeldAtOnce();
    finishRun(first);
    EXPECT_EQ(second.doneCalls.load(), 0);
    EXPECT_EQ(held.called().size(), 3u);  // no source ran twice
    ASSERT_EQ(f->categoryInfo.size(), 3u);
    std::weak_ptr<CategoryInformation> oldSafari = f->categoryInfo[0];

    Substitutes again(Finishing::Inline);
    PrivacyScanService::setSources(again.sources());
    DoneRecorder third;
    start(f, third);
    finishRun(third);
    EXPECT_EQ(third.doneCalls.load(), 1);
    ASSERT_EQ(f->categoryInfo.size(), 3u);
    EXPECT_EQ(titlesInOrder(f),
              (std::vector<std::string>{"Safari", "Recent Item", "Application Permissions"}));
    EXPECT_TRUE(oldSafari.expired());  // replaced, not appended to
    EXPECT_EQ(first.doneCalls.load(), 1);
}

TEST_F(PrivacyScanTest, StopScanDoesNotShortenTheScan) {
    makeFirefoxProfiles();
    Substitutes held(Finishing::Held);
    PrivacyScanService::setSources(held.sources());
    auto f = feature(12);
    DoneRecorder r;
    start(f, r);
    ASSERT_TRUE(pumpUntil([&] { return held.heldCount() == 4; }));
    SuperScanService::stopScan(f);
    EXPECT_TRUE(SuperScanService::scanStatusIs(12, SuperScanService::ScanState::suspend));
    held.releaseHeldAtOnce();
    finishRun(r);
    EXPECT_EQ(r.doneCalls.load(), 1);
    EXPECT_EQ(f->categoryInfo.size(), 4u);
    EXPECT_TRUE(SuperScanService::scanStatusIs(12, SuperScanService::ScanState::end));
    ASSERT_FALSE(r.percent.empty());
    EXPECT_EQ(r.percent.back(), 1.0f);  // its own progress is not the one stopScan stops
}

// With nothing substituted, the built-in sources finish over a home without browser data.
TEST_F(PrivacyScanTest, TheBuiltInSourcesFinishOnce) {
    mkdir(support_ + "/Google/Chrome/Default");
    makeFirefoxProfiles();
    testsupport::makeSampleSafariHistory(home());
    auto f = feature(13);
    DoneRecorder r;
    start(f, r);
    finishRun(r);
    EXPECT_EQ(r.doneCalls.load(), 1);
    EXPECT_EQ(titlesInOrder(f),
              (std::vector<std::string>{"Safari", "Chrome", "Firefox", "Recent Item",
                                        "Application Permissions"}));
    auto lines = logLines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Privacy Info:Default"), lines.end());
    // Safari's six kinds, its visits among them.
    const auto& safari = f->categoryInfo.at(0)->childrens;
    ASSERT_EQ(safari.size(), 6u);
    EXPECT_EQ(safari[0]->title, "Visit History");
    EXPECT_EQ(safari[0]->childrens.size(), 3u);
}

// Where saved logins or a history database should be, a FIFO or a link to a device neither
// holds the scan nor leaves the feature started: the kind is empty, the rest is read, and the
// next scan runs in full.
TEST_F(PrivacyScanTest, AFifoOrADeviceWhereAStoreShouldBeHoldsNothing) {
    testsupport::makeSampleFirefox(home());
    testsupport::makeSampleSafariHistory(home());
    const std::string stores[] = {testsupport::firefoxProfile(home()) + "/logins.json",
                                  home() + "/Library/Safari/History.db"};
    for (bool fifo : {true, false}) {
        SCOPED_TRACE(fifo ? "FIFO" : "link to /dev/zero");
        for (const std::string& path : stores) {
            std::filesystem::remove(host(path));
            if (fifo)
                ASSERT_EQ(::mkfifo(host(path).c_str(), 0644), 0);
            else
                root().rawSymlink(path, "/dev/zero");
        }
        auto f = feature(13);
        DoneRecorder r;
        start(f, r);
        finishRun(r);
        EXPECT_EQ(r.doneCalls.load(), 1);
        EXPECT_TRUE(
            SuperScanService::scanStatusIs(f->finderID(), SuperScanService::ScanState::end));
        auto category = [&](const std::string& title) {
            for (const auto& c : f->categoryInfo)
                if (c->title == title) return c;
            ADD_FAILURE() << "no category " << title;
            return f->categoryInfo.front();
        };
        const auto& safari = category("Safari")->childrens;
        ASSERT_FALSE(safari.empty());
        EXPECT_EQ(safari[0]->title, "Visit History");
        EXPECT_TRUE(safari[0]->childrens.empty());
        size_t firefoxKinds = 0;
        for (const auto& kind : category("Firefox")->childrens) {
            ++firefoxKinds;
            // Found under the "Profiles" folder Firefox writes; only the logins are gone.
            if (kind->title == "Login History") {
                EXPECT_TRUE(kind->childrens.empty());
            } else if (kind->title == "Visit History") {
                EXPECT_EQ(kind->childrens.size(), 4u);
            }
        }
        EXPECT_GT(firefoxKinds, 0u);
    }
}
